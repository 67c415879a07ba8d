/*
 * Runs test programs as children with captured output and finds processes that outlive them.
 * Process forks and execs a program with an edited copy of the environment, stdin on /dev/null and
 * stdout and stderr on pipes; pump drains both pipes into result_, and wait alternates reaping
 * with pumping until the program is reaped and both pipes are closed, killing it at the deadline.
 * become_subreaper makes orphaned descendants of started programs children of the test process,
 * which lets collect_strays find them in /proc, report them and kill them.
 */
#include "process_harness.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace quill_test {
namespace {

// A change "NAME=value" replaces any entry of that name; a bare "NAME" only removes it.
std::vector<std::string> changed_environment(const std::vector<std::string> &changes)
{
    std::vector<std::string> env;
    for (char **entry = environ; *entry; ++entry)
        env.emplace_back(*entry);
    for (const std::string &change : changes) {
        std::string name = change.substr(0, change.find('='));
        // Matching "NAME=" as a prefix keeps PATH from also removing PATHX.
        std::erase_if(env, [&](const std::string &entry) { return entry.rfind(name + "=", 0) == 0; });
        if (change.find('=') != std::string::npos)
            env.push_back(change);
    }
    return env;
}

// The pointers borrow the strings' buffers, so the vector of strings must outlive their use.
std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> result;
    for (std::string &s : strings)
        result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

// A status that is neither an exit nor a signal leaves both fields as they were.
void record_wait_status(int status, ProcessResult &result)
{
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
}

// Live (not zombie) children of this process, from /proc.
std::vector<pid_t> live_children()
{
    std::vector<pid_t> children;
    DIR *proc = opendir("/proc");
    if (!proc)
        return children;
    while (dirent *entry = readdir(proc)) {
        char *end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        // Skips the non-numeric entries of /proc.
        if (*end || pid <= 0)
            continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // The command name in parentheses may itself hold spaces or ")", so the last ")" is taken;
        // the state and parent pid follow it after ") ".
        size_t close_paren = line.rfind(')');
        if (close_paren == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close_paren + 2));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        // Zombies are left out because reap_zombies collects them.
        if (ppid == getpid() && state != 'Z')
            children.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return children;
}

std::string describe(pid_t pid)
{
    return std::to_string(pid) + ": " + command_line(std::to_string(pid));
}

void reap_zombies()
{
    // Reaps every finished child without blocking, including orphans reparented to this subreaper.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

} // namespace

std::string command_line(const std::string &pid)
{
    // Plain reads: a stream would throw when the process ends between the
    // open and the read (the read then fails with ESRCH).
    std::string text;
    // An unreadable entry, such as that of a process already gone, gives an empty string.
    int fd = open(("/proc/" + pid + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(n));
    close(fd);
    // The arguments are separated by NUL bytes; spaces make the line printable.
    for (char &c : text)
        if (c == '\0')
            c = ' ';
    return text;
}

Process::Process(const std::vector<std::string> &argv, const std::vector<std::string> &env_changes)
{
    std::vector<std::string> args = argv;
    std::vector<std::string> env = changed_environment(env_changes);
    std::vector<char *> arg_pointers = pointers(args);
    std::vector<char *> env_pointers = pointers(env);
    int out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the program; the dup2 copies on 1 and 2 do
    // not have the flag and survive exec.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_ = fork();
    // Everything the child needs is built before fork, so the child only calls dup2 and exec.
    if (pid_ == 0) {
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        execvpe(arg_pointers[0], arg_pointers.data(), env_pointers.data());
        // Reached only if exec failed; 127 as a shell reports a command not found.
        _exit(127);
    }
    // Without closing the write ends here, reads would never see end of file.
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
}

Process::~Process()
{
    // A program still running is killed and reaped, so no test leaves it behind.
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0)
        close(out_fd_);
    if (err_fd_ >= 0)
        close(err_fd_);
}

// Returns false once both pipes are closed, true on a timeout or after reading.
bool Process::pump(std::chrono::milliseconds slice)
{
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (out_fd_ < 0 && err_fd_ < 0)
        return false;
    // poll ignores entries whose descriptor is negative, so a closed pipe is skipped.
    int ready = poll(fds, 2, static_cast<int>(slice.count()));
    if (ready <= 0)
        return true;
    int *fd_of[2] = {&out_fd_, &err_fd_};
    std::string *text_of[2] = {&result_.out, &result_.err};
    for (int i = 0; i < 2; ++i) {
        if (*fd_of[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char chunk[65536];
        ssize_t n = read(*fd_of[i], chunk, sizeof chunk);
        if (n > 0) {
            text_of[i]->append(chunk, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            close(*fd_of[i]);
            *fd_of[i] = -1;
        }
    }
    return out_fd_ >= 0 || err_fd_ >= 0;
}

// The predicate sees stdout only; at the deadline, or once both pipes are closed, its last answer
// is returned.
bool Process::wait_for_output(const std::function<bool(const std::string &)> &ready,
                              std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready(result_.out)) {
        if (std::chrono::steady_clock::now() >= deadline || !pump(20ms))
            return ready(result_.out);
    }
    return true;
}

void Process::signal(int signal_number)
{
    if (!reaped_)
        kill(pid_, signal_number);
}

ProcessResult Process::wait(std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::chrono::steady_clock::time_point exited_at{};
    // Runs until the program is reaped and both pipes are closed, or one of the breaks below.
    while (!reaped_ || out_fd_ >= 0 || err_fd_ >= 0) {
        auto now = std::chrono::steady_clock::now();
        if (!reaped_) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                exited_at = now;
                record_wait_status(status, result_);
            } else if (now >= deadline) {
                result_.timed_out = true;
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                reaped_ = true;
                exited_at = now;
                record_wait_status(status, result_);
            }
        } else if (now - exited_at > 300ms) {
            break; // something that outlived the program keeps a stream open
        }
        // Once reaped with both pipes closed there is nothing more to read.
        if (!pump(10ms) && reaped_)
            break;
    }
    return result_;
}

ProcessResult run(const std::vector<std::string> &argv, const std::vector<std::string> &env_changes,
                  std::chrono::milliseconds limit)
{
    Process process(argv, env_changes);
    return process.wait(limit);
}

void become_subreaper()
{
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

// Checks every 10 ms until no live children remain or settle has passed; a settle of 0 ms means a
// single check. Whatever is left is described, killed and reaped, and the descriptions are
// returned.
std::vector<std::string> collect_strays(std::chrono::milliseconds settle)
{
    auto deadline = std::chrono::steady_clock::now() + settle;
    std::vector<pid_t> left;
    for (;;) {
        reap_zombies();
        left = live_children();
        if (left.empty() || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(10ms);
    }
    std::vector<std::string> strays;
    for (pid_t pid : left) {
        strays.push_back(describe(pid));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return strays;
}

} // namespace quill_test
