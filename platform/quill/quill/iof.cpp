/*
 * Forwards each copy's output pipe to one of the launcher's streams with "[RANK] " in front of
 * every line. A TaggedChannel watches a non-blocking pipe from the event loop and hands each chunk
 * it reads to its LineTagger. The tagger keeps the unfinished tail of the output and writes only
 * whole lines, through write_fully. Closing a channel, at end of file, on an error, after a drain
 * or on destruction, frees the event, closes the pipe and flushes a last line that lacks its
 * newline.
 */
#include "iof.h"

#include "internal.h"

#include <event2/event.h>

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace quill {
namespace {

// A line longer than this goes out in pieces, each tagged and ended.
constexpr size_t kMaxLine = 1 << 20;
constexpr size_t kReadChunk = 64 * 1024;

} // namespace

void write_fully(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            // Waits with no timeout until the stream takes data again; the loop then retries the
            // write.
            pollfd wait_for{fd, POLLOUT, 0};
            poll(&wait_for, 1, -1);
        } else {
            return; // reader gone: the output is dropped, the job goes on
        }
    }
}

LineTagger::LineTagger(int rank, int target_fd)
    : prefix_("[" + std::to_string(rank) + "] "), target_fd_(target_fd)
{
}

void LineTagger::feed(const char *data, size_t size)
{
    pending_.append(data, size);
    std::string out;
    size_t start = 0;
    for (;;) {
        size_t newline = pending_.find('\n', start);
        if (newline == std::string::npos) {
            if (pending_.size() - start < kMaxLine)
                break;
            // With no newline and at least kMaxLine bytes pending, exactly kMaxLine bytes go out
            // as one piece with a '\n' added; fewer bytes stay pending for the next feed.
            newline = start + kMaxLine - 1; // cut an overlong line
            out += prefix_;
            out.append(pending_, start, newline - start + 1);
            out += '\n';
        } else {
            out += prefix_;
            out.append(pending_, start, newline - start + 1);
        }
        start = newline + 1;
    }
    // Only the unfinished tail stays for the next call.
    pending_.erase(0, start);
    if (!out.empty())
        write_fully(target_fd_, out);
}

void LineTagger::finish()
{
    if (!pending_.empty()) {
        write_fully(target_fd_, prefix_ + pending_ + "\n");
        pending_.clear();
    }
}

TaggedChannel::TaggedChannel(int rank, int pipe_fd, int target_fd)
    : fd_(pipe_fd), tagger_(rank, target_fd)
{
}

TaggedChannel::~TaggedChannel()
{
    close_channel();
}

bool TaggedChannel::start()
{
    event_ = event_new(quill_event_base, fd_, EV_READ | EV_PERSIST, on_readable, this);
    return event_ && event_add(event_, nullptr) == 0;
}

void TaggedChannel::on_readable(int, short, void *self)
{
    auto *channel = static_cast<TaggedChannel *>(self);
    if (!channel->read_some())
        channel->close_channel();
}

bool TaggedChannel::read_some()
{
    char chunk[kReadChunk];
    for (;;) {
        ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n > 0) {
            tagger_.feed(chunk, static_cast<size_t>(n));
            // One chunk per callback; the persistent, level-triggered event fires again while the
            // pipe still holds data.
            return true;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return true;
        return false;
    }
}

void TaggedChannel::drain_and_close()
{
    if (fd_ < 0)
        return;
    char chunk[kReadChunk];
    for (;;) {
        ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n > 0) {
            tagger_.feed(chunk, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // End of file, EAGAIN or an error ends the drain.
            break;
        }
    }
    close_channel();
}

void TaggedChannel::close_channel()
{
    if (event_) {
        event_free(event_);
        event_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        // With fd_ at -1, a later close_channel, such as the destructor's after a drain, does not
        // close the pipe again.
        fd_ = -1;
    }
    // A last line without its newline still goes out whole.
    tagger_.finish();
}

} // namespace quill
