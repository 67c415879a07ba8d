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
// its leftovers are gone, so that srun's --kill-on-bad-exit ends the step;
// a copy that ends well and leaves nothing running ends the task at once.
//
//   quill-task PROGRAM [ARGS...]
//
// One runs per copy, so its start-up is part of every launch. On x86-64 it
// is built without the C library (task/syscalls.h): the C library's start-up
// probes the processor's caches with CPUID, which costs more than everything
// else the task does where CPUID traps to a hypervisor. The code therefore
// uses system calls and fixed buffers only.
#include "../quill/wire.h"
#include "syscalls.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

using namespace quill::task_sys;
namespace wire = quill::wire;

constexpr int kHandledSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE};
constexpr size_t kMaxPids = 4096;

// ---- text -------------------------------------------------------------

// A line of text built in a fixed buffer; what does not fit is cut off.
struct Text {
    char data[1024] = {};
    size_t size = 0;
    Text &add(const char *text)
    {
        while (text && *text && size + 1 < sizeof data)
            data[size++] = *text++;
        data[size] = '\0';
        return *this;
    }
    Text &add(long number)
    {
        char digits[24];
        int n = 0;
        unsigned long value = number < 0 ? 0UL - static_cast<unsigned long>(number)
                                         : static_cast<unsigned long>(number);
        do
            digits[n++] = static_cast<char>('0' + value % 10);
        while ((value /= 10) != 0);
        if (number < 0)
            add("-");
        while (n > 0 && size + 1 < sizeof data)
            data[size++] = digits[--n];
        data[size] = '\0';
        return *this;
    }
    const char *c_str() const { return data; }
};

bool same(const char *a, const char *b)
{
    while (*a && *a == *b)
        ++a, ++b;
    return *a == *b;
}

// A whole decimal number, or false.
bool parse_long(const char *text, long &value)
{
    if (!text || !*text)
        return false;
    bool negative = *text == '-';
    if (negative || *text == '+')
        ++text;
    if (!*text)
        return false;
    long result = 0;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9' || result > (1L << 50))
            return false;
        result = result * 10 + (*text - '0');
    }
    value = negative ? -result : result;
    return true;
}

constinit char **environment = nullptr;

const char *env(const char *name)
{
    size_t length = string_length(name);
    for (char **entry = environment; entry && *entry; ++entry)
        if (starts_with(*entry, name, length) && (*entry)[length] == '=')
            return *entry + length + 1;
    return nullptr;
}

long env_number(const char *name, long fallback)
{
    const char *text = env(name);
    long value = 0;
    return text && *text && parse_long(text, value) ? value : fallback;
}

// QUILL_KILL_GRACE in milliseconds: seconds as "S", "S.F" or ".F", up to an
// hour; 3 seconds otherwise.
long grace_ms()
{
    const char *text = env("QUILL_KILL_GRACE");
    if (!text || !*text)
        return 3000;
    long whole = 0, fraction = 0, scale = 1000;
    const char *p = text;
    bool digits = false;
    for (; *p >= '0' && *p <= '9'; ++p, digits = true)
        if ((whole = whole * 10 + (*p - '0')) > 3600)
            return 3000;
    if (*p == '.')
        for (++p; *p >= '0' && *p <= '9'; ++p, digits = true)
            if (scale > 1)
                fraction += (*p - '0') * (scale /= 10);
    if (*p || !digits)
        return 3000;
    long ms = whole * 1000 + fraction;
    return ms > 3600 * 1000 ? 3000 : ms;
}

[[noreturn]] void fail(const Text &message)
{
    Text line;
    line.add("quill-task: ").add(message.c_str()).add("\n");
    write_all(STDERR_FILENO, line.data, line.size);
    exit_now(1);
}

// ---- the task -----------------------------------------------------------

