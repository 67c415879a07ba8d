// The task helper quill-task driven directly: the test plays the library's
// side of the connection (listening, reading the frames, sending signals and
// the end) and the part of srun (the SLURM_* variables).
#include "process_harness.h"

#include "../quill/wire.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quill_test;
namespace wire = quill::wire;

namespace {

// Tests the task helper quill-task by running it as a child with SLURM_* and QUILL_CONTACT set,
// accepting its TCP connection and decoding what it sends into Frame values that are compared with
// expected sequences. start opens a loopback listener and launches the helper; accept_task takes
// its one connection, frames reads until the connection closes, a chosen type arrives or ten
// seconds pass, and send_frame plays the library's side with signal and end messages. The fixture
// holds one connection, one listener and one reader at a time, so tests that start a second helper
// close and reset them by hand first.
struct Frame {
    wire::Type type;
    std::string payload;
    // The defaulted comparison lets EXPECT_EQ compare whole vectors of frames.
    bool operator==(const Frame &) const = default;
};

// gtest uses this to print frames readably when a comparison fails.
void PrintTo(const Frame &frame, std::ostream *out)
{
    *out << "{" << static_cast<int>(frame.type) << ", \"" << frame.payload << "\"}";
}

class QuillTask : public NoStrayProcesses {
protected:
    void SetUp() override
    {
        NoStrayProcesses::SetUp();
        dir_ = ::testing::TempDir() + "quill-task-test-" + std::to_string(getpid());
        mkdir(dir_.c_str(), 0700);
    }
    void TearDown() override
    {
        if (conn_ >= 0)
            close(conn_);
        if (listen_fd_ >= 0)
            close(listen_fd_);
        NoStrayProcesses::TearDown();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    // Listens on the loopback address of the family; the port.
    int listen_on(int family)
    {
        // Close-on-exec keeps the listener out of the helper that start forks and execs.
        listen_fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address{};
        socklen_t length;
        if (family == AF_INET6) {
            auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
            v6->sin6_family = AF_INET6;
            v6->sin6_addr = in6addr_loopback;
            length = sizeof *v6;
        } else {
            auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
            v4->sin_family = AF_INET;
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *v4;
        }
        EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), length), 0);
        EXPECT_EQ(listen(listen_fd_, 4), 0);
        // The address was bound with port 0, so the kernel chose the port; getsockname reads it
        // back.
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&address), &length);
        return ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port
                                        : reinterpret_cast<sockaddr_in *>(&address)->sin_port);
    }

    std::unique_ptr<Process> start(const std::vector<std::string> &program,
                                   std::vector<std::string> env = {}, const std::string &host = "127.0.0.1",
                                   int family = AF_INET)
    {
        int port = listen_on(family);
        // The helper runs as rank 2 of 5, which shows up in the hello payload "tok3n 2" and in the
        // "2/5" output.
        env.push_back("SLURM_PROCID=2");
        env.push_back("SLURM_NTASKS=5");
        env.push_back("SLURM_LAUNCH_NODE_IPADDR=" + host);
        // The contact is port and token; the token comes back in the hello frame.
        env.push_back("QUILL_CONTACT=" + std::to_string(port) + ":tok3n");
        // One second of grace before SIGKILL for children that ignore SIGTERM.
        env.push_back("QUILL_KILL_GRACE=1");
        std::vector<std::string> argv = {QUILL_TASK_PATH};
        argv.insert(argv.end(), program.begin(), program.end());
        return std::make_unique<Process>(argv, env);
    }

    bool accept_task()
    {
        pollfd p{listen_fd_, POLLIN, 0};
        // False when the helper never connects within ten seconds.
        if (poll(&p, 1, 10000) != 1)
            return false;
        conn_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        return conn_ >= 0;
    }

    // Frames until the connection closes, until `until` arrives, or 10 s.
    std::vector<Frame> frames(wire::Type until = wire::Type(0))
    {
        std::vector<Frame> got;
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            wire::Type type;
            std::string payload;
            // A single read may carry several frames, so every complete frame already buffered is
            // taken before reading again.
            while (reader_.next(type, payload)) {
                got.push_back({type, payload});
                if (type == until)
                    return got;
            }
            pollfd p{conn_, POLLIN, 0};
            // Short polls let the ten-second deadline be checked between reads.
            if (poll(&p, 1, 100) != 1)
                continue;
            char chunk[4096];
            ssize_t n = read(conn_, chunk, sizeof chunk);
            // Zero means the helper closed the connection; an error ends the reading too.
            if (n <= 0)
                return got;
            reader_.append(chunk, static_cast<size_t>(n));
        }
        ADD_FAILURE() << "no end of the frames";
        return got;
    }

    void send_frame(wire::Type type, const std::string &payload = {})
    {
        ASSERT_TRUE(wire::send_all(conn_, wire::frame(type, payload)));
    }

    std::string dir_;
    int listen_fd_ = -1;
    int conn_ = -1;
    wire::Reader reader_;
};

