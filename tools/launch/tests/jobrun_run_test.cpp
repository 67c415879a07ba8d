// jobrun with the real run-time stand-in: copies are real processes.
#include "process_harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>

using namespace quill_test;

namespace {

class JobrunRun : public NoStrayProcesses {
protected:
    void SetUp() override
    {
        NoStrayProcesses::SetUp();
        setenv("QUILL_KILL_GRACE", "0.2", 1); // keep the ends of jobs quick
    }

    static std::vector<std::string> jobrun(std::vector<std::string> args)
    {
        args.insert(args.begin(), JOBRUN_PATH);
        return args;
    }
};

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST_F(JobrunRun, ExitStatusFollowsTheCopies)
{
    ProcessResult ok = run(jobrun({"-n", "3", "true"}));
    EXPECT_EQ(ok.exit_code, 0);

    ProcessResult ranks = run(jobrun({"-n", "4", "sh", "-c", "exit $QUILL_RANK"}));
    EXPECT_GE(ranks.exit_code, 1);
    EXPECT_LE(ranks.exit_code, 3);

    ProcessResult killed = run(jobrun({"-n", "2", "sh", "-c", "[ $QUILL_RANK = 1 ] && kill -9 $$; exit 0"}));
    EXPECT_EQ(killed.exit_code, 128 + SIGKILL);
}

TEST_F(JobrunRun, EachCopyKnowsItsRankAndSize)
{
    ProcessResult r = run(jobrun({"-n", "5", "sh", "-c", "echo $QUILL_RANK/$QUILL_SIZE"}),
                          {"QUILL_RANK=99", "QUILL_SIZE=99"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines = lines_of(r.out);
    std::set<std::string> seen(lines.begin(), lines.end());
    EXPECT_EQ(seen, (std::set<std::string>{"0/5", "1/5", "2/5", "3/5", "4/5"}));
    EXPECT_EQ(lines.size(), 5u);
}

TEST_F(JobrunRun, SigchldBlockedByTheParentStillEndsTheJob)
{
    // jobrun inherits the signal mask of this process.
    sigset_t child_signal, saved;
    sigemptyset(&child_signal);
    sigaddset(&child_signal, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child_signal, &saved);
    ProcessResult r = run(jobrun({"-n", "2", "sh", "-c", "exit 3"}), {}, 5s);
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 3);
}

TEST_F(JobrunRun, ProgramThatCannotRunFailsTheLaunch)
{
    ProcessResult missing = run(jobrun({"-n", "3", "/nonexistent/program"}));
    EXPECT_EQ(missing.exit_code, 127);
    EXPECT_NE(missing.err.find("cannot run '/nonexistent/program': No such file or directory"),
              std::string::npos)
        << missing.err;

    ProcessResult not_executable = run(jobrun({"/dev/null"}));
    EXPECT_EQ(not_executable.exit_code, 126);
}

TEST_F(JobrunRun, FailingCopyEndsTheOthers)
{
    auto started = std::chrono::steady_clock::now();
    // The survivors ignore SIGTERM, and the shell's own child gets its group's
    // SIGKILL after the grace period.
    ProcessResult r = run(jobrun({"-n", "3", "sh", "-c",
                                  "if [ $QUILL_RANK = 1 ]; then sleep 0.2; exit 3; fi;"
                                  "trap '' TERM; sleep 30; true"}));
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(JobrunRun, TimeoutEndsTheJobWith124)
{
    auto started = std::chrono::steady_clock::now();
    ProcessResult r = run(jobrun({"--timeout", "0.3", "-n", "2", "sh", "-c", "sleep 30; true"}));
    EXPECT_EQ(r.exit_code, 124);
    EXPECT_NE(r.err.find("timed out"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

    ProcessResult in_time = run(jobrun({"--timeout", "20", "true"}));
    EXPECT_EQ(in_time.exit_code, 0);
}

TEST_F(JobrunRun, InterruptEndsCopiesFirst)
{
    for (int signal_number : {SIGINT, SIGTERM}) {
        Process job(jobrun({"-n", "3", "sh", "-c", "echo up; sleep 30; true"}));
        ASSERT_TRUE(job.wait_for_output(
            [](const std::string &out) { return lines_of(out).size() == 3; }, 5s));
        job.signal(signal_number);
        ProcessResult r = job.wait(5s);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 128 + signal_number);
        // Anything of the job still alive now has been handed to this test.
        EXPECT_EQ(collect_strays(200ms), std::vector<std::string>{});
    }
}

TEST_F(JobrunRun, TaggedOutputKeepsLinesWhole)
{
    // Long lines from four copies on both streams at once, and a last line
    // without its newline.
    const std::string script =
        "line=$(printf \"%02000d\" $QUILL_RANK); i=0;"
        "while [ $i -lt 150 ]; do echo \"$line\"; echo \"e$line\" >&2; i=$((i+1)); done;"
        "printf 'tail'";
    ProcessResult r = run(jobrun({"--tag-output", "-n", "4", "sh", "-c", script}));
    ASSERT_EQ(r.exit_code, 0) << r.err;

    struct Stream {
        std::string text, marker;
        int lines_per_rank;
    };
    for (const Stream &stream : {Stream{r.out, "", 151}, Stream{r.err, "e", 150}}) {
        const auto &[text, marker, lines_per_rank] = stream;
        std::map<int, int> per_rank;
        for (const std::string &line : lines_of(text)) {
            // "[R] " and then "tail" or the marker, 1999 zeros and R again.
            ASSERT_TRUE(line.size() > 4 && line[0] == '[' && line[2] == ']' && line[3] == ' ' &&
                        line[1] >= '0' && line[1] <= '3')
                << line.substr(0, 80);
            int rank = line[1] - '0';
            std::string body = line.substr(4);
            if (body != "tail") {
                ASSERT_EQ(body, marker + std::string(1999, '0') + line[1])
                    << "line cut, mixed or tagged with another rank: " << line.substr(0, 80);
            }
            ++per_rank[rank];
        }
        for (int rank = 0; rank < 4; ++rank)
            EXPECT_EQ(per_rank[rank], lines_per_rank) << "rank " << rank;
    }
}

TEST_F(JobrunRun, SessionDirectoryLivesAsLongAsTheJob)
{
    ProcessResult r = run(jobrun({"sh", "-c", "mkdir \"$QUILL_SESSION_DIR/sub\" && "
                                              "touch \"$QUILL_SESSION_DIR/sub/f\" && echo \"$QUILL_SESSION_DIR\""}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string dir = r.out.substr(0, r.out.find('\n'));
    ASSERT_FALSE(dir.empty());
    struct stat st;
    EXPECT_NE(stat(dir.c_str(), &st), 0) << dir << " was left behind";
}

TEST_F(JobrunRun, UsageErrorsExitOneWithAMessage)
{
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "no program to run"},
        {{"-n", "0", "true"}, "invalid number of copies '0'"},
        {{"--np", "4097", "true"}, "invalid number of copies '4097'"},
        {{"-n", "2x", "true"}, "invalid number of copies '2x'"},
        {{"--timeout", "-1", "true"}, "invalid timeout '-1'"},
        {{"--timeout", "nan", "true"}, "invalid timeout 'nan'"},
        {{"--bogus", "true"}, "unknown option '--bogus'"},
        {{"-n"}, "option '-n' needs an argument"},
        {{"--halt", "true"}, "--halt takes no program"},
    };
    for (const auto &[args, message] : cases) {
        ProcessResult r = run(jobrun(args));
        EXPECT_EQ(r.exit_code, 1) << message;
        EXPECT_NE(r.err.find("jobrun: " + message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Usage: jobrun"), std::string::npos);
        EXPECT_EQ(r.out, "");
    }
    // Options after the program belong to the program.
    ProcessResult r = run(jobrun({"-n", "1", "--", "sh", "-c", "echo \"$0 $1\"", "-n", "--bogus"}));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "-n --bogus\n");
}

TEST_F(JobrunRun, HaltAndDebug)
{
    ProcessResult halt = run(jobrun({"--halt", "--debug"}));
    EXPECT_EQ(halt.exit_code, 0);
    EXPECT_NE(halt.err.find("halt requested"), std::string::npos);
    EXPECT_NE(halt.err.find("exiting with status 0\n"), std::string::npos);

    ProcessResult job = run(jobrun({"--debug", "-n", "2", "sh", "-c", "exit 4"}));
    EXPECT_EQ(job.exit_code, 4);
    size_t job_line = job.err.find("Job [");
    ASSERT_NE(job_line, std::string::npos) << job.err;
    EXPECT_EQ(job.err.substr(job.err.find(',', job_line), 17), ",1] has launched\n");
    EXPECT_NE(job.err.find("exiting with status 4\n"), std::string::npos);
}

} // namespace
