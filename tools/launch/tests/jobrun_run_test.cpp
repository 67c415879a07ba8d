// jobrun with the real run-time stand-in: copies are real processes.
#include "process_harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <set>
#include <sstream>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace quill_test;

namespace {

class JobrunRun : public NoStrayProcesses {
protected:
    void SetUp() override
    {
        NoStrayProcesses::SetUp();
        // The grace period is the wait between ending the copies and the SIGKILL that follows, so
        // tests whose copies ignore SIGTERM finish in well under a second.
        setenv("QUILL_KILL_GRACE", "0.2", 1); // keep the ends of jobs quick
        // The launcher is chosen from these: the local one unless a case says.
        unsetenv("SLURM_JOB_ID");
        unsetenv("SLURM_STEP_ID");
    }

    static std::vector<std::string> jobrun(std::vector<std::string> args)
    {
        args.insert(args.begin(), JOBRUN_PATH);
        return args;
    }
};

// getline also returns a last line that has no newline, so output ending in "tail" still counts as
// a line.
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

    // Copy R exits with status R, so ranks 1 to 3 fail; the test only bounds the result because
    // which failing copy is reported first can vary.
    ProcessResult ranks = run(jobrun({"-n", "4", "sh", "-c", "exit $QUILL_RANK"}));
    EXPECT_GE(ranks.exit_code, 1);
    EXPECT_LE(ranks.exit_code, 3);

    // The copy killed by signal 9 is reported as 128 + 9 = 137, the shell's way of giving a death
    // by signal.
    ProcessResult killed = run(jobrun({"-n", "2", "sh", "-c", "[ $QUILL_RANK = 1 ] && kill -9 $$; exit 0"}));
    EXPECT_EQ(killed.exit_code, 128 + SIGKILL);
}