// Token from QUILL_CONTACT, then the rank from SLURM_PROCID.
const Frame kHello{wire::hello, "tok3n 2"};
const Frame kStarted{wire::started, ""};

TEST_F(QuillTask, ReportsTheStartTheTaggedOutputAndTheStatus)
{
    // QUILL_RANK=9 is overridden by the rank from SLURM_PROCID, and QUILL_CONTACT and
    // QUILL_TAG_OUTPUT do not reach the program, so it prints "2/5 none none".
    auto task = start({"sh", "-c",
                       "echo \"$QUILL_RANK/$QUILL_SIZE ${QUILL_CONTACT-none} ${QUILL_TAG_OUTPUT-none}\"; exit 3"},
                      {"QUILL_TAG_OUTPUT=1", "QUILL_RANK=9"});
    ASSERT_TRUE(accept_task());
    std::vector<Frame> got = frames();
    // With QUILL_TAG_OUTPUT set, the program's output arrives as an out frame instead of on the
    // helper's stdout.
    EXPECT_EQ(got, (std::vector<Frame>{kHello, kStarted, {wire::out, "2/5 none none\n"}, {wire::exit_status, "3"}}));
    EXPECT_EQ(task->wait(10s).exit_code, 3);

    // A copy ended by a signal: 128 + the signal; the output without
    // --tag-output is the task's own.
    task = start({"sh", "-c", "echo plain; kill -KILL $$"});
    ASSERT_TRUE(accept_task());
    // SIGKILL is 9, so the status is 128 + 9 = 137, reported in the frame and as the helper's own
    // exit code.
    EXPECT_EQ(frames(), (std::vector<Frame>{kHello, kStarted, {wire::exit_status, "137"}}));
    ProcessResult killed = task->wait(10s);
    EXPECT_EQ(killed.exit_code, 137);
    EXPECT_EQ(killed.out, "plain\n");
}

TEST_F(QuillTask, ReachesTheLauncherByIpv4Ipv6OrLocalhost)
{
    // "localhost" is reached over IPv4 here; the three IPv6 spellings all mean ::1.
    for (auto [host, family] : {std::pair<std::string, int>{"localhost", AF_INET}, {"::1", AF_INET6},
                                {"0:0:0:0:0:0:0:1", AF_INET6}, {"0::1", AF_INET6}}) {
        auto task = start({"true"}, {}, host, family);
        ASSERT_TRUE(accept_task()) << host;
        EXPECT_EQ(frames(), (std::vector<Frame>{kHello, kStarted, {wire::exit_status, "0"}})) << host;
        EXPECT_EQ(task->wait(10s).exit_code, 0) << host;
        close(conn_);
        close(listen_fd_);
        conn_ = listen_fd_ = -1;
        reader_ = {};
    }
    // A host name other than localhost and malformed IPv4 or IPv6 addresses make the helper exit
    // with 1 before connecting.
    for (const char *bad : {"launch-node", "1.2.3", "1.2.3.256", "1:::2", "::1::", "12345::"}) {
        ProcessResult r = start({"true"}, {}, bad)->wait(10s);
        EXPECT_EQ(r.exit_code, 1) << bad;
        EXPECT_NE(r.err.find(std::string("quill-task: cannot reach the launcher at ") + bad), std::string::npos)
            << r.err;
        close(listen_fd_);
        listen_fd_ = -1;
    }
    // A change without "=" removes QUILL_CONTACT from the environment entirely.
    ProcessResult outside = run({QUILL_TASK_PATH, "true"}, {"SLURM_PROCID=0", "SLURM_NTASKS=1", "QUILL_CONTACT"});
    EXPECT_EQ(outside.exit_code, 1);
    EXPECT_EQ(outside.err, "quill-task: QUILL_CONTACT is not set: quill-task is started by libquill\n");
}

TEST_F(QuillTask, ProgramsAreFoundAsExecvpFindsThem)
{
    auto task = start({"/nonexistent/program"});
    ASSERT_TRUE(accept_task());
    // Exec failures send exec_failed with the errno and no started frame; a missing program exits
    // 127.
    EXPECT_EQ(frames(), (std::vector<Frame>{kHello, {wire::exec_failed, std::to_string(ENOENT)}}));
    EXPECT_EQ(task->wait(10s).exit_code, 127);

    std::string plain = dir_ + "/not-executable";
    std::ofstream(plain) << "true\n";
    task = start({plain});
    ASSERT_TRUE(accept_task());
    // A file without execute permission fails with EACCES and exits 126.
    EXPECT_EQ(frames(), (std::vector<Frame>{kHello, {wire::exec_failed, std::to_string(EACCES)}}));
    EXPECT_EQ(task->wait(10s).exit_code, 126);

    // Found on PATH after a directory without it; no "#!": the shell runs it.
    std::string script = dir_ + "/bin/quill-task-test-script";
    mkdir((dir_ + "/bin").c_str(), 0700);
    std::ofstream(script) << "echo \"script $1\"\nexit 4\n";
    chmod(script.c_str(), 0755);
    // The first PATH directory does not exist, so the search must go on to bin, where the script
    // without "#!" is run by the shell.
    task = start({"quill-task-test-script", "arg"},
                 {"PATH=" + dir_ + "/nothing-here:" + dir_ + "/bin:/usr/bin:/bin"});
    ASSERT_TRUE(accept_task());
    EXPECT_EQ(frames(), (std::vector<Frame>{kHello, kStarted, {wire::exit_status, "4"}}));
    ProcessResult r = task->wait(10s);
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_EQ(r.out, "script arg\n");
}

