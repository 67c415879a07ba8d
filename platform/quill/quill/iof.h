// Forwarding of a copy's output with "[RANK] " in front of every line.
#ifndef QUILL_IOF_H
#define QUILL_IOF_H

#include <cstddef>
#include <string>

struct event;

namespace quill {

// Cuts the output of one copy's stream into lines and writes each, tagged
// with "[RANK] " and whole, to one of the launcher's own streams.
class LineTagger {
public:
    LineTagger(int rank, int target_fd);
    ~LineTagger() { finish(); }
    LineTagger(const LineTagger &) = delete;
    LineTagger &operator=(const LineTagger &) = delete;
    void feed(const char *data, size_t size);
    // Writes a last line that lacks its newline, ended.
    void finish();

private:
    std::string prefix_;
    std::string pending_;
    int target_fd_;
};

// Reads one output pipe of a copy from the event loop and writes its lines,
// tagged and whole, to one of the launcher's own streams. Lines never
// interleave because each goes out complete in a single pass of writes and
// the launcher is single-threaded.
class TaggedChannel {
public:
    TaggedChannel(int rank, int pipe_fd, int target_fd);
    ~TaggedChannel();
    TaggedChannel(const TaggedChannel &) = delete;
    TaggedChannel &operator=(const TaggedChannel &) = delete;

    // Starts watching the pipe; false when the event cannot be set up.
    bool start();
    // Reads whatever the pipe holds now, then ends the channel: used when the
    // copy has exited, so that its last output is not lost behind a child of
    // its own that keeps the pipe open.
    void drain_and_close();
    bool open() const { return fd_ >= 0; }

private:
    static void on_readable(int fd, short what, void *self);
    // Reads once; false at end of file or on an error.
    bool read_some();
    void close_channel();

    int fd_;
    LineTagger tagger_;
    event *event_ = nullptr;
};

// Writes all of text, waiting while the stream is full; gives up on errors.
void write_fully(int fd, const std::string &text);

} // namespace quill

#endif