TEST_F(JobrunRun, EachCopyKnowsItsRankAndSize)
{
    // The values of 99 in jobrun's own environment must be replaced in each copy, so each copy
    // reports its own rank and the size 5.
    ProcessResult r = run(jobrun({"-n", "5", "sh", "-c", "echo $QUILL_RANK/$QUILL_SIZE"}),
                          {"QUILL_RANK=99", "QUILL_SIZE=99"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines = lines_of(r.out);
    std::set<std::string> seen(lines.begin(), lines.end());
    EXPECT_EQ(seen, (std::set<std::string>{"0/5", "1/5", "2/5", "3/5", "4/5"}));
    // The set alone would hide a duplicate line, so the count of 5 also proves that each rank
    // printed exactly once.
    EXPECT_EQ(lines.size(), 5u);
}

TEST_F(JobrunRun, SigchldBlockedByTheParentStillEndsTheJob)
{
    // jobrun inherits the signal mask of this process.
    sigset_t child_signal, saved;
    sigemptyset(&child_signal);
    sigaddset(&child_signal, SIGCHLD);
    // The old mask is saved and put back straight after the run, so the blocked SIGCHLD does not
    // leak into later tests of this process.
    sigprocmask(SIG_BLOCK, &child_signal, &saved);
    ProcessResult r = run(jobrun({"-n", "2", "sh", "-c", "exit 3"}), {}, 5s);
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 3);
}

TEST_F(JobrunRun, ProgramThatCannotRunFailsTheLaunch)
{
    ProcessResult missing = run(jobrun({"-n", "3", "/nonexistent/program"}));
    // The statuses follow the shell's convention: 127 for a program that is not found, 126 for one
    // that is found but cannot be run.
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
    // Rank 1 fails after 0.2s, and the other copies, which ignore SIGTERM, must be killed after
    // the 0.2s grace; the 5s bound is far below their 30s sleep.
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(JobrunRun, TimeoutEndsTheJobWith124)
{
    auto started = std::chrono::steady_clock::now();
    ProcessResult r = run(jobrun({"--timeout", "0.3", "-n", "2", "sh", "-c", "sleep 30; true"}));
    // A job stopped by --timeout exits with 124, and stderr says it timed out.
    EXPECT_EQ(r.exit_code, 124);
    EXPECT_NE(r.err.find("timed out"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

    // A limit the job stays within leaves the status as the job's own.
    ProcessResult in_time = run(jobrun({"--timeout", "20", "true"}));
    EXPECT_EQ(in_time.exit_code, 0);
}

TEST_F(JobrunRun, InterruptEndsCopiesFirst)
{
    for (int signal_number : {SIGINT, SIGTERM}) {
        Process job(jobrun({"-n", "3", "sh", "-c", "echo up; sleep 30; true"}));
        // Waiting for three "up" lines makes sure that every copy is running before the signal is
        // sent.
        ASSERT_TRUE(job.wait_for_output(
            [](const std::string &out) { return lines_of(out).size() == 3; }, 5s));
        job.signal(signal_number);
        ProcessResult r = job.wait(5s);
        EXPECT_FALSE(r.timed_out);
        // jobrun ends its copies, then reports the signal as 128 + its number, like a shell.
        EXPECT_EQ(r.exit_code, 128 + signal_number);
        // Anything of the job still alive now has been handed to this test.
        EXPECT_EQ(collect_strays(200ms), std::vector<std::string>{});
    }
}

// Issue 24: the kill after the grace period reaches every process of each
// copy's group, also when the copy itself has already gone.
TEST_F(JobrunRun, TimeoutEndsEveryProcessOfEachCopysGroup)
{
    auto started = std::chrono::steady_clock::now();
    // The outer shell of each copy only waits, and its inner shell ignores SIGTERM, so only a kill
    // sent to the whole group ends the inner shell and its sleep.
    ProcessResult r = run(jobrun({"-n", "2", "--timeout", "0.3", "sh", "-c",
                                  "sh -c \"trap '' TERM; sleep 30\" & wait"}));
    EXPECT_EQ(r.exit_code, 124) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(collect_strays(200ms), std::vector<std::string>{});
}

// Issue 24: SIGHUP and SIGQUIT are treated as SIGINT and SIGTERM are: the
// job is ended, the session directory removed, the status 128 + signal.
TEST_F(JobrunRun, HangupAndQuitEndTheJobLikeAnInterrupt)
{
    for (int signal_number : {SIGHUP, SIGQUIT}) {
        Process job(jobrun({"-n", "2", "sh", "-c",
                            "echo \"$QUILL_SESSION_DIR\"; trap '' TERM; sleep 30; true"}));
        ASSERT_TRUE(job.wait_for_output(
            [](const std::string &out) { return lines_of(out).size() == 2; }, 5s));
        job.signal(signal_number);
        ProcessResult r = job.wait(5s);
        EXPECT_FALSE(r.timed_out);
        // A non-zero signal would mean jobrun itself died from the signal instead of handling it
        // and exiting with a status.
        EXPECT_EQ(r.signal, 0) << "jobrun was killed by signal " << r.signal;
        EXPECT_EQ(r.exit_code, 128 + signal_number);
        EXPECT_EQ(collect_strays(200ms), std::vector<std::string>{});
        std::string dir = lines_of(r.out).at(0);
        struct stat st;
        EXPECT_NE(stat(dir.c_str(), &st), 0) << dir << " was left behind";
    }
}

// A hang-up that was ignored when jobrun started (nohup) stays ignored.
TEST_F(JobrunRun, HangupUnderNohupIsIgnored)
{
    // nohup starts jobrun with SIGHUP ignored; a single copy runs, since no -n is given.
    Process job({"nohup", JOBRUN_PATH, "sh", "-c", "echo up; sleep 0.5; echo done"});
    ASSERT_TRUE(job.wait_for_output(
        [](const std::string &out) { return lines_of(out).size() == 1; }, 5s));
    job.signal(SIGHUP);
    ProcessResult r = job.wait(5s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // "done" appears only if the copy outlives the hang-up and finishes its 0.5s sleep.
    EXPECT_EQ(r.out, "up\ndone\n");
}

// Issue 24: the job ends when its copies end, and what they started and left
// running is ended with it: in the copy's group, in a session of its own, or
// ignoring SIGTERM.
TEST_F(JobrunRun, WhatTheCopiesLeftRunningEndsWithTheJob)
{
    // Each copy prints "started" and exits while its background child sleeps 30s: in the copy's
    // group, in that group ignoring SIGTERM, in a new session, or in a new session ignoring
    // SIGTERM with two sleeps.
    const std::vector<std::string> scripts = {
        "sleep 30 & echo started",
        "sh -c \"trap '' TERM; sleep 30\" & echo started",
        "setsid sleep 30 & echo started",
        "setsid sh -c \"trap '' TERM; sleep 30 & sleep 30\" & echo started",
    };
    for (const std::string &script : scripts) {
        auto started = std::chrono::steady_clock::now();
        ProcessResult r = run(jobrun({"-n", "2", "sh", "-c", script}));
        EXPECT_FALSE(r.timed_out) << script;
        EXPECT_EQ(r.exit_code, 0) << script << "\n" << r.err;
        EXPECT_EQ(r.out, "started\nstarted\n") << script;
        // The job has to end when its copies exit, not when the 30s sleeps would end.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << script;
        EXPECT_EQ(collect_strays(200ms), std::vector<std::string>{}) << script;
    }
}

// Issue 24: with --tag-output, lines that a copy's background child writes
// after the copy has exited are passed on, tagged, until the job ends.
TEST_F(JobrunRun, TaggedOutputOfWhatACopyLeftRunning)
{
    // Rank 0 exits at once but its background child writes 0.3s later, while rank 1 keeps the job
    // running for 1.5s, so the late lines must still come through with rank 0's tag.
    ProcessResult r = run(jobrun({"--tag-output", "-n", "2", "sh", "-c",
                                  "if [ $QUILL_RANK = 0 ]; then"
                                  "  (sleep 0.3; echo late; echo late-err >&2) & echo early; exit 0;"
                                  "fi; sleep 1.5"}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "[0] early\n[0] late\n");
    EXPECT_EQ(r.err, "[0] late-err\n");

    // A leftover that keeps writing and ignores SIGTERM: every line it wrote
    // before the kill arrives whole and tagged.
    ProcessResult ticking = run(jobrun({"--tag-output", "sh", "-c",
                                        "(trap '' TERM; while :; do echo tick; sleep 0.02; done) &"
                                        "sleep 0.2"}));
    EXPECT_EQ(ticking.exit_code, 0) << ticking.err;
    std::vector<std::string> lines = lines_of(ticking.out);
    // Writing every 0.02s for the 0.2s run and the grace period gives roughly ten or more ticks;
    // five leaves room for a slow machine.
    EXPECT_GE(lines.size(), 5u) << ticking.out;
    for (const std::string &line : lines)
        EXPECT_EQ(line, "[0] tick");
    EXPECT_EQ(collect_strays(200ms), std::vector<std::string>{});
}

TEST_F(JobrunRun, HelpStatesWhenTheJobEnds)
{
    ProcessResult r = run(jobrun({"--help"}));
    EXPECT_NE(r.out.find("The job ends when all of its copies have ended"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("SIGHUP"), std::string::npos) << r.out;
}

TEST_F(JobrunRun, VersionOfTheSuiteRunsNothing)
{
    ProcessResult r = run(jobrun({"--version", "false"}));
    // The program "false" is never run, or the status would be 1.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, std::string("jobrun (korvan suite) ") + KORVAN_SUITE_VERSION + "\n");
    // --help also exits 0.
    EXPECT_EQ(run(jobrun({"--help"})).exit_code, 0);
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
    // stdout has 150 lines per rank plus the unterminated "tail", 151 in all; stderr has 150
    // lines, each marked with "e".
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
                // Comparing the body with the tag's digit catches lines that were cut, mixed
                // between copies, or tagged with the wrong rank.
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
    // The copy fills the session directory with a subdirectory and a file, so the check below
    // needs the whole non-empty tree to be removed.
    ProcessResult r = run(jobrun({"sh", "-c", "mkdir \"$QUILL_SESSION_DIR/sub\" && "
                                              "touch \"$QUILL_SESSION_DIR/sub/f\" && echo \"$QUILL_SESSION_DIR\""}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string dir = r.out.substr(0, r.out.find('\n'));
    ASSERT_FALSE(dir.empty());
    struct stat st;
    // The stat must fail after jobrun exits, showing the directory is gone.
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
        // Usage errors go only to stderr, as a message followed by the usage text.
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
    // From the comma, 17 characters are ",1] has launched\n", so the test fixes the second field
    // of the job id and the rest of the line but not the first field.
    EXPECT_EQ(job.err.substr(job.err.find(',', job_line), 17), ",1] has launched\n");
    EXPECT_NE(job.err.find("exiting with status 4\n"), std::string::npos);
}

// The Slurm launcher without a cluster: a stand-in srun (fake-srun.sh) runs
// the tasks here, so that the library's side of the launch, the task helper
// and their line are covered without daemons.
class JobrunSlurmDouble : public JobrunRun {
protected:
    void SetUp() override
    {
        JobrunRun::SetUp();
        // The log name carries this process's id, and an old log is removed so srun_calls sees
        // only this test's calls.
        log_ = ::testing::TempDir() + "fake-srun-" + std::to_string(getpid()) + ".log";
        std::remove(log_.c_str());
        setenv("QUILL_SRUN", FAKE_SRUN, 1);
        setenv("FAKE_SRUN_LOG", log_.c_str(), 1);
    }
    void TearDown() override
    {
        std::remove(log_.c_str());
        // setenv changes this process's environment, which later runs inherit, so the variables
        // are unset before the next test.
        unsetenv("QUILL_SRUN");
        unsetenv("FAKE_SRUN_LOG");
        JobrunRun::TearDown();
    }
    std::string srun_calls() const
    {
        std::ifstream in(log_);
        // When the fake srun was never called the log does not exist, the stream fails, and the
        // result is an empty string.
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::string log_;
};

TEST_F(JobrunSlurmDouble, CopiesRunAsTasksWithTheirRanks)
{
    ProcessResult r = run(jobrun({"--launcher", "slurm", "-n", "3", "sh", "-c",
                                  "echo $QUILL_RANK/$QUILL_SIZE; [ -d \"$QUILL_SESSION_DIR\" ]"}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines = lines_of(r.out);
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
              (std::set<std::string>{"0/3", "1/3", "2/3"}));
    std::string calls = srun_calls();
    // The copies must become one srun step of three tasks, and each task must run the program
    // through the quill-task helper.
    EXPECT_NE(calls.find("--ntasks=3 --kill-on-bad-exit=1 --input="), std::string::npos) << calls;
    EXPECT_NE(calls.find("quill/quill-task sh -c"), std::string::npos) << calls;
}

TEST_F(JobrunSlurmDouble, StatusesAreThoseOfTheCopies)
{
    ProcessResult first = run(jobrun({"--launcher", "slurm", "-n", "3", "sh", "-c",
                                      "[ $QUILL_RANK = 2 ] && exit 5; trap '' TERM; sleep 30"}));
    EXPECT_EQ(first.exit_code, 5) << first.err;
    ProcessResult killed = run(jobrun({"--launcher", "slurm", "-n", "2", "sh", "-c",
                                       "[ $QUILL_RANK = 1 ] && kill -9 $$; exit 0"}));
    EXPECT_EQ(killed.exit_code, 128 + SIGKILL) << killed.err;
    ProcessResult timed_out = run(jobrun({"--launcher", "slurm", "--timeout", "0.3", "-n", "2",
                                          "sh", "-c", "sh -c \"trap '' TERM; sleep 30\" & wait"}));
    EXPECT_EQ(timed_out.exit_code, 124) << timed_out.err;
    EXPECT_EQ(collect_strays(300ms), std::vector<std::string>{});
}

TEST_F(JobrunSlurmDouble, TaggedOutputComesBackWhole)
{
    ProcessResult r = run(jobrun({"--launcher", "slurm", "--tag-output", "-n", "2", "sh", "-c",
                                  "echo out$QUILL_RANK; echo err$QUILL_RANK >&2;"
                                  "(sleep 0.2; echo late$QUILL_RANK) & printf tail"}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> out = lines_of(r.out);
    // The late lines are absent because the background children are ended when the copies end,
    // 0.2s before they would write.
    EXPECT_EQ(std::set<std::string>(out.begin(), out.end()),
              (std::set<std::string>{"[0] out0", "[1] out1", "[0] tail", "[1] tail"}))
        << "the job ends when its copies end; leftovers are ended with it";
    EXPECT_NE(r.err.find("[0] err0\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[1] err1\n"), std::string::npos) << r.err;
}

TEST_F(JobrunSlurmDouble, MissingProgramStartsNoStep)
{
    ProcessResult r = run(jobrun({"--launcher", "slurm", "-n", "2", "/nonexistent/program"}));
    EXPECT_EQ(r.exit_code, 127);
    EXPECT_NE(r.err.find("cannot run '/nonexistent/program': No such file or directory"),
              std::string::npos)
        << r.err;
    // An empty log shows that the missing program is found before srun is ever called.
    EXPECT_EQ(srun_calls(), "");
}

TEST_F(JobrunSlurmDouble, JobLargerThanTheAllocationIsRefused)
{
    // No --launcher is given: SLURM_JOB_ID alone selects the Slurm launcher, and "1(x2)" is
    // counted as the 2 CPUs named in the message.
    std::vector<std::string> allocation = {"SLURM_JOB_ID=77", "SLURM_JOB_CPUS_PER_NODE=1(x2)"};
    ProcessResult refused = run(jobrun({"-n", "3", "true"}), allocation);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("jobrun: 3 copies do not fit the 2 CPUs of Slurm job 77; use "
                               "--oversubscribe to start them anyway"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(srun_calls(), "");

    ProcessResult allowed = run(jobrun({"--oversubscribe", "-n", "3", "true"}), allocation);
    EXPECT_EQ(allowed.exit_code, 0) << allowed.err;
    // With --oversubscribe the too-large job is started, and srun is passed --overcommit.
    EXPECT_NE(srun_calls().find("--overcommit"), std::string::npos) << srun_calls();
}

TEST_F(JobrunSlurmDouble, TheLauncherIsChosenFromTheEnvironment)
{
    auto launcher_line = [](const ProcessResult &r) {
        size_t at = r.err.find("launcher: ");
        // When no launcher line is found, the whole stderr is returned so a failed comparison
        // shows it.
        return at == std::string::npos ? r.err : r.err.substr(at, r.err.find('\n', at) - at);
    };
    ProcessResult alone = run(jobrun({"--debug", "true"}));
    EXPECT_EQ(launcher_line(alone), "launcher: local (no Slurm allocation)");
    ProcessResult inside = run(jobrun({"--debug", "true"}), {"SLURM_JOB_ID=77"});
    EXPECT_EQ(launcher_line(inside), "launcher: slurm (inside Slurm allocation 77)");
    EXPECT_NE(srun_calls(), "");
    ProcessResult in_step = run(jobrun({"--debug", "true"}), {"SLURM_JOB_ID=77", "SLURM_STEP_ID=0"});
    // A step id means jobrun already runs inside a Slurm step, so the local launcher is used even
    // though a job id is present.
    EXPECT_EQ(launcher_line(in_step), "launcher: local (inside a step of a Slurm allocation)");
    ProcessResult forced = run(jobrun({"--debug", "--launcher", "local", "true"}), {"SLURM_JOB_ID=77"});
    EXPECT_EQ(launcher_line(forced), "launcher: local (chosen by --launcher)");
    ProcessResult bad = run(jobrun({"--launcher", "pbs", "true"}));
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.err.find("jobrun: invalid launcher 'pbs' (expected local or slurm)"),
              std::string::npos);
}

TEST_F(JobrunSlurmDouble, MissingSrunIsReported)
{
    // The srun path is replaced for this run only, with a file that does not exist, so starting
    // the step fails with status 1.
    ProcessResult r = run(jobrun({"--launcher", "slurm", "true"}), {"QUILL_SRUN=/nonexistent/srun"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("cannot run /nonexistent/srun: No such file or directory"),
              std::string::npos)
        << r.err;
}

} // namespace
