// The Slurm launcher: the copies of the job run as the tasks of one job step
// started with srun. Each task is the helper quill-task, which starts the copy
// and reports back over a connection to this process (wire.h): the copy's
// start, its output with --tag-output, its exit status. So the statuses, the
// tagged lines and the ending of what the copies leave running are the same
// as with the local launcher; srun's own status only stands in for a task
// that could not report.
#include "internal.h"
#include "iof.h"
#include "proctree.h"
#include "wire.h"

#include <event2/event.h>

#include <algorithm>
#include <arpa/inet.h>
#include <poll.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Runs the job's copies as one srun step and follows each copy through a TCP connection from its
// helper task. slurm_launch checks the program, the allocation's CPUs and the helper. It then
// opens a listener and starts srun, whose environment carries the listener's port and a random
// token. A helper's first frame, a hello with that token and its rank, binds its connection to a
// Rank; later frames report the start, output and exit status, and once every rank has ended an
// end frame goes to all helpers. Ending is staged: SIGTERM through the helpers, SIGKILL after the
// grace period, then SIGTERM and finally SIGKILL to srun on the force timer. All of it lives in
// the one SlurmState, reset by slurm_setup and slurm_set_request.
extern char **environ;

namespace quill {
namespace {

// Per-rank state, indexed by rank. started and ended each count only once into the totals in
// SlurmState. out and err exist only when output is tagged.
struct Rank {
    int conn = -1;          // index into connections, -1 before its hello
    bool started = false;
    bool ended = false;
    // Set once SIGTERM has gone to this rank, so slurm_kill sends it at most once, and
    // kill_started knows which ranks to SIGKILL when not ending all.
    bool term_sent = false;
    std::unique_ptr<LineTagger> out;
    std::unique_ptr<LineTagger> err;
};

// One accepted connection from a helper. rank stays -1 until a valid hello. fd -1 marks a closed
// connection, while the object stays in the vector so the indices kept in Rank::conn remain valid.
struct Connection {
    int fd = -1;
    int rank = -1;
    event *ev = nullptr;
    // Buffers partial frames from one read to the next.
    wire::Reader reader;
};

struct SlurmState {
    LaunchRequest request;
    pid_t srun = -1;
    // True from a successful start until srun is reaped; force_srun signals srun only while it
    // holds.
    bool srun_running = false;
    int srun_status = 0;
    int listen_fd = -1;
    event *accept_ev = nullptr;
    event *sigchld = nullptr;
    event *grace_timer = nullptr;
    event *force_timer = nullptr;
    std::string token;
    std::vector<Rank> ranks;
    std::vector<std::unique_ptr<Connection>> connections;
    // started and ended count ranks; each reaches the rank count only when every rank has
    // reported.
    int started = 0;
    int ended = 0;
    bool launching = false;      // srun runs, not every copy has started yet
    bool end_sent = false;
    bool term_all = false;       // every copy is being ended, also those still starting
    // 0 until srun itself has been sent SIGTERM, then 1; in stage 1 the force timer's next firing
    // sends SIGKILL.
    int force_stage = 0;
    // True while no step runs; slurm_busy returns its negation.
    bool finished = true;
};

// The one launcher state; the event callbacks use it directly instead of their argument.
SlurmState slurm;

constexpr const char *kSrunVar = "QUILL_SRUN";         // srun to run (default: srun on PATH)
constexpr const char *kHelperVar = "QUILL_TASK_HELPER"; // quill-task to run

// Splits seconds into whole seconds and microseconds, e.g. 2.5 gives {2, 500000}; the microseconds
// are truncated, not rounded.
timeval to_timeval(double seconds)
{
    double whole = 0;
    double fraction = std::modf(seconds, &whole);
    return {static_cast<time_t>(whole), static_cast<suseconds_t>(fraction * 1e6)};
}

// quill-task beside the library: LIBDIR/quill/quill-task.
std::string helper_path()
{
    // A non-empty QUILL_TASK_HELPER wins over the path derived from the library.
    if (const char *path = std::getenv(kHelperVar); path && *path)
        return path;
    Dl_info info{};
    // dladdr on a function of this library gives the file it was loaded from, e.g.
    // /opt/lib/libquill.so yields /opt/lib/quill/quill-task; a file name without a slash gives the
    // current directory.
    if (dladdr(reinterpret_cast<void *>(&quill_submit_init), &info) && info.dli_fname) {
        std::string lib = info.dli_fname;
        size_t slash = lib.rfind('/');
        std::string dir = slash == std::string::npos ? "." : lib.substr(0, slash);
        return dir + "/quill/quill-task";
    }
    // The bare name is checked by access() in slurm_launch relative to the current directory, not
    // through PATH.
    return "quill-task";
}

// Finds PROGRAM as execvp would on this node: 0, or errno.
int find_program(const char *program)
{
    // stat's errno is returned unchanged (e.g. ENOENT); a directory or a file without execute
    // permission counts as EACCES.
    auto check = [](const std::string &path) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
            return errno;
        if (S_ISDIR(st.st_mode) || access(path.c_str(), X_OK) != 0)
            return EACCES;
        return 0;
    };
    // A name with a slash is checked as given and not searched in PATH, as with execvp.
    if (std::strchr(program, '/'))
        return check(program);
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/bin:/usr/bin";
    int result = ENOENT;
    size_t start = 0;
    for (;;) {
        size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos
                                                                        : colon - start);
        // An empty entry, from a leading, trailing or doubled colon, means the current directory.
        int found = check((dir.empty() ? std::string(".") : dir) + "/" + program);
        if (found == 0)
            return 0;
        // EACCES is remembered but the search goes on, so the result is 0 if a later directory has
        // the program, EACCES if one only had an unusable entry, else ENOENT.
        if (found == EACCES)
            result = EACCES;
        if (colon == std::string::npos)
            return result;
        start = colon + 1;
    }
}

