// Running programs from tests: output capture, time limits, signals, and the
// check that a test leaves no process of its own behind.
#ifndef QUILL_TEST_PROCESS_HARNESS_H
#define QUILL_TEST_PROCESS_HARNESS_H

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quill_test {

using namespace std::chrono_literals;

struct ProcessResult {
    int exit_code = -1;   // when it exited
    int signal = 0;       // when a signal ended it
    bool timed_out = false;
    std::string out;
    std::string err;
};

// A started program with its standard output and error read into strings.
// Environment changes are "NAME=VALUE" to set and "NAME" to remove.
class Process {
public:
    Process(const std::vector<std::string> &argv, const std::vector<std::string> &env_changes = {});
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return pid_; }
    // Reads output until the standard output satisfies ready; false on time-out.
    bool wait_for_output(const std::function<bool(const std::string &)> &ready,
                         std::chrono::milliseconds limit);
    void signal(int signal_number);
    // Waits for the end; past the limit the program is killed and timed_out set.
    ProcessResult wait(std::chrono::milliseconds limit);

private:
    // Reads what is there, waiting at most slice; false when both streams are closed.
    bool pump(std::chrono::milliseconds slice);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    ProcessResult result_;
    bool reaped_ = false;
};

ProcessResult run(const std::vector<std::string> &argv, const std::vector<std::string> &env_changes = {},
                  std::chrono::milliseconds limit = 10s);

// The command line of a process, its arguments joined by blanks; empty once
// the process is gone (it may end while it is being read).
std::string command_line(const std::string &pid);

// Orphaned descendants of the test process are handed to it, so that they
// can be found after the test.
void become_subreaper();
// Waits up to settle for children of the test process to end; kills and
// reaps what is left and describes each of those.
std::vector<std::string> collect_strays(std::chrono::milliseconds settle = 500ms);

// Base of tests that start processes: fails a test that leaves any behind.
class NoStrayProcesses : public ::testing::Test {
protected:
    void SetUp() override { become_subreaper(); }
    void TearDown() override
    {
        std::vector<std::string> strays = collect_strays();
        EXPECT_TRUE(strays.empty()) << "processes left behind: " << ::testing::PrintToString(strays);
    }
};

} // namespace quill_test

#endif
