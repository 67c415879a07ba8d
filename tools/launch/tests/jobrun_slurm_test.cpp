// jobrun through the private Slurm cluster of the CTest fixture quill_slurm
// (platform/quill/tests/slurm/cluster.sh): the copies are the tasks of a real
// job step. The copies run under slurmstepd, not under this process, so
// survivors are looked for by a marker in their command lines.
#include "process_harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace quill_test;

namespace {

// Splits on '\n'. A trailing newline adds no empty line, while unterminated text still ends up as
// a last line. For example "a\nb" and "a\nb\n" both give {"a", "b"}, and empty text gives no
// lines.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Processes whose command line holds the marker.
std::vector<std::string> processes_with(const std::string &marker)
{
    std::vector<std::string> found;
    // If /proc cannot be opened, the loop body never runs and the result is empty.
    DIR *proc = opendir("/proc");
    while (dirent *entry = proc ? readdir(proc) : nullptr) {
        // Only entries whose names start with a digit are process ids; other /proc entries are
        // skipped.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        std::string text = command_line(entry->d_name);
        // A command line that also holds "processes_with" is not counted, even when it carries the
        // marker. Each match is kept as "pid: command line" so that survivors can read the pid
        // back.
        if (text.find(marker) != std::string::npos && text.find("processes_with") == std::string::npos)
            found.push_back(std::string(entry->d_name) + ": " + text);
    }
    if (proc)
        closedir(proc);
    return found;
}

// Waits a little for the marked processes to go; what is left is killed and listed.
std::vector<std::string> survivors(const std::string &marker)
{
    std::vector<std::string> left;
    // Polls up to 50 times with 20 ms between tries, so the wait is about one second before
    // anything still running is killed.
    for (int i = 0; i < 50; ++i) {
        left = processes_with(marker);
        if (left.empty())
            break;
        std::this_thread::sleep_for(20ms);
    }
    // The pid is the text before the first ':'. For example "1234: sleep 30.5" kills 1234. The
    // returned list still names these processes, so a non-empty result fails the test while the
    // machine is left clean.
    for (const std::string &entry : left)
        kill(std::stoi(entry.substr(0, entry.find(':'))), SIGKILL);
    return left;
}

class JobrunSlurm : public NoStrayProcesses {
protected:
    void SetUp() override
    {
        const std::string dir = QUILL_SLURM_CLUSTER_DIR;
        std::ifstream skip(dir + "/skip");
        std::string reason;
        // A first line in the skip file gives the reason. A missing or empty file makes getline
        // fail, and the test goes on.
        if (std::getline(skip, reason))
            GTEST_SKIP() << "no Slurm cluster: " << reason;
        struct stat st;
        if (stat((dir + "/slurm.conf").c_str(), &st) != 0)
            GTEST_SKIP() << "no Slurm cluster: run through ctest (fixture quill_slurm)";
        // Runs only after both skip checks, so a skipped test never reaches the base class setup.
        NoStrayProcesses::SetUp();
        setenv("SLURM_CONF", (dir + "/slurm.conf").c_str(), 1);
        setenv("QUILL_KILL_GRACE", "0.3", 1);
        // Clears the Slurm job and step variables so jobrun does not see the test process as being
        // inside an allocation. The last test shows that being inside one changes the launcher
        // choice and bounds the size.
        unsetenv("SLURM_JOB_ID");
        unsetenv("SLURM_STEP_ID");
        unsetenv("QUILL_SRUN");
        // A marker that no other test's processes carry.
        marker_ = "30." + std::to_string(getpid()) + std::to_string(++counter_);
    }

    // Prepends the program and the forced launcher. For example {"-n","4","true"} becomes
    // {JOBRUN_PATH, "--launcher", "slurm", "-n", "4", "true"}.
    static std::vector<std::string> jobrun(std::vector<std::string> args)
    {
        args.insert(args.begin(), {JOBRUN_PATH, "--launcher", "slurm"});
        return args;
    }

