// The few services quill-task needs, as thin wrappers of system calls. Built
// with QUILL_TASK_FREESTANDING (x86-64) they are the system calls themselves
// and the program starts at its own entry point, without the C library;
// otherwise (sanitizer builds, other processors) they go through the C
// library. Calls return the result, or -errno.
#ifndef QUILL_TASK_SYSCALLS_H
#define QUILL_TASK_SYSCALLS_H

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <poll.h>
#include <sys/types.h>

// The program: main() with the C library, the entry point without it.
int task_main(int argc, char **argv, char **envp);

namespace quill::task_sys {

long sys_read(int fd, void *buffer, size_t size);
long sys_close(int fd);
long sys_wait4(pid_t pid, int *wait_status, int options);
long sys_kill(pid_t pid, int signal);
long sys_getpgid(pid_t pid);
long sys_setpgid(pid_t pid, pid_t pgid);
long sys_mkdir(const char *path, unsigned mode);
long sys_prctl(int option, unsigned long argument);
long sys_pipe2(int fds[2], int flags);
long sys_fork();
long sys_dup2(int from, int to);
long sys_fcntl(int fd, int command, long argument);
long sys_poll(pollfd *fds, int count, int timeout_ms);
// signalfd for the signals of the mask (bit N-1 for signal N).
long sys_signalfd(uint64_t mask, int flags);
[[noreturn]] void exit_now(int status);

void set_disposition(int signal, __sighandler_t handler); // SIG_IGN or SIG_DFL
// Changes the blocked signals (SIG_BLOCK, SIG_SETMASK); returns the old mask.
uint64_t change_blocked(int how, uint64_t mask);
long monotonic_ms();
bool write_all(int fd, const void *data, size_t size);
// Sends all of it on a socket (no SIGPIPE), waiting while it is full.
bool send_all(int fd, const void *data, size_t size);
// A connected TCP socket to HOST (an IPv4 or IPv6 address, or "localhost")
// at PORT, or -errno.
long connect_to(const char *host, const char *port);
// Runs FILE as execvp does (PATH, shell for scripts without #!); returns
// the errno of the failure.
int exec_search(const char *file, char **argv, char **envp, const char *path);
// The children of this process, living or not yet reaped; at most max.
size_t own_children(pid_t *pids, size_t max);
// Removes the directory and what it holds (symbolic links are not followed).
void remove_tree(const char *path);
const char *error_text(int error);
void *allocate(size_t size); // never freed: the program is short-lived

size_t string_length(const char *text);
bool starts_with(const char *text, const char *prefix, size_t length);
void copy_bytes(void *to, const void *from, size_t size);
void move_bytes(void *to, const void *from, size_t size);

} // namespace quill::task_sys

#endif
