// The line between the library and its task helper quill-task on a Slurm
// node: frames of a type byte, a 4-byte big-endian length and the payload.
//
//   helper -> library: hello "TOKEN RANK", started, exec_failed "ERRNO",
//                      out/err (output bytes, --tag-output only), exit "STATUS"
//   library -> helper: signal "SIGNAL" (to the copy and what it started),
//                      end (the job is over: end what is left, then exit)
#ifndef QUILL_WIRE_H
#define QUILL_WIRE_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>

namespace quill::wire {

enum Type : uint8_t {
    hello = 1,
    started = 2,
    exec_failed = 3,
    out = 4,
    err = 5,
    exit_status = 6,
    signal = 16,
    end = 17,
};

inline constexpr size_t kHeader = 5;
inline constexpr size_t kMaxPayload = 1 << 20;

// Environment of the helper: "PORT:TOKEN" of the library's contact point.
inline constexpr const char *kContactVar = "QUILL_CONTACT";
inline constexpr const char *kTagOutputVar = "QUILL_TAG_OUTPUT";

inline std::string frame(Type type, std::string_view payload = {})
{
    std::string text(kHeader, '\0');
    text[0] = static_cast<char>(type);
    uint32_t size = static_cast<uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i)
        text[1 + i] = static_cast<char>((size >> (8 * (3 - i))) & 0xff);
    text.append(payload);
    return text;
}

// Collects bytes and hands out whole frames.
class Reader {
public:
    void append(const char *data, size_t size) { buffer_.append(data, size); }
    // True with a frame; false when none is complete yet. A frame larger than
    // kMaxPayload marks the stream as broken.
    bool next(Type &type, std::string &payload)
    {
        if (broken_ || buffer_.size() - start_ < kHeader)
            return false;
        uint32_t size = 0;
        for (int i = 0; i < 4; ++i)
            size = (size << 8) | static_cast<unsigned char>(buffer_[start_ + 1 + i]);
        if (size > kMaxPayload) {
            broken_ = true;
            return false;
        }
        if (buffer_.size() - start_ < kHeader + size)
            return false;
        type = static_cast<Type>(buffer_[start_]);
        payload.assign(buffer_, start_ + kHeader, size);
        start_ += kHeader + size;
        if (start_ == buffer_.size()) {
            buffer_.clear();
            start_ = 0;
        } else if (start_ > (1u << 16)) {
            buffer_.erase(0, start_);
            start_ = 0;
        }
        return true;
    }
    bool broken() const { return broken_; }

private:
    std::string buffer_;
    size_t start_ = 0;
    bool broken_ = false;
};

// Sends all of text on a socket, waiting while it is full; false on errors.
inline bool send_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd wait_for{fd, POLLOUT, 0};
            if (poll(&wait_for, 1, 10000) <= 0)
                return false;
        } else {
            return false;
        }
    }
    return true;
}

} // namespace quill::wire

#endif