    std::string marker_;
    // Static, so each test in one process gets a different suffix even though the pid stays the
    // same.
    static inline int counter_ = 0;
};

TEST_F(JobrunSlurm, CopiesKnowRankSizeAndSessionDirectory)
{
    ProcessResult r = run(jobrun({"-n", "4", "sh", "-c",
                                  "echo $QUILL_RANK/$QUILL_SIZE $QUILL_SESSION_DIR"}), {}, 30s);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::set<std::string> ranks, dirs;
    for (const std::string &line : lines_of(r.out)) {
        // Each line is "rank/size dir", split at the first space.
        ranks.insert(line.substr(0, line.find(' ')));
        dirs.insert(line.substr(line.find(' ') + 1));
    }
    EXPECT_EQ(ranks, (std::set<std::string>{"0/4", "1/4", "2/4", "3/4"}));
    // All four copies must share a single session directory, and that directory must be gone once
    // jobrun has returned.
    ASSERT_EQ(dirs.size(), 1u);
    struct stat st;
    EXPECT_NE(stat(dirs.begin()->c_str(), &st), 0) << *dirs.begin() << " was left behind";
}

TEST_F(JobrunSlurm, StatusesAreThoseOfTheCopies)
{
    // Rank 1 exits with 3. The other ranks ignore TERM and sleep about 30 seconds, so a status of
    // 3 and no survivors mean those ranks were ended by something stronger than TERM.
    ProcessResult first = run(jobrun({"-n", "3", "sh", "-c",
                                      "[ $QUILL_RANK = 1 ] && exit 3; trap '' TERM; sleep " + marker_}),
                              {}, 30s);
    EXPECT_EQ(first.exit_code, 3) << first.err;
    EXPECT_EQ(survivors(marker_), std::vector<std::string>{});

    ProcessResult killed = run(jobrun({"-n", "2", "sh", "-c", "[ $QUILL_RANK = 1 ] && kill -9 $$; exit 0"}),
                               {}, 30s);
    // Rank 1 kills its own shell with SIGKILL, which must be reported as 128 + 9 = 137.
    EXPECT_EQ(killed.exit_code, 128 + SIGKILL) << killed.err;

    // Checked here, before a step is queued.
    ProcessResult missing = run(jobrun({"--debug", "-n", "2", "/nonexistent/program"}), {}, 30s);
    EXPECT_EQ(missing.exit_code, 127);
    EXPECT_NE(missing.err.find("cannot run '/nonexistent/program'"), std::string::npos) << missing.err;
    EXPECT_EQ(missing.err.find("starting the step"), std::string::npos) << missing.err;
}

// The inner shell ignores TERM and outlives its parent's wait. The run must still end with 124
// well inside the 30-second sleep, and nothing marked may remain.
TEST_F(JobrunSlurm, TimeoutEndsEverythingOfTheStep)
{
    auto started = std::chrono::steady_clock::now();
    ProcessResult r = run(jobrun({"-n", "2", "--timeout", "1", "sh", "-c",
                                  "sh -c \"trap '' TERM; sleep " + marker_ + "\" & wait"}),
                          {}, 30s);
    EXPECT_EQ(r.exit_code, 124) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(survivors(marker_), std::vector<std::string>{});
}

TEST_F(JobrunSlurm, SignalsCancelTheStep)
{
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        // Each signal gets its own marker, so leftovers from one round cannot be counted in the
        // next.
        std::string marker = marker_ + std::to_string(signal_number);
        Process job(jobrun({"-n", "2", "sh", "-c",
                            "echo up; setsid sleep " + marker + " & trap '' TERM; sleep " + marker}));
        ASSERT_TRUE(job.wait_for_output(
            [](const std::string &out) { return lines_of(out).size() == 2; }, 20s));
        job.signal(signal_number);
        ProcessResult r = job.wait(20s);
        EXPECT_FALSE(r.timed_out);
        // jobrun must report the signal it received as 128 + signal number.
        EXPECT_EQ(r.exit_code, 128 + signal_number) << r.err;
        EXPECT_EQ(survivors(marker), std::vector<std::string>{}) << "signal " << signal_number;
    }
}

TEST_F(JobrunSlurm, WhatTheCopiesLeftRunningEndsWithTheJob)
{
    // Each copy prints "started" and exits at once, leaving a TERM-ignoring sleeper in its own
    // session plus a plain background sleep. Both must be gone when jobrun returns.
    ProcessResult r = run(jobrun({"-n", "2", "sh", "-c",
                                  "setsid sh -c \"trap '' TERM; sleep " + marker_ +
                                      "\" & sleep " + marker_ + " & echo started"}),
                          {}, 30s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "started\nstarted\n");
    EXPECT_EQ(survivors(marker_), std::vector<std::string>{});
}