struct Task {
    int sock = -1;
    bool connected = false;
    // Control frames from the library (signals and the end: a few bytes).
    char in[8192] = {};
    size_t in_size = 0;
    bool in_broken = false;
    pid_t pid = -1;            // the copy, leader of its own process group
    bool copy_running = false;
    int status = 0;
    int out_fd = -1, err_fd = -1;
    int signal_fd = -1;
    pid_t foreign[64] = {};       // children from before the copy (none, normally)
    size_t foreign_count = 0;
    pid_t termed[kMaxPids] = {};  // adopted leftovers that have had SIGTERM
    size_t termed_count = 0;
    bool ending = false;       // the job is over, or the library is gone
    bool killing = false;
    long kill_at_ms = 0;
    const char *made_session_dir = nullptr; // created here, so removed here
};

constinit Task task;
constinit Text rank_entry, size_entry;
char frame_buffer[wire::kHeader + 65536];

void send_frame(wire::Type type, const char *payload, size_t size)
{
    if (!task.connected)
        return;
    frame_buffer[0] = static_cast<char>(type);
    for (int i = 0; i < 4; ++i)
        frame_buffer[1 + i] = static_cast<char>((size >> (8 * (3 - i))) & 0xff);
    copy_bytes(frame_buffer + wire::kHeader, payload, size);
    if (!send_all(task.sock, frame_buffer, wire::kHeader + size))
        task.connected = false;
}

void send_frame(wire::Type type, const Text &payload = Text())
{
    send_frame(type, payload.data, payload.size);
}

// Passes on what the copy's pipes hold now; false at end of file.
bool forward(int &fd, wire::Type type)
{
    if (fd < 0)
        return false;
    static char chunk[65536];
    for (;;) {
        long n = sys_read(fd, chunk, sizeof chunk);
        if (n > 0) {
            send_frame(type, chunk, static_cast<size_t>(n));
            continue;
        }
        if (n == -EINTR)
            continue;
        if (n == -EAGAIN)
            return true;
        sys_close(fd);
        fd = -1;
        return false;
    }
}

bool contains(const pid_t *pids, size_t count, pid_t pid)
{
    for (size_t i = 0; i < count; ++i)
        if (pids[i] == pid)
            return true;
    return false;
}

void forget_termed(pid_t pid)
{
    for (size_t i = 0; i < task.termed_count; ++i)
        if (task.termed[i] == pid) {
            task.termed[i] = task.termed[--task.termed_count];
            return;
        }
}

bool reap_if_ended(pid_t pid)
{
    long got;
    int wait_status;
    do
        got = sys_wait4(pid, &wait_status, WNOHANG);
    while (got == -EINTR);
    return got != 0;
}

// Children of the task that the copy left behind (adopted as a subreaper),
// living ones only; ended ones are reaped on the way. Orphans reach the task
// when their parent ends, so after reaping one the list is read again.
size_t adopted_children(pid_t *adopted)
{
    static pid_t children[kMaxPids];
    for (;;) {
        size_t count = own_children(children, kMaxPids), found = 0;
        bool reaped = false;
        for (size_t i = 0; i < count; ++i) {
            pid_t pid = children[i];
            if ((task.copy_running && pid == task.pid) ||
                contains(task.foreign, task.foreign_count, pid))
                continue;
            if (!reap_if_ended(pid)) {
                adopted[found++] = pid;
            } else {
                forget_termed(pid);
                reaped = true;
            }
        }
        if (!reaped)
            return found;
    }
}

bool group_exists(pid_t pgid)
{
    return pgid > 0 && sys_kill(-pgid, 0) == 0;
}

void signal_process_and_group(pid_t pid, int signal)
{
    sys_kill(pid, signal);
    if (sys_getpgid(pid) == pid && pid != sys_getpgid(0))
        sys_kill(-pid, signal);
}

void signal_everything(int signal)
{
    if (task.copy_running || group_exists(task.pid))
        sys_kill(-task.pid, signal);
    if (task.copy_running)
        sys_kill(task.pid, signal);
    static pid_t adopted[kMaxPids];
    size_t count = adopted_children(adopted);
    for (size_t i = 0; i < count; ++i)
        signal_process_and_group(adopted[i], signal);
}