TEST_F(QuillTask, WhatTheCopyLeftRunningWaitsForTheEndOfTheJob)
{
    // Nothing left: the task ends with its copy, without waiting for the end.
    auto task = start({"true"});
    ASSERT_TRUE(accept_task());
    EXPECT_EQ(frames(), (std::vector<Frame>{kHello, kStarted, {wire::exit_status, "0"}}));
    EXPECT_EQ(task->wait(10s).exit_code, 0);
    close(conn_);
    close(listen_fd_);
    reader_ = {};

    // A background child and a child in a session of its own are left: they
    // run until the end, which ends them (SIGTERM; SIGKILL for the one that
    // ignores it, after the grace period).
    task = start({"sh", "-c", "sleep 30 & setsid sh -c 'trap \"\" TERM; sleep 30' & echo left"});
    ASSERT_TRUE(accept_task());
    // Stops at the status instead of waiting for the close: with leftovers running the helper
    // keeps the connection open.
    EXPECT_EQ(frames(wire::exit_status), (std::vector<Frame>{kHello, kStarted, {wire::exit_status, "0"}}));
    EXPECT_TRUE(task->wait_for_output([](const std::string &out) { return out == "left\n"; }, 5s));
    pollfd p{conn_, POLLIN, 0};
    // No data and no close within 300 ms shows the helper is still waiting for the end of the job.
    EXPECT_EQ(poll(&p, 1, 300), 0) << "the task ended before the end of the job";
    send_frame(wire::end);
    auto asked = std::chrono::steady_clock::now();
    ProcessResult r = task->wait(10s);
    EXPECT_EQ(r.exit_code, 0);
    // Under five seconds: the TERM-ignoring child is killed after the one-second grace, not left
    // to sleep its 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
}

TEST_F(QuillTask, SignalsReachTheCopyAndItsGroup)
{
    // The shell waits for its background sleep, so it runs until signalled.
    auto task = start({"sh", "-c", "sleep 30 & wait"});
    ASSERT_TRUE(accept_task());
    EXPECT_EQ(frames(wire::started), (std::vector<Frame>{kHello, kStarted}));
    // A non-numeric and an out-of-range signal bring no frame and leave the copy running; only the
    // SIGTERM ends it, giving 128 + 15 = 143.
    send_frame(wire::signal, "not a signal");
    send_frame(wire::signal, "99");
    send_frame(wire::signal, std::to_string(SIGTERM));
    EXPECT_EQ(frames(), (std::vector<Frame>{{wire::exit_status, "143"}}));
    EXPECT_EQ(task->wait(10s).exit_code, 143);
}

TEST_F(QuillTask, ASessionDirectoryItMadeIsRemovedWithItsContents)
{
    std::string made = dir_ + "/session";
    // A subdirectory, a file in it and a symbolic link to /etc, all inside a session directory
    // that did not exist before the helper ran.
    auto task = start({"sh", "-c", "mkdir \"$QUILL_SESSION_DIR/a\" && echo x >\"$QUILL_SESSION_DIR/a/f\" && "
                                   "ln -s /etc \"$QUILL_SESSION_DIR/link\""},
                      {"QUILL_SESSION_DIR=" + made});
    ASSERT_TRUE(accept_task());
    EXPECT_EQ(frames(), (std::vector<Frame>{kHello, kStarted, {wire::exit_status, "0"}}));
    EXPECT_EQ(task->wait(10s).exit_code, 0);
    struct stat st;
    EXPECT_NE(stat(made.c_str(), &st), 0) << made << " was left behind";
    // /etc is untouched: the link itself was removed, not followed.
    EXPECT_EQ(stat("/etc/passwd", &st), 0);

    // One that was there already (the launching node's) stays.
    close(conn_);
    close(listen_fd_);
    reader_ = {};
    // dir_ exists before the helper starts, so it must survive the run.
    task = start({"true"}, {"QUILL_SESSION_DIR=" + dir_});
    ASSERT_TRUE(accept_task());
    frames();
    EXPECT_EQ(task->wait(10s).exit_code, 0);
    EXPECT_EQ(stat(dir_.c_str(), &st), 0);
}

} // namespace
