// Local copies of the job: starting them, watching them end and ending them.
#include "internal.h"
#include "iof.h"

#include <event2/event.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace quill {
namespace {

struct Copy {
    int rank = 0;
    pid_t pid = -1;
    bool running = false;
    bool term_sent = false;
    std::unique_ptr<TaggedChannel> out;
    std::unique_ptr<TaggedChannel> err;
};

struct LocalState {
    LaunchRequest request;
    std::vector<Copy> copies;
    event *sigchld = nullptr;
    event *grace_timer = nullptr;
};

LocalState local;

// The names the copies find in their environment.
constexpr const char *kRankVar = "QUILL_RANK";
constexpr const char *kSizeVar = "QUILL_SIZE";
constexpr const char *kSessionVar = "QUILL_SESSION_DIR";

bool is_own_variable(const char *entry)
{
    for (const char *name : {kRankVar, kSizeVar, kSessionVar}) {
        size_t length = std::strlen(name);
        if (std::strncmp(entry, name, length) == 0 && entry[length] == '=')
            return true;
    }
    return false;
}

// The launcher's environment without the variables it sets for the copies.
std::vector<std::string> base_environment()
{
    std::vector<std::string> env;
    for (char **entry = environ; entry && *entry; ++entry)
        if (!is_own_variable(*entry))
            env.emplace_back(*entry);
    env.push_back(std::string(kSizeVar) + "=" + std::to_string(local.request.job->num_procs));
    if (quill_process_info.session_dir)
        env.push_back(std::string(kSessionVar) + "=" + quill_process_info.session_dir);
    return env;
}

bool selected(const Copy &copy, const quill_proc_selector_t *procs)
{
    if (!procs)
        return true;
    const quill_job_t *job = local.request.job;
    return (procs->jobid == QUILL_JOBID_WILDCARD || (job && procs->jobid == job->jobid)) &&
           (procs->vpid == QUILL_VPID_WILDCARD || procs->vpid == static_cast<quill_vpid_t>(copy.rank));
}

// Every copy leads a process group of its own, so that a signal also reaches
// what the copy started itself.
void signal_copy(const Copy &copy, int signal)
{
    if (kill(-copy.pid, signal) != 0)
        kill(copy.pid, signal);
}

// Status of a copy as a shell reports it: its exit code, or 128 + signal.
int status_from_wait(int wait_status)
{
    if (WIFEXITED(wait_status))
        return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status))
        return 128 + WTERMSIG(wait_status);
    return 1;
}

int exec_failure_status(int error)
{
    return error == ENOENT || error == ENOTDIR ? kNotFoundStatus : kCannotExecuteStatus;
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void become_copy(pid_t launcher, int rank, bool stdin_from_null, int out_fd,
                              int err_fd, int report_fd, char **argv, char **envp)
{
    setpgid(0, 0);
    // A launcher killed outright takes its copies with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != launcher)
        _exit(1);

    struct sigaction defaults = {};
    defaults.sa_handler = SIG_DFL;
    for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP, SIGQUIT})
        sigaction(signal, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    if (rank != 0 || stdin_from_null) {
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0 && null_fd != STDIN_FILENO) {
            dup2(null_fd, STDIN_FILENO);
            close(null_fd);
        }
    }
    if (out_fd >= 0)
        dup2(out_fd, STDOUT_FILENO);
    if (err_fd >= 0)
        dup2(err_fd, STDERR_FILENO);

    execvpe(argv[0], argv, envp);
    int error = errno;
    ssize_t ignored = write(report_fd, &error, sizeof error);
    (void)ignored;
    _exit(exec_failure_status(error));
}

void close_pair(int fds[2])
{
    for (int i = 0; i < 2; ++i)
        if (fds[i] >= 0) {
            close(fds[i]);
            fds[i] = -1;
        }
}