// One pass of the end: SIGTERM once to what is new, SIGKILL when the grace
// period is over. True when something is left.
bool end_pass()
{
    if (!task.killing && monotonic_ms() >= task.kill_at_ms)
        task.killing = true;
    bool left = false;
    if (task.copy_running || group_exists(task.pid)) {
        left = true;
        if (task.killing)
            sys_kill(-task.pid, SIGKILL);
    }
    static pid_t adopted[kMaxPids];
    size_t count = adopted_children(adopted);
    for (size_t i = 0; i < count; ++i) {
        pid_t pid = adopted[i];
        left = true;
        if (task.killing) {
            signal_process_and_group(pid, SIGKILL);
        } else if (!contains(task.termed, task.termed_count, pid) && task.termed_count < kMaxPids) {
            task.termed[task.termed_count++] = pid;
            signal_process_and_group(pid, SIGTERM);
        }
    }
    return left;
}

void begin_end()
{
    if (task.ending)
        return;
    task.ending = true;
    task.kill_at_ms = monotonic_ms() + grace_ms();
    if (task.copy_running || group_exists(task.pid))
        sys_kill(-task.pid, SIGTERM);
}

[[noreturn]] void finish(int status)
{
    forward(task.out_fd, wire::out);
    forward(task.err_fd, wire::err);
    if (task.sock >= 0)
        sys_close(task.sock);
    if (task.made_session_dir)
        remove_tree(task.made_session_dir);
    exit_now(status);
}

void handle_frame(wire::Type type, const char *payload, size_t size)
{
    switch (type) {
    case wire::signal: {
        char text[16] = {};
        long signal = 0;
        if (size >= sizeof text)
            break;
        copy_bytes(text, payload, size);
        if (!parse_long(text, signal) || signal <= 0 || signal >= 65)
            break;
        if (signal == SIGKILL) {
            task.killing = true;
            begin_end();
        }
        signal_everything(static_cast<int>(signal));
        break;
    }
    case wire::end: begin_end(); break;
    default: break;
    }
}

void read_control()
{
    long n;
    do
        n = sys_read(task.sock, task.in + task.in_size, sizeof task.in - task.in_size);
    while (n == -EINTR);
    if (n <= 0) {
        // The library is gone: nothing of the job may go on.
        task.connected = false;
        sys_close(task.sock);
        task.sock = -1;
        begin_end();
        return;
    }
    task.in_size += static_cast<size_t>(n);
    size_t start = 0;
    while (!task.in_broken && task.in_size - start >= wire::kHeader) {
        uint32_t size = 0;
        for (int i = 0; i < 4; ++i)
            size = (size << 8) | static_cast<unsigned char>(task.in[start + 1 + i]);
        if (size > sizeof task.in - wire::kHeader) {
            // Not the library's: what follows is ignored.
            task.in_broken = true;
            break;
        }
        if (task.in_size - start < wire::kHeader + size)
            break;
        handle_frame(static_cast<wire::Type>(task.in[start]), task.in + start + wire::kHeader, size);
        start += wire::kHeader + size;
    }
    if (task.in_broken) {
        task.in_size = 0;
        return;
    }
    move_bytes(task.in, task.in + start, task.in_size - start);
    task.in_size -= start;
}

void on_children()
{
    signalfd_siginfo info;
    while (sys_read(task.signal_fd, &info, sizeof info) > 0) {
    }
    if (task.copy_running) {
        int wait_status;
        long got = sys_wait4(task.pid, &wait_status, WNOHANG);
        if (got == task.pid) {
            task.copy_running = false;
            task.status = WIFEXITED(wait_status)     ? WEXITSTATUS(wait_status)
                          : WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status)
                                                     : 1;
            forward(task.out_fd, wire::out);
            forward(task.err_fd, wire::err);
            send_frame(wire::exit_status, Text().add(task.status));
            // A failed copy fails the task, and the step ends through
            // --kill-on-bad-exit; but first what the copy left running is
            // ended here, while it is still ours to find.
            if (task.status != 0) {
                begin_end();
            } else if (!group_exists(task.pid)) {
                // A copy that left nothing running has nothing to wait for
                // the end of the job for: the task is done.
                static pid_t adopted[kMaxPids];
                if (adopted_children(adopted) == 0)
                    finish(0);
            }
            return;
        }
    }
    static pid_t adopted[kMaxPids];
    adopted_children(adopted);
}

