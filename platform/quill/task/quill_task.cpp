// quill-task: one copy of a job that libquill launches through Slurm. srun
// starts it as task SLURM_PROCID of SLURM_NTASKS; it gives the copy the
// environment the local launcher gives (QUILL_RANK, QUILL_SIZE,
// QUILL_SESSION_DIR), starts it in a process group of its own, and reports to
// the library over one connection to the launching node
// (SLURM_LAUNCH_NODE_IPADDR, QUILL_CONTACT="PORT:TOKEN"): the start, the
// copy's output with --tag-output, and its exit status. It carries out the
// library's signals, and when the library says the job is over it ends what
// the copy left running (SIGTERM, SIGKILL after QUILL_KILL_GRACE seconds),
// like the local launcher. A copy that fails makes the task fail as soon as
// its leftovers are gone, so that srun's --kill-on-bad-exit ends the step.
//
//   quill-task PROGRAM [ARGS...]
#include "../quill/proctree.h"
#include "../quill/wire.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <netdb.h>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace wire = quill::wire;
namespace proctree = quill::proctree;

constexpr int kHandledSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE};

[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
void fail(const char *format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "quill-task: %s\n", text);
    std::exit(1);
}

long env_number(const char *name, long fallback)
{
    const char *text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    char *end = nullptr;
    long value = std::strtol(text, &end, 10);
    return *end ? fallback : value;
}

double grace_seconds()
{
    const char *text = std::getenv("QUILL_KILL_GRACE");
    if (!text || !*text)
        return 3.0;
    char *end = nullptr;
    double seconds = std::strtod(text, &end);
    return (*end || !std::isfinite(seconds) || seconds < 0 || seconds > 3600) ? 3.0 : seconds;
}

int connect_to(const std::string &host, const std::string &port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0)
        return -1;
    int fd = -1;
    for (addrinfo *a = found; a; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0)
            break;
        close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    return fd;
}

int remove_entry(const char *path, const struct stat *, int type, struct FTW *)
{
    if (type == FTW_DP)
        rmdir(path);
    else
        unlink(path);
    return 0;
}

struct Task {
    int sock = -1;
    bool connected = false;
    wire::Reader reader;
    pid_t pid = -1;            // the copy, leader of its own process group
    bool copy_running = false;
    int status = 0;
    int out_fd = -1, err_fd = -1;
    int signal_fd = -1;
    std::vector<pid_t> foreign; // children from before the copy (none, normally)
    std::set<pid_t> termed;     // adopted leftovers that have had SIGTERM
    bool ending = false;        // the job is over, or the library is gone
    bool killing = false;
    Clock::time_point kill_at;
    std::string made_session_dir; // created here, so removed here
};

Task task;

void send(wire::Type type, std::string_view payload = {})
{
    if (task.connected && !wire::send_all(task.sock, wire::frame(type, payload)))
        task.connected = false;
}

// Passes on what the copy's pipes hold now; false at end of file.
bool forward(int &fd, wire::Type type)
{
    if (fd < 0)
        return false;
    char chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            send(type, std::string_view(chunk, static_cast<size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return true;
        close(fd);
        fd = -1;
        return false;
    }
}

std::vector<pid_t> adopted_children()
{
    std::vector<pid_t> adopted;
    for (pid_t pid : proctree::own_children()) {
        if ((task.copy_running && pid == task.pid) ||
            std::find(task.foreign.begin(), task.foreign.end(), pid) != task.foreign.end())
            continue;
        if (!proctree::reap_if_ended(pid))
            adopted.push_back(pid);
        else
            task.termed.erase(pid);
    }
    return adopted;
}

void signal_everything(int signal)
{
    if (task.copy_running || proctree::group_exists(task.pid))
        kill(-task.pid, signal);
    if (task.copy_running)
        kill(task.pid, signal);
    for (pid_t pid : adopted_children())
        proctree::signal_process_and_group(pid, signal);
}

// One pass of the end: SIGTERM once to what is new, SIGKILL when the grace
// period is over. True when something is left.
bool end_pass()
{
    if (!task.killing && Clock::now() >= task.kill_at)
        task.killing = true;
    bool left = false;
    if (task.copy_running || proctree::group_exists(task.pid)) {
        left = true;
        if (task.killing)
            kill(-task.pid, SIGKILL);
    }
    for (pid_t pid : adopted_children()) {
        left = true;
        if (task.killing)
            proctree::signal_process_and_group(pid, SIGKILL);
        else if (task.termed.insert(pid).second)
            proctree::signal_process_and_group(pid, SIGTERM);
    }
    return left;
}

void begin_end()
{
    if (task.ending)
        return;
    task.ending = true;
    task.kill_at = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(grace_seconds()));
    if (task.copy_running || proctree::group_exists(task.pid))
        kill(-task.pid, SIGTERM);
}