TEST_F(JobrunSlurm, TaggedOutputKeepsLinesWhole)
{
    // printf "%02000d" pads the rank to 2000 characters, which is 1999 zeros and then the rank
    // digit. Each rank writes 150 such lines to stdout, 150 lines with an "e" prefix to stderr,
    // and then "tail" with no newline.
    const std::string script =
        "line=$(printf \"%02000d\" $QUILL_RANK); i=0;"
        "while [ $i -lt 150 ]; do echo \"$line\"; echo \"e$line\" >&2; i=$((i+1)); done;"
        "printf 'tail'";
    ProcessResult r = run(jobrun({"--tag-output", "-n", "4", "sh", "-c", script}), {}, 30s);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    struct Stream {
        std::string text, marker;
        int lines_per_rank;
    };
    // stdout expects 151 lines per rank because the unterminated "tail" must still come out as its
    // own tagged line. stderr has no tail and expects 150.
    for (const Stream &stream : {Stream{r.out, "", 151}, Stream{r.err, "e", 150}}) {
        std::map<int, int> per_rank;
        for (const std::string &line : lines_of(stream.text)) {
            // A tag is the four characters "[r] " with r from 0 to 3, so the body starts at index
            // 4.
            ASSERT_TRUE(line.size() > 4 && line[0] == '[' && line[2] == ']' && line[3] == ' ' &&
                        line[1] >= '0' && line[1] <= '3')
                << line.substr(0, 80);
            std::string body = line.substr(4);
            if (body != "tail") {
                ASSERT_EQ(body, stream.marker + std::string(1999, '0') + line[1])
                    << "line cut, mixed or tagged with another rank: " << line.substr(0, 80);
            }
            ++per_rank[line[1] - '0'];
        }
        for (int rank = 0; rank < 4; ++rank)
            EXPECT_EQ(per_rank[rank], stream.lines_per_rank) << "rank " << rank;
    }
}

TEST_F(JobrunSlurm, StandardInputGoesToRankZeroOnly)
{
    // "$0" is JOBRUN_PATH, passed as the argument after the -c script.
    ProcessResult r = run({"sh", "-c",
                           "printf 'hello\\n' | \"$0\" --launcher slurm -n 3 sh -c "
                           "'read line; echo \"$QUILL_RANK:$line\"'",
                           JOBRUN_PATH},
                          {}, 30s);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines = lines_of(r.out);
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
              (std::set<std::string>{"0:hello", "1:", "2:"}));
}

// Under salloc the automatic choice is Slurm, and the allocation's CPUs bound the job.
TEST_F(JobrunSlurm, InsideAnAllocationSlurmIsChosenAndItsSizeHolds)
{
    // salloc grants 2 CPUs and no --launcher is given, so the choice rests on jobrun detecting the
    // allocation. Both copies print step id 0, the allocation's first step.
    ProcessResult r = run({"salloc", "-Q", "-n", "2", JOBRUN_PATH, "--debug", "-n", "2", "sh", "-c",
                           "echo $QUILL_RANK/$QUILL_SIZE $SLURM_STEP_ID"},
                          {}, 30s);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("launcher: slurm (inside Slurm allocation "), std::string::npos) << r.err;
    std::vector<std::string> lines = lines_of(r.out);
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
              (std::set<std::string>{"0/2 0", "1/2 0"}));

    // Asking for 3 copies in 2 CPUs fails with status 1 unless --oversubscribe is given.
    ProcessResult too_big = run({"salloc", "-Q", "-n", "2", JOBRUN_PATH, "-n", "3", "true"}, {}, 30s);
    EXPECT_EQ(too_big.exit_code, 1);
    EXPECT_NE(too_big.err.find("3 copies do not fit the 2 CPUs of Slurm job"), std::string::npos)
        << too_big.err;
    ProcessResult allowed = run({"salloc", "-Q", "-n", "2", JOBRUN_PATH, "--oversubscribe", "-n", "3",
                                 "true"},
                                {}, 30s);
    EXPECT_EQ(allowed.exit_code, 0) << allowed.err;
}

} // namespace