// CPUs of the allocation from SLURM_JOB_CPUS_PER_NODE ("4(x2),2"), or -1.
long allocation_cpus()
{
    // For "4(x2),2": 4 times 2 gives 8, the comma is skipped, then 2 gives a total of 10.
    const char *text = std::getenv("SLURM_JOB_CPUS_PER_NODE");
    if (!text || !*text)
        return -1;
    long total = 0;
    const char *p = text;
    while (*p) {
        char *end = nullptr;
        long cpus = std::strtol(p, &end, 10);
        // A missing or negative count rejects the whole value instead of returning a partial sum.
        if (end == p || cpus < 0)
            return -1;
        long times = 1;
        p = end;
        // "(xN)" repeats the count over N nodes; N must be at least 1 and be closed by ')'.
        if (*p == '(') {
            if (p[1] != 'x')
                return -1;
            times = std::strtol(p + 2, &end, 10);
            if (end == p + 2 || *end != ')' || times < 1)
                return -1;
            p = end + 1;
        }
        total += cpus * times;
        // Entries are separated by single commas, and a trailing comma is accepted; any other
        // character after an entry rejects the value.
        if (*p == ',')
            ++p;
        else if (*p)
            return -1;
    }
    return total;
}

// 16 bytes as 32 lowercase hex characters; a hello is accepted only if it presents this token.
std::string random_token()
{
    unsigned char bytes[16];
    // If getrandom fails or fills fewer bytes, the bytes are mixed from the steady clock's count
    // and the pid instead.
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        for (size_t i = 0; i < sizeof bytes; ++i)
            bytes[i] = static_cast<unsigned char>((now >> (i % 8 * 8)) ^ (getpid() >> (i % 4)));
    }
    static const char hex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        // High nibble first, so byte 0xa7 becomes "a7".
        token += hex[b >> 4];
        token += hex[b & 15];
    }
    return token;
}

// A listening socket on every address of this node; the tasks reach it at the
// address Slurm gives them for the launching node.
int open_listener(int backlog, int &port)
{
    // A dual-stack IPv6 socket is tried first, with IPV6_V6ONLY off so IPv4 tasks can connect too;
    // if it cannot be created or bound, an IPv4 socket is used.
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        int off = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_addr = in6addr_any;
        // Port 0 lets the kernel pick a free port, which getsockname reads back below.
        if (bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
            if (fd >= 0)
                close(fd);
            return -1;
        }
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (listen(fd, backlog) != 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length) != 0) {
        close(fd);
        return -1;
    }
    // The port is taken from whichever family was bound and converted to host order.
    port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    return fd;
}