// Starts one copy; 0 when it runs the program, else the launch status.
int spawn_copy(int rank, std::vector<std::string> &env, bool stdin_from_null)
{
    const LaunchRequest &request = local.request;
    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, report_pipe[2] = {-1, -1};
    if ((request.tag_output && (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)) ||
        pipe2(report_pipe, O_CLOEXEC) != 0) {
        report_error("cannot start copy %d of '%s': %s", rank, request.app_argv[0],
                     std::strerror(errno));
        close_pair(out_pipe);
        close_pair(err_pipe);
        close_pair(report_pipe);
        return 1;
    }

    env.back() = std::string(kRankVar) + "=" + std::to_string(rank);
    std::vector<char *> envp;
    envp.reserve(env.size() + 1);
    for (std::string &entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t launcher = getpid();
    pid_t pid = fork();
    if (pid == 0)
        become_copy(launcher, rank, stdin_from_null, out_pipe[1], err_pipe[1], report_pipe[1],
                    request.app_argv, envp.data());

    int fork_error = errno;
    if (out_pipe[1] >= 0) close(out_pipe[1]);
    if (err_pipe[1] >= 0) close(err_pipe[1]);
    close(report_pipe[1]);
    if (pid < 0) {
        report_error("cannot start copy %d of '%s': %s", rank, request.app_argv[0],
                     std::strerror(fork_error));
        close(report_pipe[0]);
        if (out_pipe[0] >= 0) close(out_pipe[0]);
        if (err_pipe[0] >= 0) close(err_pipe[0]);
        return 1;
    }
    // Also here, so that no signal can miss the group before the child set it.
    setpgid(pid, pid);

    // The report pipe closes on a successful exec, or carries errno.
    int exec_error = 0;
    ssize_t got;
    do
        got = read(report_pipe[0], &exec_error, sizeof exec_error);
    while (got < 0 && errno == EINTR);
    close(report_pipe[0]);
    if (got == static_cast<ssize_t>(sizeof exec_error)) {
        int wait_status;
        while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
        }
        report_error("cannot run '%s': %s", request.app_argv[0], std::strerror(exec_error));
        if (out_pipe[0] >= 0) close(out_pipe[0]);
        if (err_pipe[0] >= 0) close(err_pipe[0]);
        return exec_failure_status(exec_error);
    }

    Copy &copy = local.copies.emplace_back();
    copy.rank = rank;
    copy.pid = pid;
    copy.running = true;
    if (request.tag_output) {
        fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
        fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
        copy.out = std::make_unique<TaggedChannel>(rank, out_pipe[0], STDOUT_FILENO);
        copy.err = std::make_unique<TaggedChannel>(rank, err_pipe[0], STDERR_FILENO);
        if (!copy.out->start() || !copy.err->start())
            report_error("cannot watch the output of copy %d", rank);
    }
    debug_line("started rank %d as pid %d", rank, static_cast<int>(pid));
    return 0;
}

// Marks a copy as ended and passes on what it wrote last.
void finish_copy(Copy &copy)
{
    copy.running = false;
    if (copy.out)
        copy.out->drain_and_close();
    if (copy.err)
        copy.err->drain_and_close();
}

void on_grace_expired(evutil_socket_t, short, void *)
{
    for (Copy &copy : local.copies)
        if (copy.running && copy.term_sent) {
            debug_line("rank %d outlived the grace period; killing it", copy.rank);
            signal_copy(copy, SIGKILL);
        }
}

void odls_reap();

void on_sigchld(evutil_socket_t, short, void *)
{
    odls_reap();
}

int odls_launch_local_procs(quill_job_t *job)
{
    if (!job || job != local.request.job || !local.request.app_argv || !local.copies.empty())
        return QUILL_ERR_BAD_PARAM;
    std::vector<std::string> env = base_environment();
    env.emplace_back(); // the rank, filled in per copy
    bool stdin_from_null = isatty(STDIN_FILENO);
    local.copies.reserve(static_cast<size_t>(job->num_procs));
    for (int rank = 0; rank < job->num_procs; ++rank) {
        int status = spawn_copy(rank, env, stdin_from_null);
        if (status != 0)
            return status;
    }
    return QUILL_SUCCESS;
}