// The copy's side of the start: its own process group, the default
// dispositions and mask back, the output pipes, then the program. The reason
// of a failed exec goes back through report_fd.
[[noreturn]] void become_copy(char **argv, char **envp, int out_fd, int err_fd, int report_fd,
                              uint64_t saved_mask)
{
    sys_setpgid(0, 0);
    sys_prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (int signal : kHandledSignals)
        set_disposition(signal, SIG_DFL);
    set_disposition(SIGCHLD, SIG_DFL);
    change_blocked(SIG_SETMASK, saved_mask);
    if (out_fd >= 0)
        sys_dup2(out_fd, STDOUT_FILENO);
    if (err_fd >= 0)
        sys_dup2(err_fd, STDERR_FILENO);
    int error = exec_search(argv[0], argv, envp, env("PATH"));
    write_all(report_fd, &error, sizeof error);
    exit_now(127);
}

// The copy's environment: the task's, with QUILL_RANK and QUILL_SIZE set and
// the variables meant for the task left out.
char **copy_environment(long rank, long size)
{
    size_t count = 0;
    for (char **entry = environment; entry && *entry; ++entry)
        ++count;
    auto **envp = static_cast<char **>(allocate((count + 3) * sizeof(char *)));
    if (!envp)
        fail(Text().add("cannot start the copy: ").add(error_text(ENOMEM)));
    rank_entry.add("QUILL_RANK=").add(rank);
    size_entry.add("QUILL_SIZE=").add(size);
    size_t n = 0;
    for (char **entry = environment; entry && *entry; ++entry) {
        const char *text = *entry;
        if (starts_with(text, "QUILL_RANK=", 11) || starts_with(text, "QUILL_SIZE=", 11) ||
            starts_with(text, "QUILL_CONTACT=", 14) || starts_with(text, "QUILL_TAG_OUTPUT=", 17))
            continue;
        envp[n++] = *entry;
    }
    envp[n++] = rank_entry.data;
    envp[n++] = size_entry.data;
    envp[n] = nullptr;
    return envp;
}

} // namespace