// Sends one frame to a rank's helper; it does nothing before the rank's hello or after its
// connection was closed.
void send_to(int rank, wire::Type type, std::string_view payload = {})
{
    Rank &r = slurm.ranks[static_cast<size_t>(rank)];
    if (r.conn < 0)
        return;
    Connection &c = *slurm.connections[static_cast<size_t>(r.conn)];
    if (c.fd >= 0)
        wire::send_all(c.fd, wire::frame(type, payload));
}

// Frees the event before closing the fd, so libevent stops watching the descriptor first. Repeated
// calls are harmless, and the Connection itself stays in the vector.
void close_connection(Connection &c)
{
    if (c.ev) {
        event_free(c.ev);
        c.ev = nullptr;
    }
    if (c.fd >= 0) {
        close(c.fd);
        c.fd = -1;
    }
}

void force_srun(int signal)
{
    if (slurm.srun_running)
        kill(slurm.srun, signal);
}

// Reports the launch at most once; whichever comes first wins: every rank started, an exec
// failure, or srun ending early.
void launch_reported(int status)
{
    if (!slurm.launching)
        return;
    slurm.launching = false;
    report_launch(status);
}

void maybe_end_job()
{
    // Every copy has ended: the helpers end what the copies left running.
    if (slurm.end_sent || slurm.ended < static_cast<int>(slurm.ranks.size()))
        return;
    // Set before sending, so a later rank_ended call (e.g. from srun_ended) cannot start a second
    // round of end frames.
    slurm.end_sent = true;
    for (size_t rank = 0; rank < slurm.ranks.size(); ++rank)
        send_to(static_cast<int>(rank), wire::end);
}

// Duplicate endings count only once, e.g. an exec_failed followed by an exit_status, or the
// lost-status path in srun_ended.
void rank_ended(int rank, int status)
{
    Rank &r = slurm.ranks[static_cast<size_t>(rank)];
    if (r.ended)
        return;
    r.ended = true;
    ++slurm.ended;
    on_copy_ended(rank, status);
    maybe_end_job();
}

// Handles one decoded frame: the first frame must be a valid hello, and later ones act on the rank
// it bound.
void handle_frame(Connection &c, wire::Type type, const std::string &payload)
{
    if (c.rank < 0) {
        // The first frame names the task; anything else is not one of ours.
        char token[64] = {};
        int rank = -1;
        // Accepted only as "TOKEN RANK" with this launch's token, a rank in range and not yet
        // claimed by another connection; e.g. a 4-copy job accepts "<token> 3" once. Anything else
        // closes the connection.
        if (type != wire::hello ||
            std::sscanf(payload.c_str(), "%63s %d", token, &rank) != 2 || slurm.token != token ||
            rank < 0 || rank >= static_cast<int>(slurm.ranks.size()) ||
            slurm.ranks[static_cast<size_t>(rank)].conn >= 0) {
            close_connection(c);
            return;
        }
        c.rank = rank;
        // The connection's index is found by pointer, because Rank stores an index into the
        // vector, not an address.
        for (size_t i = 0; i < slurm.connections.size(); ++i)
            if (slurm.connections[i].get() == &c)
                slurm.ranks[static_cast<size_t>(rank)].conn = static_cast<int>(i);
        if (slurm.term_all) { // a late one: the job is already being ended
            // term_sent stops slurm_kill from sending a second SIGTERM, and makes kill_started
            // include this rank when the grace period expires.
            slurm.ranks[static_cast<size_t>(rank)].term_sent = true;
            send_to(rank, wire::signal, std::to_string(SIGTERM));
        }
        return;
    }
    Rank &r = slurm.ranks[static_cast<size_t>(c.rank)];
    switch (type) {
    case wire::started:
        if (!r.started) {
            r.started = true;
            debug_line("rank %d started", c.rank);
            // The launch succeeds only when the last rank reports its start, e.g. the 4th of 4.
            if (++slurm.started == static_cast<int>(slurm.ranks.size()))
                launch_reported(QUILL_SUCCESS);
        }
        break;
    case wire::exec_failed: {
        int error = std::atoi(payload.c_str());
        report_error("cannot run '%s': %s", slurm.request.app_argv[0], std::strerror(error));
        // An exec failure fails the launch if it is not yet reported, and ends the rank with the
        // same status, so the job can still reach its end.
        launch_reported(exec_failure_status(error));
        rank_ended(c.rank, exec_failure_status(error));
        break;
    }
    case wire::out:
        // Without tag_output no LineTagger exists, and the output frame is dropped here.
        if (r.out)
            r.out->feed(payload.data(), payload.size());
        break;
    case wire::err:
        if (r.err)
            r.err->feed(payload.data(), payload.size());
        break;
    case wire::exit_status:
        // The payload is the exit status in decimal.
        rank_ended(c.rank, std::atoi(payload.c_str()));
        break;
    default: break;
    }
}