int odls_signal_local_procs(const quill_proc_selector_t *procs, int32_t signal)
{
    for (const Copy &copy : local.copies)
        if (copy.running && selected(copy, procs))
            signal_copy(copy, signal);
    return QUILL_SUCCESS;
}

int odls_kill_local_procs(const quill_proc_selector_t *procs)
{
    bool signalled = false;
    for (Copy &copy : local.copies)
        if (copy.running && !copy.term_sent && selected(copy, procs)) {
            signal_copy(copy, SIGTERM);
            copy.term_sent = true;
            signalled = true;
        }
    if (signalled && local.grace_timer && !evtimer_pending(local.grace_timer, nullptr)) {
        double whole = 0;
        double fraction = std::modf(grace_seconds(), &whole);
        timeval grace{static_cast<time_t>(whole), static_cast<suseconds_t>(fraction * 1e6)};
        evtimer_add(local.grace_timer, &grace);
    }
    return QUILL_SUCCESS;
}

// Reaps the copies that have ended, and completes the job with the last.
void odls_reap()
{
    bool any_ended = false;
    for (Copy &copy : local.copies) {
        if (!copy.running)
            continue;
        int wait_status;
        pid_t got;
        do
            got = waitpid(copy.pid, &wait_status, WNOHANG);
        while (got < 0 && errno == EINTR);
        if (got == 0 || (got < 0 && errno != ECHILD))
            continue;
        finish_copy(copy);
        any_ended = true;
        if (got < 0) {
            // Reaped behind our back: the status is lost, so it cannot count as success.
            report_error("lost the exit status of rank %d (pid %d)", copy.rank,
                         static_cast<int>(copy.pid));
            on_copy_ended(copy.rank, 1);
        } else {
            on_copy_ended(copy.rank, status_from_wait(wait_status));
        }
    }
    if (any_ended && odls_running() == 0) {
        if (local.grace_timer)
            evtimer_del(local.grace_timer);
        on_all_copies_ended();
    }
}

} // namespace

void odls_setup()
{
    local = {};
    // The ends of the copies are only seen through SIGCHLD; a mask inherited
    // from whoever started us must not hold it back, or the job never ends.
    sigset_t child_signal;
    sigemptyset(&child_signal);
    sigaddset(&child_signal, SIGCHLD);
    sigprocmask(SIG_UNBLOCK, &child_signal, nullptr);
    local.sigchld = evsignal_new(quill_event_base, SIGCHLD, on_sigchld, nullptr);
    evsignal_add(local.sigchld, nullptr);
    local.grace_timer = evtimer_new(quill_event_base, on_grace_expired, nullptr);
}

void odls_teardown()
{
    odls_end_all_now();
    local.copies.clear();
    if (local.sigchld)
        event_free(local.sigchld);
    if (local.grace_timer)
        event_free(local.grace_timer);
    local = {};
}

void odls_set_request(const LaunchRequest &request)
{
    local.copies.clear();
    local.request = request;
}

int odls_running()
{
    int running = 0;
    for (const Copy &copy : local.copies)
        running += copy.running;
    return running;
}

void odls_end_all_now()
{
    if (odls_running() == 0)
        return;
    for (Copy &copy : local.copies)
        if (copy.running && !copy.term_sent) {
            signal_copy(copy, SIGTERM);
            copy.term_sent = true;
        }
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration<double>(grace_seconds());
    bool killed = false;
    for (;;) {
        for (Copy &copy : local.copies) {
            if (!copy.running)
                continue;
            int wait_status;
            pid_t got = waitpid(copy.pid, &wait_status, killed ? 0 : WNOHANG);
            if (got == copy.pid || (got < 0 && errno == ECHILD))
                finish_copy(copy);
        }
        if (odls_running() == 0)
            return;
        if (!killed && std::chrono::steady_clock::now() >= deadline) {
            for (Copy &copy : local.copies)
                if (copy.running)
                    signal_copy(copy, SIGKILL);
            killed = true;
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace quill

quill_odls_module_t quill_odls = {
    quill::odls_launch_local_procs,
    quill::odls_signal_local_procs,
    quill::odls_kill_local_procs,
};