void remove_own_session_dir()
{
    if (!task.made_session_dir.empty())
        nftw(task.made_session_dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

[[noreturn]] void finish(int status)
{
    forward(task.out_fd, wire::out);
    forward(task.err_fd, wire::err);
    if (task.sock >= 0)
        close(task.sock);
    remove_own_session_dir();
    std::exit(status);
}

void handle_frame(wire::Type type, const std::string &payload)
{
    switch (type) {
    case wire::signal: {
        int signal = std::atoi(payload.c_str());
        if (signal <= 0 || signal >= NSIG)
            break;
        if (signal == SIGKILL) {
            task.killing = true;
            begin_end();
        }
        signal_everything(signal);
        break;
    }
    case wire::end: begin_end(); break;
    default: break;
    }
}

void read_control()
{
    char chunk[4096];
    ssize_t n;
    do
        n = read(task.sock, chunk, sizeof chunk);
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
        // The library is gone: nothing of the job may go on.
        task.connected = false;
        close(task.sock);
        task.sock = -1;
        begin_end();
        return;
    }
    task.reader.append(chunk, static_cast<size_t>(n));
    wire::Type type;
    std::string payload;
    while (task.reader.next(type, payload))
        handle_frame(type, payload);
}

void on_children()
{
    signalfd_siginfo info;
    while (read(task.signal_fd, &info, sizeof info) > 0) {
    }
    if (task.copy_running) {
        int wait_status;
        pid_t got = waitpid(task.pid, &wait_status, WNOHANG);
        if (got == task.pid) {
            task.copy_running = false;
            task.status = proctree::status_from_wait(wait_status);
            forward(task.out_fd, wire::out);
            forward(task.err_fd, wire::err);
            send(wire::exit_status, std::to_string(task.status));
            // A failed copy fails the task, and the step ends through
            // --kill-on-bad-exit; but first what the copy left running is
            // ended here, while it is still ours to find.
            if (task.status != 0)
                begin_end();
        }
    }
    adopted_children();
}

[[noreturn]] void become_copy(char **argv, int out_fd, int err_fd, int report_fd,
                              const sigset_t &saved_mask)
{
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    struct sigaction defaults = {};
    defaults.sa_handler = SIG_DFL;
    for (int signal : kHandledSignals)
        sigaction(signal, &defaults, nullptr);
    sigaction(SIGCHLD, &defaults, nullptr);
    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
    if (out_fd >= 0)
        dup2(out_fd, STDOUT_FILENO);
    if (err_fd >= 0)
        dup2(err_fd, STDERR_FILENO);
    execvp(argv[0], argv);
    int error = errno;
    ssize_t ignored = write(report_fd, &error, sizeof error);
    (void)ignored;
    _exit(error == ENOENT || error == ENOTDIR ? 127 : 126);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        fail("usage: quill-task PROGRAM [ARGS...] (started by libquill through srun)");

    long rank = env_number("SLURM_PROCID", -1);
    long size = env_number("SLURM_NTASKS", env_number("SLURM_STEP_NUM_TASKS", -1));
    if (rank < 0 || size < 1 || rank >= size)
        fail("SLURM_PROCID and SLURM_NTASKS do not name a task of a step");
    const char *contact = std::getenv(wire::kContactVar);
    const char *colon = contact ? std::strchr(contact, ':') : nullptr;
    if (!colon)
        fail("%s is not set: quill-task is started by libquill", wire::kContactVar);
    std::string port(contact, colon);
    std::string token(colon + 1);
    const char *host = std::getenv("SLURM_LAUNCH_NODE_IPADDR");
    if (!host || !*host)
        host = std::getenv("SLURM_SRUN_COMM_HOST");
    if (!host || !*host)
        host = "localhost";
    bool tagged = std::getenv(wire::kTagOutputVar) &&
                  std::strcmp(std::getenv(wire::kTagOutputVar), "1") == 0;

    // The copy's environment: as the local launcher gives it.
    setenv("QUILL_RANK", std::to_string(rank).c_str(), 1);
    setenv("QUILL_SIZE", std::to_string(size).c_str(), 1);
    unsetenv(wire::kContactVar);
    unsetenv(wire::kTagOutputVar);
    // On a node other than the launching one the session directory does not
    // exist yet: made here, and removed here when the task ends.
    if (const char *dir = std::getenv("QUILL_SESSION_DIR"); dir && *dir) {
        if (mkdir(dir, 0700) == 0)
            task.made_session_dir = dir;
        else if (errno != EEXIST)
            fail("cannot create the session directory %s: %s", dir, std::strerror(errno));
    }

    // The task outlives the copy's signals so that it can report; the copy
    // gets the default dispositions back.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    for (int signal : kHandledSignals)
        sigaction(signal, &ignore, nullptr);
    sigset_t child_signal, saved_mask;
    sigemptyset(&child_signal);
    sigaddset(&child_signal, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child_signal, &saved_mask);
    task.signal_fd = signalfd(-1, &child_signal, SFD_NONBLOCK | SFD_CLOEXEC);
    proctree::become_subreaper();
    task.foreign = proctree::own_children();

    task.sock = connect_to(host, port);
    if (task.sock < 0)
        fail("cannot reach the launcher at %s port %s: %s", host, port.c_str(), std::strerror(errno));
    task.connected = true;
    send(wire::hello, token + " " + std::to_string(rank));

    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, report_pipe[2];
    if ((tagged && (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)) ||
        pipe2(report_pipe, O_CLOEXEC) != 0)
        fail("cannot make pipes: %s", std::strerror(errno));
    task.pid = fork();
    if (task.pid < 0)
        fail("cannot start the copy: %s", std::strerror(errno));
    if (task.pid == 0)
        become_copy(argv + 1, out_pipe[1], err_pipe[1], report_pipe[1], saved_mask);
    setpgid(task.pid, task.pid);
    task.copy_running = true;
    for (int fd : {out_pipe[1], err_pipe[1], report_pipe[1]})
        if (fd >= 0)
            close(fd);
    int exec_error = 0;
    ssize_t got;
    do
        got = read(report_pipe[0], &exec_error, sizeof exec_error);
    while (got < 0 && errno == EINTR);
    close(report_pipe[0]);
    if (got == static_cast<ssize_t>(sizeof exec_error)) {
        int wait_status;
        waitpid(task.pid, &wait_status, 0);
        task.copy_running = false;
        send(wire::exec_failed, std::to_string(exec_error));
        finish(exec_error == ENOENT || exec_error == ENOTDIR ? 127 : 126);
    }
    send(wire::started);
    task.out_fd = out_pipe[0];
    task.err_fd = err_pipe[0];
    for (int fd : {task.out_fd, task.err_fd})
        if (fd >= 0)
            fcntl(fd, F_SETFL, O_NONBLOCK);

    for (;;) {
        if (task.ending && !task.copy_running && !end_pass()) {
            // Nothing of the copy is left: its pipes end once drained.
            finish(task.status);
        }
        std::vector<pollfd> fds;
        fds.push_back({task.signal_fd, POLLIN, 0});
        if (task.sock >= 0)
            fds.push_back({task.sock, POLLIN, 0});
        if (task.out_fd >= 0)
            fds.push_back({task.out_fd, POLLIN, 0});
        if (task.err_fd >= 0)
            fds.push_back({task.err_fd, POLLIN, 0});
        // While ending, group members that are not our children are polled.
        int timeout = task.ending ? 10 : -1;
        int ready = poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR)
            fail("poll: %s", std::strerror(errno));
        for (const pollfd &p : fds) {
            if (!(p.revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            if (p.fd == task.signal_fd)
                on_children();
            else if (p.fd == task.sock)
                read_control();
            else if (p.fd == task.out_fd)
                forward(task.out_fd, wire::out);
            else if (p.fd == task.err_fd)
                forward(task.err_fd, wire::err);
        }
    }
}