// Reads what the connection holds; false once it is closed.
bool read_connection(Connection &c)
{
    // Reads until EAGAIN. Each read may complete several frames, and all of them are handled
    // before the next read.
    char chunk[65536];
    for (;;) {
        if (c.fd < 0)
            return false;
        ssize_t n = read(c.fd, chunk, sizeof chunk);
        if (n > 0) {
            c.reader.append(chunk, static_cast<size_t>(n));
            wire::Type type;
            std::string payload;
            // c.fd is checked again because handle_frame may close the connection, e.g. on a bad
            // hello.
            while (c.fd >= 0 && c.reader.next(type, payload))
                handle_frame(c, type, payload);
            // A malformed stream closes the connection; its rank gets no further frames.
            if (c.reader.broken()) {
                close_connection(c);
                return false;
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Nothing more to read for now; the connection stays open for the next readable event.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        // EOF or a hard error closes the connection.
        close_connection(c);
        return false;
    }
}

void on_connection_readable(evutil_socket_t, short, void *arg)
{
    read_connection(*static_cast<Connection *>(arg));
}

// Accepts every pending connection in one callback, because the listener is non-blocking; EAGAIN
// or any other accept4 error ends the loop.
void on_accept(evutil_socket_t, short, void *)
{
    for (;;) {
        int fd = accept4(slurm.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        // The raw pointer given to the event stays valid after the move into the vector, since the
        // Connection lives on the heap.
        c->ev = event_new(quill_event_base, fd, EV_READ | EV_PERSIST, on_connection_readable, c.get());
        event_add(c->ev, nullptr);
        slurm.connections.push_back(std::move(c));
    }
}

// After srun has ended every helper is gone: what they sent is read to the end.
void drain_connections()
{
    // One 2-second budget covers all connections, which are polled in 100 ms steps; a connection
    // with nothing to read for 100 ms is closed and the next one is drained.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (auto &c : slurm.connections) {
        while (c->fd >= 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd p{c->fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                break;
            if (!read_connection(*c))
                break;
        }
        close_connection(*c);
    }
    // finish runs only after every connection is closed, so no more output can reach a tagger
    // after it.
    for (Rank &r : slurm.ranks) {
        if (r.out)
            r.out->finish();
        if (r.err)
            r.err->finish();
    }
}

// Releases the listener and all connections. The timers are only removed, not freed, because
// slurm_setup creates them once for every launch.
void close_everything()
{
    for (auto &c : slurm.connections)
        close_connection(*c);
    slurm.connections.clear();
    if (slurm.accept_ev) {
        event_free(slurm.accept_ev);
        slurm.accept_ev = nullptr;
    }
    if (slurm.listen_fd >= 0) {
        close(slurm.listen_fd);
        slurm.listen_fd = -1;
    }
    for (event *ev : {slurm.grace_timer, slurm.force_timer})
        if (ev)
            evtimer_del(ev);
}

// srun has ended: so has the step.
void srun_ended(int wait_status)
{
    slurm.srun_running = false;
    // The wait status is turned into a job status by proctree::status_from_wait.
    slurm.srun_status = proctree::status_from_wait(wait_status);
    debug_line("srun ended with status %d", slurm.srun_status);
    // Draining first lets started, exit_status and output frames still queued in the sockets count
    // before missing reports are judged.
    drain_connections();
    if (slurm.launching) {
        // srun exiting with 0 before every copy started still fails the launch, with status 1.
        if (slurm.srun_status == 0)
            report_error("srun ended before every copy had started");
        launch_reported(slurm.srun_status ? slurm.srun_status : 1);
    }
    // A rank that started but sent no exit status gets srun's status, or 1 when that is 0; a rank
    // that never started is left as it is.
    for (size_t rank = 0; rank < slurm.ranks.size(); ++rank)
        if (!slurm.ranks[rank].ended && slurm.ranks[rank].started) {
            report_error("lost the exit status of rank %zu", rank);
            rank_ended(static_cast<int>(rank), slurm.srun_status ? slurm.srun_status : 1);
        }
    close_everything();
    // finished is set before on_all_copies_ended runs, so slurm_busy already returns false inside
    // that callback.
    slurm.finished = true;
    on_all_copies_ended();
}

void on_sigchld(evutil_socket_t, short, void *)
{
    // Only srun is reaped, with WNOHANG and retries on EINTR; a SIGCHLD from another child leaves
    // that child to be reaped elsewhere.
    if (!slurm.srun_running)
        return;
    int wait_status;
    pid_t got;
    do
        got = waitpid(slurm.srun, &wait_status, WNOHANG);
    while (got < 0 && errno == EINTR);
    if (got == slurm.srun)
        srun_ended(wait_status);
}

// After SIGKILL through the helpers, srun itself is asked to end the step,
// and at last killed.
void on_force_timer(evutil_socket_t, short, void *)
{
    if (!slurm.srun_running)
        return;
    // Stage 0, the first firing after kill_started's SIGKILL round, sends srun SIGTERM and re-arms
    // the timer for 5 s; in stage 1 any firing sends SIGKILL.
    if (slurm.force_stage == 0) {
        debug_line("the step has not ended; cancelling it through srun");
        force_srun(SIGTERM);
        slurm.force_stage = 1;
        timeval later{5, 0};
        evtimer_add(slurm.force_timer, &later);
    } else {
        report_error("srun does not end; killing it");
        force_srun(SIGKILL);
    }
}

// SIGKILL goes to every connected rank when all is true; otherwise only to ranks that got SIGTERM
// and have not ended. The force timer is armed for 3 s unless it is already pending, e.g. from
// slurm_kill's 5 s cancel.
void kill_started(bool all)
{
    for (size_t rank = 0; rank < slurm.ranks.size(); ++rank) {
        Rank &r = slurm.ranks[rank];
        if (all || (r.term_sent && !r.ended))
            send_to(static_cast<int>(rank), wire::signal, std::to_string(SIGKILL));
    }
    if (slurm.force_timer && !evtimer_pending(slurm.force_timer, nullptr)) {
        timeval soon{3, 0};
        evtimer_add(slurm.force_timer, &soon);
    }
}

void on_grace_expired(evutil_socket_t, short, void *)
{
    debug_line("the grace period is over; killing what is left of the job");
    kill_started(slurm.term_all);
    if (slurm.launching && slurm.term_all) {
        // Some tasks never reported: the step goes as a whole.
        force_srun(SIGTERM);
        // Stage 1 makes the force timer armed by kill_started send srun SIGKILL when it fires.
        slurm.force_stage = 1;
    }
}

// srun's side of its start: a process group of its own, the default
// dispositions and no blocked signal, standard input from /dev/null when the
// launcher's is a terminal. The reason of a failed exec goes to report_fd.
[[noreturn]] void become_srun(pid_t launcher, char **argv, char **envp, bool stdin_from_null,
                              int report_fd)
{
    // A group of its own: the terminal's signals reach srun only through us.
    // srun cancels the step when it gets SIGTERM: also when we are killed.
    proctree::prepare_child(launcher, SIGTERM, stdin_from_null);
    // If exec fails, the errno goes down the close-on-exec pipe and _exit ends the child without
    // running the parent's exit handlers or flushing shared stdio.
    execvpe(argv[0], argv, envp);
    int error = errno;
    ssize_t ignored = write(report_fd, &error, sizeof error);
    (void)ignored;
    _exit(127);
}

// Starts srun; its pid, or -1 with errno. The launcher waits in vfork() until
// srun runs, so its pages are not copied for a child that only runs exec;
// every signal stays blocked meanwhile, so no handler of ours runs in the
// child.
__attribute__((noinline)) pid_t start_srun(char **argv, char **envp, bool stdin_from_null,
                                           int report_fd)
{
    // Every signal is blocked across vfork. The parent restores the old mask and keeps errno
    // across pthread_sigmask, so the caller sees the error from vfork.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    pid_t launcher = getpid();
#ifdef __SANITIZE_ADDRESS__
    // Under AddressSanitizer a plain fork is used instead of vfork.
    pid_t pid = fork();
#else
    pid_t pid = vfork();
#endif
    if (pid == 0)
        become_srun(launcher, argv, envp, stdin_from_null, report_fd);
    int error = errno;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    errno = error;
    return pid;
}

// Copies the environment without the per-copy QUILL_ variables, which would otherwise pass from
// this process into every task. It then adds the session directory, an empty contact entry and the
// tag-output flag.
std::vector<std::string> srun_environment()
{
    std::vector<std::string> env;
    for (char **entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        if (text.starts_with("QUILL_RANK=") || text.starts_with("QUILL_SIZE=") ||
            text.starts_with("QUILL_SESSION_DIR=") || text.starts_with("QUILL_CONTACT=") ||
            text.starts_with("QUILL_TAG_OUTPUT="))
            continue;
        env.emplace_back(text);
    }
    if (quill_process_info.session_dir)
        env.push_back(std::string("QUILL_SESSION_DIR=") + quill_process_info.session_dir);
    // Left empty here; slurm_launch finds this exact entry and appends "PORT:TOKEN".
    env.push_back(std::string(wire::kContactVar) + "=");
    env.push_back(std::string(wire::kTagOutputVar) + "=" + (slurm.request.tag_output ? "1" : "0"));
    // The helpers end leftovers with the same grace period.
    if (!std::getenv("QUILL_KILL_GRACE"))
        env.push_back("QUILL_KILL_GRACE=" + std::to_string(grace_seconds()));
    return env;
}

} // namespace

bool slurm_allocation_present()
{
    // SLURM_JOB_ID marks an allocation; a set SLURM_STEP_ID means this process already runs inside
    // a step.
    const char *job = std::getenv("SLURM_JOB_ID");
    const char *step = std::getenv("SLURM_STEP_ID");
    // Inside a task of a step the copies are this node's business.
    return job && *job && !(step && *step);
}

// Resets all state and creates the SIGCHLD event and both timers, which every launch reuses until
// slurm_teardown frees them.
void slurm_setup()
{
    // finished starts true through its default member initializer.
    slurm = {};
    slurm.sigchld = evsignal_new(quill_event_base, SIGCHLD, on_sigchld, nullptr);
    evsignal_add(slurm.sigchld, nullptr);
    slurm.grace_timer = evtimer_new(quill_event_base, on_grace_expired, nullptr);
    slurm.force_timer = evtimer_new(quill_event_base, on_force_timer, nullptr);
}

void slurm_teardown()
{
    // Any running step is ended synchronously before the events are freed.
    slurm_end_all_now();
    close_everything();
    for (event *ev : {slurm.sigchld, slurm.grace_timer, slurm.force_timer})
        if (ev)
            event_free(ev);
    slurm = {};
}

void slurm_set_request(const LaunchRequest &request)
{
    // A running step is ended first; clearing ranks afterwards lets slurm_launch accept the new
    // request, since it refuses when ranks is not empty.
    slurm_end_all_now();
    close_everything();
    slurm.ranks.clear();
    slurm.request = request;
    slurm.started = slurm.ended = 0;
    slurm.end_sent = false;
    slurm.term_all = false;
    slurm.force_stage = 0;
    slurm.finished = true;
}

int slurm_launch(quill_job_t *job)
{
    // A second launch without slurm_set_request fails here, because the first one filled ranks.
    if (!job || job != slurm.request.job || !slurm.request.app_argv || !slurm.ranks.empty())
        return QUILL_ERR_BAD_PARAM;
    const char *program = slurm.request.app_argv[0];

    // Before anything is queued: the program must exist here, and the job
    // must fit the allocation it runs in.
    if (int error = find_program(program); error != 0) {
        report_error("cannot run '%s': %s", program, std::strerror(error));
        return exec_failure_status(error);
    }
    long cpus = slurm_allocation_present() ? allocation_cpus() : -1;
    // Checked only inside an allocation with a parsable CPU count; e.g. 12 copies against
    // "4(x2),2", which is 10 CPUs, fail unless oversubscribe is set.
    if (cpus > 0 && job->num_procs > cpus && !quill_cmd_options.oversubscribe) {
        report_error("%d copies do not fit the %ld CPUs of Slurm job %s; use --oversubscribe to "
                     "start them anyway",
                     job->num_procs, cpus, std::getenv("SLURM_JOB_ID"));
        return 1;
    }
    std::string helper = helper_path();
    if (access(helper.c_str(), X_OK) != 0) {
        report_error("cannot run the task helper %s: %s", helper.c_str(), std::strerror(errno));
        return 1;
    }

    int port = 0;
    // The backlog is the copy count plus 16, capped at 4096; e.g. 100 copies give 116.
    slurm.listen_fd = open_listener(std::min(job->num_procs + 16, 4096), port);
    if (slurm.listen_fd < 0) {
        report_error("cannot open a port for the tasks: %s", std::strerror(errno));
        return 1;
    }
    slurm.accept_ev = event_new(quill_event_base, slurm.listen_fd, EV_READ | EV_PERSIST, on_accept,
                                nullptr);
    event_add(slurm.accept_ev, nullptr);
    slurm.token = random_token();
    slurm.ranks = std::vector<Rank>(static_cast<size_t>(job->num_procs));
    if (slurm.request.tag_output)
        for (size_t rank = 0; rank < slurm.ranks.size(); ++rank) {
            slurm.ranks[rank].out = std::make_unique<LineTagger>(static_cast<int>(rank), STDOUT_FILENO);
            slurm.ranks[rank].err = std::make_unique<LineTagger>(static_cast<int>(rank), STDERR_FILENO);
        }

    const char *srun_env = std::getenv(kSrunVar);
    std::string srun = srun_env && *srun_env ? srun_env : "srun";
    bool stdin_from_null = isatty(STDIN_FILENO);
    std::string base = program;
    // The job is named after the program's base name, e.g. "/usr/bin/app" gives "app".
    if (size_t slash = base.rfind('/'); slash != std::string::npos)
        base = base.substr(slash + 1);
    std::vector<std::string> args = {
        srun,
        "--ntasks=" + std::to_string(job->num_procs),
        "--kill-on-bad-exit=1",
        // Standard input goes to rank 0 only.
        stdin_from_null ? "--input=none" : "--input=0",
        "--job-name=" + base,
    };
    if (quill_cmd_options.oversubscribe)
        args.push_back("--overcommit");
    args.push_back("--");
    args.push_back(helper);
    for (char **arg = slurm.request.app_argv; *arg; ++arg)
        args.emplace_back(*arg);

    std::vector<std::string> env = srun_environment();
    // The contact entry becomes "PORT:TOKEN", which the helpers use to reach the listener and to
    // pass the hello check.
    for (std::string &entry : env)
        if (entry == std::string(wire::kContactVar) + "=")
            entry += std::to_string(port) + ":" + slurm.token;
    // argv and envp point into args and env, which must stay alive until start_srun returns.
    std::vector<char *> argv, envp;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (std::string &entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    if (quill_debug_flag) {
        std::string line;
        for (const std::string &arg : args)
            line += (line.empty() ? "" : " ") + arg;
        debug_line("starting the step: %s", line.c_str());
    }
    // Because the pipe is close-on-exec, a successful exec closes its write end and the read below
    // returns 0; a failed exec writes the errno first.
    int report_pipe[2];
    if (pipe2(report_pipe, O_CLOEXEC) != 0) {
        report_error("cannot start srun: %s", std::strerror(errno));
        return 1;
    }
    pid_t pid = start_srun(argv.data(), envp.data(), stdin_from_null, report_pipe[1]);
    int fork_error = errno;
    // The parent's write end must be closed, or the read below would never see EOF.
    close(report_pipe[1]);
    if (pid < 0) {
        close(report_pipe[0]);
        report_error("cannot start srun: %s", std::strerror(fork_error));
        return 1;
    }
    // Also set from the parent's side, so srun's group is in place when this function returns.
    setpgid(pid, pid);
    int exec_error = 0;
    ssize_t got;
    do
        got = read(report_pipe[0], &exec_error, sizeof exec_error);
    while (got < 0 && errno == EINTR);
    close(report_pipe[0]);
    // A full errno means the exec failed. The child, ended with status 127, is reaped here before
    // srun_running is set, so on_sigchld ignores it.
    if (got == static_cast<ssize_t>(sizeof exec_error)) {
        waitpid(pid, nullptr, 0);
        report_error("cannot run %s: %s (is Slurm's client installed?)", srun.c_str(),
                     std::strerror(exec_error));
        return 1;
    }
    slurm.srun = pid;
    slurm.srun_running = true;
    slurm.launching = true;
    slurm.finished = false;
    debug_line("srun started as pid %d for %d tasks", static_cast<int>(pid), job->num_procs);
    // The launch's outcome is reported later, through launch_reported.
    return QUILL_OPERATION_IN_PROGRESS;
}

// Forwards the signal to the selected ranks that have not ended, through their helpers. A rank
// without a connection is skipped silently, and a vpid past the last rank matches none.
int slurm_signal(const quill_proc_selector_t *procs, int32_t signal)
{
    for (size_t rank = 0; rank < slurm.ranks.size(); ++rank) {
        const Rank &r = slurm.ranks[rank];
        if (r.ended)
            continue;
        if (procs && procs->vpid != QUILL_VPID_WILDCARD && procs->vpid != rank)
            continue;
        send_to(static_cast<int>(rank), wire::signal, std::to_string(signal));
    }
    return QUILL_SUCCESS;
}

int slurm_kill(const quill_proc_selector_t *procs)
{
    if (!slurm.srun_running)
        return QUILL_SUCCESS;
    bool all = !procs || procs->vpid == QUILL_VPID_WILDCARD;
    bool any_connected = false;
    for (const Rank &r : slurm.ranks)
        any_connected = any_connected || r.conn >= 0;
    // term_all is set before the early return, so a helper that connects later still gets SIGTERM
    // right after its hello.
    if (all)
        slurm.term_all = true;
    if (slurm.launching && all && !any_connected) {
        // Nothing has started (srun may wait for resources): the step is
        // cancelled as a whole.
        debug_line("cancelling the step before any copy has started");
        force_srun(SIGTERM);
        slurm.force_stage = 1;
        timeval later{5, 0};
        evtimer_add(slurm.force_timer, &later);
        return QUILL_SUCCESS;
    }
    bool signalled = false;
    for (size_t rank = 0; rank < slurm.ranks.size(); ++rank) {
        Rank &r = slurm.ranks[rank];
        // term_sent keeps a repeated kill from signalling a rank again. The grace timer is armed
        // only when some SIGTERM was sent and the timer is not already pending.
        if (r.ended || r.term_sent || (!all && procs->vpid != rank))
            continue;
        send_to(static_cast<int>(rank), wire::signal, std::to_string(SIGTERM));
        r.term_sent = true;
        signalled = true;
    }
    if (signalled && !evtimer_pending(slurm.grace_timer, nullptr)) {
        timeval grace = to_timeval(grace_seconds());
        evtimer_add(slurm.grace_timer, &grace);
    }
    return QUILL_SUCCESS;
}

bool slurm_busy()
{
    return !slurm.finished;
}

// Skips the grace period: SIGKILL to every connected rank and SIGTERM to srun. The force timer,
// which kill_started armed for 3 s, is re-armed here for 5 s, and stage 1 makes its firing send
// SIGKILL.
void slurm_kill_now()
{
    if (!slurm.srun_running)
        return;
    kill_started(true);
    force_srun(SIGTERM);
    slurm.force_stage = 1;
    timeval later{5, 0};
    evtimer_add(slurm.force_timer, &later);
}

// Ends the step without returning to the event loop. It polls waitpid every 5 ms for the grace
// period, then sends SIGKILL through the helpers and SIGTERM to srun and waits 10 s more, then
// sends SIGKILL and waits without a limit.
void slurm_end_all_now()
{
    if (!slurm.srun_running)
        return;
    using Clock = std::chrono::steady_clock;
    for (size_t rank = 0; rank < slurm.ranks.size(); ++rank)
        send_to(static_cast<int>(rank), wire::signal, std::to_string(SIGTERM));
    auto wait_until = [](Clock::time_point deadline) {
        while (Clock::now() < deadline) {
            int wait_status;
            // srun is reaped here directly, so on_sigchld later finds srun_running false; neither
            // srun_ended nor on_all_copies_ended runs on this path.
            if (waitpid(slurm.srun, &wait_status, WNOHANG) == slurm.srun) {
                slurm.srun_running = false;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    };
    auto grace = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(grace_seconds()));
    if (!wait_until(Clock::now() + grace)) {
        kill_started(true);
        force_srun(SIGTERM);
        if (!wait_until(Clock::now() + std::chrono::seconds(10))) {
            force_srun(SIGKILL);
            waitpid(slurm.srun, nullptr, 0);
            slurm.srun_running = false;
        }
    }
    // Frames still queued are read and the taggers finished, as after a normal end.
    drain_connections();
    slurm.finished = true;
}

} // namespace quill
