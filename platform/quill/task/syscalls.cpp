/*
 * Linux x86-64 system call layer for a task runner, where every wrapper returns a non-negative
 * result or a negative errno. The freestanding build issues the `syscall` instruction directly,
 * supplies its own memcpy, memmove, memset and memcmp, and starts at its own `_start`. The hosted
 * build goes through libc's `syscall`, `fork`, `_exit` and `strerror`. On top of the wrappers sit
 * helpers for PATH-style exec search, listing a process's children through /proc, recursive
 * directory removal, TCP connects to literal addresses, and error text. Several helpers keep
 * results in static buffers that the next call overwrites.
 */
#include "syscalls.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#ifndef QUILL_TASK_FREESTANDING
#include <cstring>
#include <sys/signalfd.h>
#include <sys/wait.h>
#endif

namespace quill::task_sys {
namespace {

#ifdef QUILL_TASK_FREESTANDING
// Follows the x86-64 Linux convention: number in rax, arguments in rdi, rsi, rdx, r10, r8, r9. The
// kernel already returns -errno in rax. The `syscall` instruction overwrites rcx and r11, so they
// are listed as clobbered.
long sys(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0)
{
    // The fourth argument goes in r10 rather than rcx because `syscall` uses rcx for the return
    // address.
    register long r10 asm("r10") = d;
    register long r8 asm("r8") = e;
    register long r9 asm("r9") = f;
    long result;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                 : "rcx", "r11", "memory");
    return result;
}
#else
// libc's `syscall` returns -1 and sets errno; converting that to -errno gives both builds the same
// result convention.
long sys(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0)
{
    long result = syscall(number, a, b, c, d, e, f);
    return result < 0 ? -errno : result;
}
#endif

template <typename T> long arg(T *pointer)
{
    return reinterpret_cast<long>(pointer);
}

// Kernel layout of sigaction, not libc's: the mask is one 64-bit word, and its size, 8, is passed
// as sigsetsize.
struct KernelSigaction {
    __sighandler_t handler;
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
};

// Record layout produced by getdents64; `reclen` gives each record's full length, padding
// included, so records are walked by adding it.
struct Dirent64 {
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

// Copies until the text ends or one byte is left, then always writes a terminator and leaves `at`
// on it so calls chain. Example: capacity 8, at 5, text "abc" copies "ab" and leaves at 7.
void append(char *to, size_t &at, size_t capacity, const char *text)
{
    while (*text && at + 1 < capacity)
        to[at++] = *text++;
    to[at] = '\0';
}

// Digits come out least significant first and are written back reversed. Example: 407 gives "704",
// which is written as "407". The do-while makes 0 produce "0".
void append_number(char *to, size_t &at, size_t capacity, long number)
{
    char digits[24];
    int n = 0;
    do
        digits[n++] = static_cast<char>('0' + number % 10);
    while ((number /= 10) != 0);
    while (n > 0 && at + 1 < capacity)
        to[at++] = digits[--n];
    to[at] = '\0';
}

bool parse_ipv4(const char *text, unsigned char out[4])
{
    for (int part = 0; part < 4; ++part) {
        if (*text < '0' || *text > '9')
            return false;
        int value = 0, digits = 0;
        while (*text >= '0' && *text <= '9' && digits < 4)
            value = value * 10 + (*text++ - '0'), ++digits;
        if (value > 255 || digits > 3)
            return false;
        out[part] = static_cast<unsigned char>(value);
        if (part < 3 && *text++ != '.')
            return false;
    }
    return *text == '\0';
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Eight groups of hex digits; "::" once for a run of zero groups.
bool parse_ipv6(const char *text, unsigned char out[16])
{
    // `groups` holds the groups in written order; `gap` is the index in `groups` where "::"
    // appeared, or -1.
    uint16_t groups[8] = {};
    int count = 0, gap = -1;
    // A leading "::" is allowed; a single leading colon is not.
    if (text[0] == ':' && text[1] == ':') {
        gap = 0;
        text += 2;
    } else if (*text == ':') {
        return false;
    }
    while (*text) {
        int value = 0, digits = 0;
        for (int h; (h = hex_value(*text)) >= 0; ++text) {
            if (++digits > 4)
                return false;
            value = value * 16 + h;
        }
        // Rejects an empty group, such as ":::", and a ninth group.
        if (digits == 0 || count == 8)
            return false;
        groups[count++] = static_cast<uint16_t>(value);
        if (*text == '\0')
            break;
        if (*text++ != ':')
            return false;
        // A colon directly after a separator marks the gap at the current group count; a second
        // "::" fails.
        if (*text == ':') {
            if (gap >= 0)
                return false;
            gap = count;
            ++text;
        } else if (*text == '\0') {
            return false;
        }
    }
    // Without "::" exactly eight groups are needed. With it, at most seven are allowed, so the gap
    // stands for at least one zero group.
    if (gap < 0 ? count != 8 : count > 7)
        return false;
    uint16_t full[8] = {};
    if (gap < 0) {
        for (int i = 0; i < 8; ++i)
            full[i] = groups[i];
    } else {
        for (int i = 0; i < gap; ++i)
            full[i] = groups[i];
        // Groups after the gap are right-aligned. Example: "1::2:3" gives groups {1,2,3} with gap
        // 1, so full is {1,0,0,0,0,0,2,3}.
        for (int i = gap; i < count; ++i)
            full[8 - (count - i)] = groups[i];
    }
    // Writes each group high byte first, in network order.
    for (int i = 0; i < 8; ++i) {
        out[2 * i] = static_cast<unsigned char>(full[i] >> 8);
        out[2 * i + 1] = static_cast<unsigned char>(full[i] & 0xff);
    }
    return true;
}

// Empties the directory open on `dir_fd`, rereading entries until getdents64 returns 0 or an
// error. Entries typed as directories skip straight to the directory path. Other entries are
// unlinked; an unknown type that proves to be a directory gets EISDIR from unlinkat and joins the
// directory path.
void remove_in(int dir_fd, int depth)
{
    alignas(8) char buffer[4096];
    for (;;) {
        long n = sys(SYS_getdents64, dir_fd, arg(buffer), sizeof buffer);
        if (n <= 0)
            return;
        for (long at = 0; at < n;) {
            auto *entry = reinterpret_cast<Dirent64 *>(buffer + at);
            at += entry->reclen;
            const char *name = entry->name;
            // Skips "." and "..".
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            long removed = entry->type == DT_DIR ? -EISDIR : sys(SYS_unlinkat, dir_fd, arg(name), 0);
            // Other unlink failures are ignored. Past 64 levels, subdirectories are neither
            // descended nor removed.
            if (removed != -EISDIR || depth > 64)
                continue;
            // O_NOFOLLOW refuses to descend through a symbolic link at that name.
            long inner = sys(SYS_openat, dir_fd, arg(name),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (inner >= 0) {
                remove_in(static_cast<int>(inner), depth + 1);
                sys(SYS_close, inner);
            }
            // Removes the now-empty directory. If anything is left, this fails and is ignored.
            sys(SYS_unlinkat, dir_fd, arg(name), AT_REMOVEDIR);
        }
    }
}

// Reads a small file whole into buffer (NUL-terminated); its size or -errno.
long read_file(const char *path, char *buffer, size_t capacity)
{
    // Only an open failure returns -errno. A read error stops reading and returns the bytes read
    // so far. Files longer than capacity-1 are cut off without notice.
    long fd = sys(SYS_openat, AT_FDCWD, arg(path), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fd;
    size_t size = 0;
    while (size + 1 < capacity) {
        long n = sys(SYS_read, fd, arg(buffer + size), capacity - 1 - size);
        if (n == -EINTR)
            continue;
        if (n <= 0)
            break;
        size += static_cast<size_t>(n);
    }
    buffer[size] = '\0';
    sys(SYS_close, fd);
    return static_cast<long>(size);
}

// Stores each run of decimal digits, separated by any non-digits, from index `count` up to `max`,
// and returns the new count. The terminator ends the final number. Example: "12 345\n" stores 12
// and 345.
size_t add_numbers(const char *text, pid_t *pids, size_t count, size_t max)
{
    long pid = -1;
    for (;; ++text) {
        if (*text >= '0' && *text <= '9') {
            pid = (pid < 0 ? 0 : pid * 10) + (*text - '0');
            continue;
        }
        if (pid >= 0 && count < max)
            pids[count++] = static_cast<pid_t>(pid);
        pid = -1;
        if (!*text)
            return count;
    }
}

} // namespace

long sys_read(int fd, void *buffer, size_t size) { return sys(SYS_read, fd, arg(buffer), static_cast<long>(size)); }
long sys_close(int fd) { return sys(SYS_close, fd); }
long sys_wait4(pid_t pid, int *wait_status, int options) { return sys(SYS_wait4, pid, arg(wait_status), options, 0); }
long sys_kill(pid_t pid, int signal) { return sys(SYS_kill, pid, signal); }
long sys_getpgid(pid_t pid) { return sys(SYS_getpgid, pid); }
long sys_setpgid(pid_t pid, pid_t pgid) { return sys(SYS_setpgid, pid, pgid); }
long sys_mkdir(const char *path, unsigned mode) { return sys(SYS_mkdirat, AT_FDCWD, arg(path), mode); }
long sys_prctl(int option, unsigned long argument) { return sys(SYS_prctl, option, static_cast<long>(argument), 0, 0, 0); }
long sys_pipe2(int fds[2], int flags) { return sys(SYS_pipe2, arg(fds), flags); }
long sys_fcntl(int fd, int command, long argument) { return sys(SYS_fcntl, fd, command, argument); }
// Passing fd -1 to signalfd4 creates a new descriptor; 8 is the kernel sigset size.
long sys_signalfd(uint64_t mask, int flags) { return sys(SYS_signalfd4, -1, arg(&mask), sizeof mask, flags); }

// dup3 fails with EINVAL when both descriptors are equal, so that case returns `to` directly, as
// dup2 does.
long sys_dup2(int from, int to)
{
    return from == to ? to : sys(SYS_dup3, from, to, 0);
}

long sys_poll(pollfd *fds, int count, int timeout_ms)
{
    // ppoll takes a timespec, and a negative timeout becomes a null pointer, meaning wait
    // indefinitely. Example: 2500 ms becomes {2, 500000000}. With no mask given, 8 is the sigset
    // size.
    timespec timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    return sys(SYS_ppoll, arg(fds), count, timeout_ms < 0 ? 0 : arg(&timeout), 0, 8);
}

#ifdef QUILL_TASK_FREESTANDING
long sys_fork() { return sys(SYS_fork); }
// The loop keeps the function from returning, since exit_group does not come back.
void exit_now(int status)
{
    for (;;)
        sys(SYS_exit_group, status);
}
#else
long sys_fork()
{
    pid_t pid = fork();
    return pid < 0 ? -errno : pid;
}
// `_exit` skips atexit handlers and stdio flushing.
void exit_now(int status) { _exit(status); }
#endif

// Installs the handler with no flags, no restorer and an empty mask; the previous action is not
// fetched.
void set_disposition(int signal, __sighandler_t handler)
{
    KernelSigaction action{handler, 0, nullptr, 0};
    sys(SYS_rt_sigaction, signal, arg(&action), 0, sizeof action.mask);
}

// `how` is SIG_BLOCK, SIG_UNBLOCK or SIG_SETMASK. Returns the previous mask, or 0 if the call
// fails.
uint64_t change_blocked(int how, uint64_t mask)
{
    uint64_t old = 0;
    sys(SYS_rt_sigprocmask, how, arg(&mask), arg(&old), sizeof mask);
    return old;
}

// A failed clock read leaves `now` zeroed and returns 0.
long monotonic_ms()
{
    timespec now{};
    sys(SYS_clock_gettime, CLOCK_MONOTONIC, arg(&now));
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// Retries on EINTR. An error or a zero-byte write returns false.
bool write_all(int fd, const void *data, size_t size)
{
    auto *bytes = static_cast<const char *>(data);
    while (size > 0) {
        long n = sys(SYS_write, fd, arg(bytes), static_cast<long>(size));
        if (n == -EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE. On a non-blocking socket, EAGAIN
// waits up to 10 s for writability, and a timeout or poll error fails.
bool send_all(int fd, const void *data, size_t size)
{
    auto *bytes = static_cast<const char *>(data);
    while (size > 0) {
        long n = sys(SYS_sendto, fd, arg(bytes), static_cast<long>(size), MSG_NOSIGNAL, 0, 0);
        if (n > 0) {
            bytes += n;
            size -= static_cast<size_t>(n);
        } else if (n == -EINTR) {
            continue;
        } else if (n == -EAGAIN) {
            pollfd wait_for{fd, POLLOUT, 0};
            if (sys_poll(&wait_for, 1, 10000) <= 0)
                return false;
        } else {
            return false;
        }
    }
    return true;
}

long connect_to(const char *host, const char *port)
{
    long number = 0;
    const char *p = port;
    // Parsing stops once the value passes 65535, so it cannot overflow. Example: "70000" stops at
    // 70000 and is rejected; "80a" is rejected by its leftover character.
    for (; *p >= '0' && *p <= '9' && number <= 65535; ++p)
        number = number * 10 + (*p - '0');
    if (p == port || *p || number == 0 || number > 65535)
        return -EINVAL;
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    // Swaps to network byte order: 8080 (0x1F90) is stored as 0x901F, which lies in memory as 0x1F
    // 0x90.
    uint16_t port_be = static_cast<uint16_t>(((number & 0xff) << 8) | (number >> 8));
    const sockaddr *address = nullptr;
    long length = 0;
    unsigned char bytes[16];
    // Only the exact name "localhost" is mapped, to IPv4 loopback. No name resolution is done, so
    // other host names end in EADDRNOTAVAIL.
    const char *text = string_length(host) == 9 && starts_with(host, "localhost", 9) ? "127.0.0.1"
                                                                                      : host;
    if (parse_ipv4(text, bytes)) {
        v4.sin_family = AF_INET;
        v4.sin_port = port_be;
        copy_bytes(&v4.sin_addr, bytes, 4);
        address = reinterpret_cast<const sockaddr *>(&v4);
        length = sizeof v4;
    } else if (parse_ipv6(text, bytes)) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = port_be;
        copy_bytes(&v6.sin6_addr, bytes, 16);
        address = reinterpret_cast<const sockaddr *>(&v6);
        length = sizeof v6;
    } else {
        return -EADDRNOTAVAIL;
    }
    // Creates a blocking, close-on-exec stream socket, so the connect waits for completion.
    long fd = sys(SYS_socket, address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fd;
    long connected = sys(SYS_connect, fd, arg(address), length);
    if (connected < 0) {
        sys(SYS_close, fd);
        return connected;
    }
    return fd;
}

// Returns only if every exec attempt fails, giving a positive errno.
int exec_search(const char *file, char **argv, char **envp, const char *path)
{
    // Tries one path and returns execve's error as a positive errno.
    auto run = [argv, envp](const char *program) {
        long error = sys(SYS_execve, arg(program), arg(argv), arg(envp));
        if (error == -ENOEXEC) {
            // A script without "#!": the shell runs it, as execvp does.
            size_t count = 0;
            while (argv[count])
                ++count;
            // The shell gets "/bin/sh", the program path, then argv from index 1 with its null.
            // Example: {"s","a",NULL} becomes {"/bin/sh", program, "a", NULL}.
            auto **shell_argv = static_cast<char **>(allocate((count + 2) * sizeof(char *)));
            if (shell_argv) {
                shell_argv[0] = const_cast<char *>("/bin/sh");
                shell_argv[1] = const_cast<char *>(program);
                for (size_t i = 1; i <= count; ++i)
                    shell_argv[i + 1] = argv[i];
                sys(SYS_execve, arg("/bin/sh"), arg(shell_argv), arg(envp));
            }
        }
        // Reports the error from the first execve, not the shell's.
        return static_cast<int>(-error);
    };
    if (!*file)
        return ENOENT;
    // A name containing a slash is run as given, without searching.
    for (const char *c = file; *c; ++c)
        if (*c == '/')
            return run(file);
    if (!path)
        path = "/bin:/usr/bin";
    bool denied = false;
    int last = ENOENT;
    // 4096 bytes hold a directory and 256 hold the name. An empty PATH element, or one of 4096
    // bytes or more, leaves the bare name, resolved against the current directory.
    static char candidate[4096 + 256];
    for (const char *start = path;;) {
        const char *end = start;
        while (*end && *end != ':')
            ++end;
        size_t at = 0;
        if (end > start && static_cast<size_t>(end - start) < 4096) {
            copy_bytes(candidate, start, static_cast<size_t>(end - start));
            at = static_cast<size_t>(end - start);
            candidate[at++] = '/';
        }
        candidate[at] = '\0';
        append(candidate, at, sizeof candidate, file);
        int error = run(candidate);
        // EACCES is remembered and the search continues. The listed "not here" errors continue
        // too, and any other error ends the search at once. The final result is EACCES if any
        // directory denied access, else the last error.
        if (error == EACCES)
            denied = true;
        else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV &&
                 error != ETIMEDOUT)
            return error;
        last = error;
        if (!*end)
            break;
        start = end + 1;
    }
    return denied ? EACCES : last;
}

// First reads the kernel's children list for the main thread, whose thread id equals the pid, into
// a 64 KiB static buffer. Results beyond `max` are dropped.
size_t own_children(pid_t *pids, size_t max)
{
    long self = sys(SYS_getpid);
    static char text[65536];
    char path[64];
    size_t at = 0;
    append(path, at, sizeof path, "/proc/self/task/");
    append_number(path, at, sizeof path, self);
    append(path, at, sizeof path, "/children");
    if (read_file(path, text, sizeof text) >= 0)
        return add_numbers(text, pids, 0, max);
    // Without the kernel's children lists: every process's parent is read.
    size_t count = 0;
    long proc = sys(SYS_openat, AT_FDCWD, arg("/proc"), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0)
        return 0;
    alignas(8) char buffer[4096];
    for (long n; (n = sys(SYS_getdents64, proc, arg(buffer), sizeof buffer)) > 0;) {
        for (long offset = 0; offset < n;) {
            auto *entry = reinterpret_cast<Dirent64 *>(buffer + offset);
            offset += entry->reclen;
            // Only numeric /proc entries are processes.
            if (entry->name[0] < '0' || entry->name[0] > '9')
                continue;
            at = 0;
            append(path, at, sizeof path, "/proc/");
            append(path, at, sizeof path, entry->name);
            append(path, at, sizeof path, "/stat");
            char stat[1024];
            if (read_file(path, stat, sizeof stat) <= 0)
                continue;
            // Uses the last ')' because the command name itself may contain ')' or spaces.
            const char *close_paren = nullptr;
            for (const char *c = stat; *c; ++c)
                if (*c == ')')
                    close_paren = c;
            // ") S PPID ..."
            if (!close_paren || !close_paren[1] || !close_paren[2] || !close_paren[3])
                continue;
            long ppid = 0;
            // Skips ") S " to reach the parent pid field.
            for (const char *c = close_paren + 4; *c >= '0' && *c <= '9'; ++c)
                ppid = ppid * 10 + (*c - '0');
            if (ppid == self && count < max) {
                long pid = 0;
                for (const char *c = entry->name; *c; ++c)
                    pid = pid * 10 + (*c - '0');
                pids[count++] = static_cast<pid_t>(pid);
            }
        }
    }
    sys(SYS_close, proc);
    return count;
}

// Empties the directory and then removes it. If `path` is a symlink or not a directory, the open
// fails and only the rmdir is tried. All errors are ignored.
void remove_tree(const char *path)
{
    long fd = sys(SYS_openat, AT_FDCWD, arg(path), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        remove_in(static_cast<int>(fd), 0);
        sys(SYS_close, fd);
    }
    sys(SYS_unlinkat, AT_FDCWD, arg(path), AT_REMOVEDIR);
}

const char *error_text(int error)
{
#ifdef QUILL_TASK_FREESTANDING
    // Unlisted codes are formatted as "error N" in a static buffer that the next call overwrites.
    switch (error) {
    case EPERM: return "Operation not permitted";
    case ENOENT: return "No such file or directory";
    case EINTR: return "Interrupted system call";
    case EAGAIN: return "Resource temporarily unavailable";
    case ENOMEM: return "Cannot allocate memory";
    case EACCES: return "Permission denied";
    case EEXIST: return "File exists";
    case ENOTDIR: return "Not a directory";
    case EINVAL: return "Invalid argument";
    case ENFILE: return "Too many open files in system";
    case EMFILE: return "Too many open files";
    case ENOSPC: return "No space left on device";
    case EROFS: return "Read-only file system";
    case ENAMETOOLONG: return "File name too long";
    case EADDRNOTAVAIL: return "Cannot assign requested address";
    case ENETUNREACH: return "Network is unreachable";
    case ETIMEDOUT: return "Connection timed out";
    case ECONNREFUSED: return "Connection refused";
    case EHOSTUNREACH: return "No route to host";
    default: break;
    }
    static char text[32];
    size_t at = 0;
    append(text, at, sizeof text, "error ");
    append_number(text, at, sizeof text, error);
    return text;
#else
    return std::strerror(error);
#endif
}

void *allocate(size_t size)
{
    // Anonymous private mappings come back zero-filled and rounded to pages.
    long address = sys(SYS_mmap, 0, static_cast<long>(size), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // A raw syscall reports errors as -4095..-1, which this range separates from valid addresses.
    return address < 0 && address > -4096 ? nullptr : reinterpret_cast<void *>(address);
}

size_t string_length(const char *text)
{
    size_t length = 0;
    while (text[length])
        ++length;
    return length;
}

// Compares exactly `length` bytes. A shorter text stops at its NUL, because that byte differs from
// the prefix there.
bool starts_with(const char *text, const char *prefix, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        if (text[i] != prefix[i])
            return false;
    return true;
}

void copy_bytes(void *to, const void *from, size_t size)
{
    // In the freestanding build, the compiler may lower this to a call to the memcpy defined
    // below.
    __builtin_memcpy(to, from, size);
}

void move_bytes(void *to, const void *from, size_t size)
{
    __builtin_memmove(to, from, size);
}

} // namespace quill::task_sys

#ifdef QUILL_TASK_FREESTANDING
namespace {
// Copies forward when the destination is below the source and backward otherwise, so overlapping
// bytes are read before being overwritten. Example: to = from+1 copies backward. The volatile
// destination keeps the compiler from turning the loop into a memmove call, which would call
// itself.
void move_bytewise(void *to, const void *from, size_t size)
{
    auto *d = static_cast<volatile char *>(to);
    auto *s = static_cast<const char *>(from);
    if (d < s) {
        for (size_t i = 0; i < size; ++i)
            d[i] = s[i];
    } else {
        for (size_t i = size; i > 0; --i)
            d[i - 1] = s[i - 1];
    }
}
} // namespace

// What the compiler may call for copies and clears of its own.
extern "C" {
__attribute__((used)) void *memcpy(void *to, const void *from, size_t size)
{
    // `rep movsb` copies rcx bytes from rsi to rdi and advances all three registers.
    asm volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(size) : : "memory");
    return to;
}
__attribute__((used)) void *memmove(void *to, const void *from, size_t size)
{
    move_bytewise(to, from, size);
    return to;
}
__attribute__((used)) void *memset(void *to, int value, size_t size)
{
    // The start is saved because `rep stosb` advances rdi.
    void *start = to;
    asm volatile("rep stosb" : "+D"(to), "+c"(size) : "a"(value) : "memory");
    return start;
}
__attribute__((used)) int memcmp(const void *a, const void *b, size_t size)
{
    auto *x = static_cast<const unsigned char *>(a);
    auto *y = static_cast<const unsigned char *>(b);
    for (size_t i = 0; i < size; ++i)
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    return 0;
}

// The entry point: the stack holds argc, the arguments, a null, the
// environment.
__attribute__((used, noreturn)) void quill_task_start(long *stack)
{
    // The environment begins after argv's null entry. Example: with argc 2, arguments are stack[1]
    // and stack[2], stack[3] is null, and envp is stack+4.
    int argc = static_cast<int>(stack[0]);
    char **argv = reinterpret_cast<char **>(stack + 1);
    quill::task_sys::exit_now(task_main(argc, argv, argv + argc + 1));
}
}
// At process entry, rsp points at argc. Zeroing ebp marks the outermost frame, rsp is passed in
// rdi, and the stack is aligned to 16 before the call. `hlt` would fault if the call ever
// returned.
asm(".text\n"
    ".global _start\n"
    ".type _start, @function\n"
    "_start:\n"
    "    xor %ebp, %ebp\n"
    "    mov %rsp, %rdi\n"
    "    and $-16, %rsp\n"
    "    call quill_task_start\n"
    "    hlt\n");
#else
// The hosted build lets libc's startup supply argc, argv and envp.
int main(int argc, char **argv, char **envp)
{
    return task_main(argc, argv, envp);
}
#endif
