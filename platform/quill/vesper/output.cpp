// Numbered output streams of the portability layer.
#include <vesper/vesper.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <unistd.h>

// Stream 0 writes standard error and 1 standard output; returns the bytes written, added newline
// included, or -1.
extern "C" int vesper_output(int stream, const char *format, ...)
{
    int fd;
    switch (stream) {
    case 0: fd = STDERR_FILENO; break;
    case 1: fd = STDOUT_FILENO; break;
    default: return -1;
    }
    if (!format)
        return -1;

    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf consumes args, so the second pass formats from this copy.
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (length < 0) {
        va_end(again);
        return -1;
    }
    // The extra byte holds vsnprintf's terminator, which the resize below cuts off.
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    text.resize(static_cast<size_t>(length));
    // A missing final newline is added, so "hi" goes out as "hi\n" and 3 is returned.
    if (text.empty() || text.back() != '\n')
        text.push_back('\n');

    // One write per message keeps lines of different writers apart.
    size_t done = 0;
    while (done < text.size()) {
        // A short write resumes at done; an interrupted write is retried.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
}