int task_main(int argc, char **argv, char **envp)
{
    environment = envp;
    if (argc < 2)
        fail(Text().add("usage: quill-task PROGRAM [ARGS...] (started by libquill through srun)"));

    long rank = env_number("SLURM_PROCID", -1);
    long size = env_number("SLURM_NTASKS", env_number("SLURM_STEP_NUM_TASKS", -1));
    if (rank < 0 || size < 1 || rank >= size)
        fail(Text().add("SLURM_PROCID and SLURM_NTASKS do not name a task of a step"));
    const char *contact = env(wire::kContactVar);
    const char *colon = contact;
    while (colon && *colon && *colon != ':')
        ++colon;
    if (!colon || *colon != ':')
        fail(Text().add(wire::kContactVar).add(" is not set: quill-task is started by libquill"));
    Text port;
    for (const char *p = contact; p < colon && port.size + 1 < sizeof port.data; ++p)
        port.data[port.size++] = *p;
    const char *token = colon + 1;
    const char *host = env("SLURM_LAUNCH_NODE_IPADDR");
    if (!host || !*host)
        host = env("SLURM_SRUN_COMM_HOST");
    if (!host || !*host)
        host = "localhost";
    const char *tag = env(wire::kTagOutputVar);
    bool tagged = tag && same(tag, "1");
    char **child_env = copy_environment(rank, size);

    // On a node other than the launching one the session directory does not
    // exist yet: made here, and removed here when the task ends.
    if (const char *dir = env("QUILL_SESSION_DIR"); dir && *dir) {
        long made = sys_mkdir(dir, 0700);
        if (made == 0)
            task.made_session_dir = dir;
        else if (made != -EEXIST)
            fail(Text().add("cannot create the session directory ").add(dir).add(": ").add(
                error_text(static_cast<int>(-made))));
    }

    // The task outlives the copy's signals so that it can report; the copy
    // gets the default dispositions back.
    for (int signal : kHandledSignals)
        set_disposition(signal, SIG_IGN);
    const uint64_t child_signal = 1ULL << (SIGCHLD - 1);
    uint64_t saved_mask = change_blocked(SIG_BLOCK, child_signal);
    task.signal_fd = static_cast<int>(sys_signalfd(child_signal, SFD_NONBLOCK | SFD_CLOEXEC));
    sys_prctl(PR_SET_CHILD_SUBREAPER, 1);
    task.foreign_count = own_children(task.foreign, sizeof task.foreign / sizeof task.foreign[0]);

    long sock = connect_to(host, port.c_str());
    if (sock < 0)
        fail(Text().add("cannot reach the launcher at ").add(host).add(" port ").add(port.c_str())
                 .add(": ").add(error_text(static_cast<int>(-sock))));
    task.sock = static_cast<int>(sock);
    task.connected = true;

    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, report_pipe[2] = {-1, -1};
    long piped = tagged ? sys_pipe2(out_pipe, O_CLOEXEC) : 0;
    if (piped == 0 && tagged)
        piped = sys_pipe2(err_pipe, O_CLOEXEC);
    if (piped == 0)
        piped = sys_pipe2(report_pipe, O_CLOEXEC);
    if (piped != 0)
        fail(Text().add("cannot make pipes: ").add(error_text(static_cast<int>(-piped))));
    long pid = sys_fork();
    if (pid < 0)
        fail(Text().add("cannot start the copy: ").add(error_text(static_cast<int>(-pid))));
    if (pid == 0)
        become_copy(argv + 1, child_env, out_pipe[1], err_pipe[1], report_pipe[1], saved_mask);
    task.pid = static_cast<pid_t>(pid);
    sys_setpgid(task.pid, task.pid);
    task.copy_running = true;
    for (int fd : {out_pipe[1], err_pipe[1], report_pipe[1]})
        if (fd >= 0)
            sys_close(fd);
    int exec_error = 0;
    long got;
    do
        got = sys_read(report_pipe[0], &exec_error, sizeof exec_error);
    while (got == -EINTR);
    sys_close(report_pipe[0]);

    // The hello and the outcome of the start go out together.
    Text hello;
    hello.add(token).add(" ").add(rank);
    static char greeting[2 * wire::kHeader + sizeof hello.data + 32];
    size_t length = 0;
    auto put = [&length](wire::Type type, const Text &payload) {
        greeting[length] = static_cast<char>(type);
        for (int i = 0; i < 4; ++i)
            greeting[length + 1 + i] = static_cast<char>((payload.size >> (8 * (3 - i))) & 0xff);
        copy_bytes(greeting + length + wire::kHeader, payload.data, payload.size);
        length += wire::kHeader + payload.size;
    };
    put(wire::hello, hello);
    if (got == static_cast<long>(sizeof exec_error)) {
        int wait_status;
        sys_wait4(task.pid, &wait_status, 0);
        task.copy_running = false;
        put(wire::exec_failed, Text().add(exec_error));
        if (!send_all(task.sock, greeting, length))
            task.connected = false;
        finish(exec_error == ENOENT || exec_error == ENOTDIR ? 127 : 126);
    }
    put(wire::started, Text());
    if (!send_all(task.sock, greeting, length))
        task.connected = false;
    task.out_fd = out_pipe[0];
    task.err_fd = err_pipe[0];
    for (int fd : {task.out_fd, task.err_fd})
        if (fd >= 0)
            sys_fcntl(fd, F_SETFL, O_NONBLOCK);

    for (;;) {
        if (task.ending && !task.copy_running && !end_pass()) {
            // Nothing of the copy is left: its pipes end once drained.
            finish(task.status);
        }
        pollfd fds[4];
        int count = 0;
        fds[count++] = {task.signal_fd, POLLIN, 0};
        if (task.sock >= 0)
            fds[count++] = {task.sock, POLLIN, 0};
        if (task.out_fd >= 0)
            fds[count++] = {task.out_fd, POLLIN, 0};
        if (task.err_fd >= 0)
            fds[count++] = {task.err_fd, POLLIN, 0};
        // While ending, group members that are not our children are polled.
        long ready = sys_poll(fds, count, task.ending ? 10 : -1);
        if (ready < 0 && ready != -EINTR)
            fail(Text().add("poll: ").add(error_text(static_cast<int>(-ready))));
        for (int i = 0; i < count; ++i) {
            const pollfd &p = fds[i];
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
