/*
 * Holds the Linux process helpers a launcher uses to start a copy and to end what the copy leaves
 * behind. become_subreaper makes orphans from trees below this process reparent to it, and
 * own_children then lists those children through /proc. prepare_child gives each copy its own
 * process group between fork and exec. signal_process_and_group and group_exists act on that
 * group. reap_if_ended and status_from_wait turn an ended child into a shell-style status.
 * restore_subreaper takes the value become_subreaper returned.
 */
#include "proctree.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quill::proctree {
namespace {

// Reads whitespace-separated numbers up to the first non-number or end of input; a stream that
// failed to open adds nothing.
void add_numbers(std::istream &in, std::vector<pid_t> &to)
{
    for (long pid; in >> pid;)
        to.push_back(static_cast<pid_t>(pid));
}

// Probes once per process whether the kernel offers the children file. The static caches the
// answer from the first call.
bool kernel_lists_children()
{
    static const bool lists =
        access(("/proc/self/task/" + std::to_string(getpid()) + "/children").c_str(), R_OK) == 0;
    return lists;
}

} // namespace

int become_subreaper()
{
    int previous = 0;
    // previous stays 0 when the query fails.
    prctl(PR_GET_CHILD_SUBREAPER, &previous);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    return previous;
}

void restore_subreaper(int previous)
{
    prctl(PR_SET_CHILD_SUBREAPER, previous);
}

std::vector<pid_t> own_children()
{
    std::vector<pid_t> children;
    // Fast path: each thread's children file lists the pids directly.
    if (kernel_lists_children()) {
        // Orphans adopted by a subreaper are listed under one of its threads.
        if (DIR *tasks = opendir("/proc/self/task")) {
            while (dirent *entry = readdir(tasks)) {
                if (entry->d_name[0] == '.')
                    continue;
                std::ifstream list(std::string("/proc/self/task/") + entry->d_name + "/children");
                add_numbers(list, children);
            }
            closedir(tasks);
        }
        return children;
    }
    // Fallback: scans every /proc/PID/stat and keeps the processes whose parent field is this
    // process.
    DIR *proc = opendir("/proc");
    if (!proc)
        return children;
    pid_t self = getpid();
    while (dirent *entry = readdir(proc)) {
        char *end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        // Skips entries whose name is not a whole positive number, such as "self".
        if (*end || pid <= 0)
            continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // The command name in parentheses may contain spaces or ')', so the last ')' ends it. A
        // space, the state letter and then the parent pid follow. "123 (a b) S 77 ..." gives state
        // 'S' and ppid 77.
        size_t close_paren = line.rfind(')');
        if (close_paren == std::string::npos || close_paren + 2 > line.size())
            continue;
        std::istringstream rest(line.substr(close_paren + 2));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == self)
            children.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return children;
}

bool group_exists(pid_t pgid)
{
    // Signal 0 only checks for existence. pgid must be positive so that -pgid names a group.
    return pgid > 0 && kill(-pgid, 0) == 0;
}

void signal_process_and_group(pid_t pid, int signal)
{
    kill(pid, signal);
    // Only a group leader has a group named by its own pid. Our own group is excluded so the
    // launcher does not signal itself.
    if (getpgid(pid) == pid && pid != getpgrp())
        kill(-pid, signal);
}

bool reap_if_ended(pid_t pid)
{
    int wait_status;
    pid_t got;
    do
        got = waitpid(pid, &wait_status, WNOHANG);
    while (got < 0 && errno == EINTR);
    // got is the pid once reaped, or -1 on any other error, and both count as ended; 0 means still
    // running.
    return got != 0;
}

int status_from_wait(int wait_status)
{
    if (WIFEXITED(wait_status))
        return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status))
        return 128 + WTERMSIG(wait_status);
    // Any other status maps to 1.
    return 1;
}

void prepare_child(pid_t launcher, int death_signal, bool stdin_from_null)
{
    // Puts the copy and its descendants in one group, so signal_process_and_group can reach all of
    // them at once.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, death_signal);
    // Checked after PR_SET_PDEATHSIG. If the launcher died earlier, the child has already been
    // reparented and would never get the death signal.
    if (getppid() != launcher)
        _exit(1);
    struct sigaction defaults = {};
    defaults.sa_handler = SIG_DFL;
    // Ignored dispositions survive exec, and the launcher ignores SIGPIPE. Resetting them lets the
    // program start with the defaults.
    for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP, SIGQUIT})
        sigaction(signal, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask also survives exec.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (stdin_from_null) {
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0 && null_fd != STDIN_FILENO) {
            dup2(null_fd, STDIN_FILENO);
            close(null_fd);
        }
    }
}

} // namespace quill::proctree
