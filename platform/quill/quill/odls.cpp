// Local copies of the job: starting them, watching them end and ending them.
#include "internal.h"
#include "iof.h"
#include "proctree.h"

#include <event2/event.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <set>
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

// The job ends when its copies end, and what they left running is ended with
// it. Once the last copy has been reaped the job is swept: every process left
// in a copy's process group, and every process adopted by this process (it is
// a child subreaper, so the orphans of the copies' trees come here, also those
// that left the copy's group or session), gets SIGTERM, then SIGKILL after the
// grace period. The job completes when nothing of it is left; the output pipes
// of --tag-output stay open until then, so that nothing written before the end
// is lost.
struct LocalState {
    LaunchRequest request;
    std::vector<Copy> copies;
    std::vector<pid_t> foreign;      // children of this process from before the launch
    std::set<pid_t> adopted_termed;  // adopted leftovers that have had SIGTERM
    event *sigchld = nullptr;
    event *grace_timer = nullptr;
    event *sweep_timer = nullptr;    // polls the sweep: group members are not our children
    bool launched = false;
    bool sweeping = false;
    bool killing = false;            // the grace period is over: SIGKILL for everything
    int saved_subreaper = 0;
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
// what the copy started itself, also after the copy has gone.
void signal_copy(const Copy &copy, int signal)
{
    if (kill(-copy.pid, signal) != 0 && copy.running)
        kill(copy.pid, signal);
}

bool is_running_copy(pid_t pid)
{
    for (const Copy &copy : local.copies)
        if (copy.running && copy.pid == pid)
            return true;
    return false;
}

bool is_foreign(pid_t pid)
{
    return std::find(local.foreign.begin(), local.foreign.end(), pid) != local.foreign.end();
}

using proctree::group_exists;
using proctree::own_children;

// The processes the job's trees left to this process that still run; the
// ones that have ended are reaped here.
std::vector<pid_t> adopted_children()
{
    std::vector<pid_t> adopted;
    if (!local.launched)
        return adopted;
    for (pid_t pid : own_children()) {
        if (is_running_copy(pid) || is_foreign(pid))
            continue;
        if (!proctree::reap_if_ended(pid))
            adopted.push_back(pid);
        else
            local.adopted_termed.erase(pid);
    }
    return adopted;
}

// One that made itself a group leader takes its group along.
using proctree::signal_process_and_group;

// One pass over what is left of the job once its copies have ended, or are
// being ended: the copies' groups and the adopted processes. What has not had
// SIGTERM gets it now; with kill, everything gets SIGKILL. True when anything
// is left.
bool end_pass(bool kill)
{
    bool left = false;
    for (Copy &copy : local.copies) {
        if (!copy.running && !group_exists(copy.pid))
            continue;
        left = true;
        if (kill) {
            signal_copy(copy, SIGKILL);
        } else if (!copy.term_sent) {
            signal_copy(copy, SIGTERM);
            copy.term_sent = true;
        }
    }
    for (pid_t pid : adopted_children()) {
        left = true;
        if (kill) {
            signal_process_and_group(pid, SIGKILL);
        } else if (local.adopted_termed.insert(pid).second) {
            signal_process_and_group(pid, SIGTERM);
        }
    }
    return left;
}

void close_channels()
{
    for (Copy &copy : local.copies) {
        if (copy.out)
            copy.out->drain_and_close();
        if (copy.err)
            copy.err->drain_and_close();
    }
}

timeval seconds_to_timeval(double seconds)
{
    double whole = 0;
    double fraction = std::modf(seconds, &whole);
    return {static_cast<time_t>(whole), static_cast<suseconds_t>(fraction * 1e6)};
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void become_copy(pid_t launcher, int rank, bool stdin_from_null, int out_fd,
                              int err_fd, int report_fd, char **argv, char **envp)
{
    // A launcher killed outright takes its copies with it.
    proctree::prepare_child(launcher, SIGKILL, rank != 0 || stdin_from_null);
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

// Marks a copy as ended. Its output channels stay open: what it left running
// may still write until the job ends.
void finish_copy(Copy &copy)
{
    copy.running = false;
}

void sweep_step();

void on_grace_expired(evutil_socket_t, short, void *)
{
    for (Copy &copy : local.copies)
        if (copy.term_sent && (copy.running || group_exists(copy.pid))) {
            debug_line("rank %d outlived the grace period; killing its group", copy.rank);
            signal_copy(copy, SIGKILL);
        }
    if (local.sweeping) {
        local.killing = true;
        sweep_step();
    }
}

void finish_sweep()
{
    local.sweeping = false;
    if (local.sweep_timer)
        evtimer_del(local.sweep_timer);
    if (local.grace_timer)
        evtimer_del(local.grace_timer);
    close_channels();
    on_all_copies_ended();
}

void sweep_step()
{
    if (!local.sweeping)
        return;
    if (!end_pass(local.killing)) {
        finish_sweep();
        return;
    }
    static const timeval poll_interval{0, 10000};
    evtimer_add(local.sweep_timer, &poll_interval);
}

void on_sweep_timer(evutil_socket_t, short, void *)
{
    sweep_step();
}

// Every copy has been reaped: ends what they left running, then completes.
void begin_sweep()
{
    local.sweeping = true;
    if (!end_pass(local.killing)) {
        finish_sweep();
        return;
    }
    debug_line("the copies have ended; ending what they left running");
    if (!local.killing) {
        timeval grace = seconds_to_timeval(grace_seconds());
        evtimer_add(local.grace_timer, &grace);
    }
    sweep_step();
}

void odls_reap();

void on_sigchld(evutil_socket_t, short, void *)
{
    odls_reap();
}

int odls_launch_local_procs(quill_job_t *job)
{
    if (uses_slurm())
        return slurm_launch(job);
    if (!job || job != local.request.job || !local.request.app_argv || !local.copies.empty())
        return QUILL_ERR_BAD_PARAM;
    std::vector<std::string> env = base_environment();
    env.emplace_back(); // the rank, filled in per copy
    bool stdin_from_null = isatty(STDIN_FILENO);
    local.foreign = own_children();
    local.launched = true;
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
    if (uses_slurm())
        return slurm_signal(procs, signal);
    for (const Copy &copy : local.copies)
        if (copy.running && selected(copy, procs))
            signal_copy(copy, signal);
    return QUILL_SUCCESS;
}

int odls_kill_local_procs(const quill_proc_selector_t *procs)
{
    if (uses_slurm())
        return slurm_kill(procs);
    bool signalled = false;
    for (Copy &copy : local.copies)
        if (copy.running && !copy.term_sent && selected(copy, procs)) {
            signal_copy(copy, SIGTERM);
            copy.term_sent = true;
            signalled = true;
        }
    if (signalled && local.grace_timer && !evtimer_pending(local.grace_timer, nullptr)) {
        timeval grace = seconds_to_timeval(grace_seconds());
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
            on_copy_ended(copy.rank, proctree::status_from_wait(wait_status));
        }
    }
    if (any_ended && odls_running() == 0 && !local.sweeping)
        begin_sweep();
    else if (local.sweeping)
        sweep_step();
    else
        adopted_children(); // reaps the orphans of the copies' trees that ended
}

} // namespace

void odls_setup()
{
    local = {};
    // What the copies start and leave behind comes here when its parent ends,
    // so that it can be ended with the job.
    local.saved_subreaper = proctree::become_subreaper();
    // The ends of the copies are only seen through SIGCHLD; a mask inherited
    // from whoever started us must not hold it back, or the job never ends.
    sigset_t child_signal;
    sigemptyset(&child_signal);
    sigaddset(&child_signal, SIGCHLD);
    sigprocmask(SIG_UNBLOCK, &child_signal, nullptr);
    local.sigchld = evsignal_new(quill_event_base, SIGCHLD, on_sigchld, nullptr);
    evsignal_add(local.sigchld, nullptr);
    local.grace_timer = evtimer_new(quill_event_base, on_grace_expired, nullptr);
    local.sweep_timer = evtimer_new(quill_event_base, on_sweep_timer, nullptr);
}

void odls_teardown()
{
    odls_end_all_now();
    local.copies.clear();
    for (event *ev : {local.sigchld, local.grace_timer, local.sweep_timer})
        if (ev)
            event_free(ev);
    proctree::restore_subreaper(local.saved_subreaper);
    local = {};
}

void odls_set_request(const LaunchRequest &request)
{
    if (uses_slurm())
        slurm_set_request(request);
    odls_end_all_now();
    local.copies.clear();
    local.foreign.clear();
    local.adopted_termed.clear();
    local.launched = false;
    local.sweeping = false;
    local.killing = false;
    for (event *ev : {local.grace_timer, local.sweep_timer})
        if (ev)
            evtimer_del(ev);
    local.request = request;
}

bool odls_busy()
{
    if (uses_slurm())
        return slurm_busy();
    return odls_running() > 0 || local.sweeping;
}

void odls_kill_now()
{
    if (uses_slurm())
        return slurm_kill_now();
    local.killing = true;
    for (Copy &copy : local.copies)
        if (copy.running || group_exists(copy.pid))
            signal_copy(copy, SIGKILL);
    if (local.sweeping)
        sweep_step();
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
    slurm_end_all_now();
    if (!local.launched)
        return;
    for (Copy &copy : local.copies)
        if (copy.running && !copy.term_sent) {
            signal_copy(copy, SIGTERM);
            copy.term_sent = true;
        }
    auto now = std::chrono::steady_clock::now;
    auto deadline = now() + std::chrono::duration<double>(grace_seconds());
    // After SIGKILL only a process stuck in the kernel can hold us up.
    constexpr auto kGiveUpAfterKill = std::chrono::seconds(10);
    bool killed = local.killing;
    if (killed)
        deadline = now();
    for (;;) {
        for (Copy &copy : local.copies) {
            if (!copy.running)
                continue;
            int wait_status;
            pid_t got = waitpid(copy.pid, &wait_status, WNOHANG);
            if (got == copy.pid || (got < 0 && errno == ECHILD))
                finish_copy(copy);
        }
        if (!end_pass(killed))
            break;
        if (!killed && now() >= deadline) {
            killed = true;
            continue;
        }
        if (killed && now() >= deadline + kGiveUpAfterKill) {
            report_error("processes of the job survive SIGKILL; giving up on them");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    close_channels();
    local.sweeping = false;
    local.launched = false;
}

} // namespace quill

quill_odls_module_t quill_odls = {
    quill::odls_launch_local_procs,
    quill::odls_signal_local_procs,
    quill::odls_kill_local_procs,
};
