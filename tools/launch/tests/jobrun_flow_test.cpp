// jobrun's flow, run against the scripted run-time library: every call it
// makes is traced, and the script decides what the library answers.
#include "process_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <unistd.h>

using namespace quill_test;

namespace {

const std::vector<std::string> kShutdown = {
    "finalize",
    "session_dir_cleanup 0xfffffffe",
    "proc_info_finalize",
};

class JobrunFlow : public NoStrayProcesses {
protected:
    void SetUp() override
    {
        NoStrayProcesses::SetUp();
        // The trace file name carries this process's id, so test processes running at the same
        // time never share a trace.
        trace_path_ = ::testing::TempDir() + "jobrun-trace-" + std::to_string(getpid());
    }
    void TearDown() override
    {
        std::remove(trace_path_.c_str());
        NoStrayProcesses::TearDown();
    }

    // Runs jobrun with the script; a run that waits for an event the script
    // never plays times out, which the tests see as timed_out.
    ProcessResult run_script(const std::string &script, std::chrono::milliseconds limit = 5s)
    {
        // The old trace is removed first, so a run that writes no trace leaves trace_ empty rather
        // than re-reading the previous run's lines.
        std::remove(trace_path_.c_str());
        result_ = run({JOBRUN_PATH, "prog"},
                      {"QUILL_SCRIPT=" + script, "QUILL_TRACE=" + trace_path_,
                       "LD_LIBRARY_PATH=" QUILL_SCRIPTED_DIR},
                      limit);
        std::ifstream in(trace_path_);
        trace_.clear();
        for (std::string line; std::getline(in, line);)
            trace_.push_back(line);
        return result_;
    }

    // rfind with position 0 only matches at the start, so this tests whether any trace line begins
    // with prefix.
    bool traced(const std::string &prefix) const
    {
        return std::any_of(trace_.begin(), trace_.end(),
                           [&](const std::string &line) { return line.rfind(prefix, 0) == 0; });
    }

    // The trace ends with the shut-down calls, submit_finalize first.
    void expect_shutdown_at_end() const
    {
        // kShutdown has three lines and submit_finalize comes just before them, so at least four
        // lines are needed before the indexing below.
        ASSERT_GE(trace_.size(), kShutdown.size() + 1);
        EXPECT_EQ(trace_[trace_.size() - 4].rfind("submit_finalize", 0), 0u) << trace_text();
        EXPECT_EQ(std::vector<std::string>(trace_.end() - 3, trace_.end()), kShutdown);
    }

    std::string trace_text() const
    {
        std::string text;
        for (const std::string &line : trace_)
            text += line + "\n";
        return text;
    }

    std::string trace_path_;
    std::vector<std::string> trace_;
    ProcessResult result_;
};

TEST_F(JobrunFlow, FailedInitialisationExitsOneWithoutShutdown)
{
    // A non-zero init return makes main return 1 at once, so the trace holds only the init call
    // and none of the shut-down calls.
    ProcessResult r = run_script("init=-5");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(trace_, std::vector<std::string>{"submit_init argc=2 options=null"});
}

TEST_F(JobrunFlow, PostsPersistentDaemonReceiveThenSubmits)
{
    ProcessResult r = run_script("launch=0,complete=0");
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_GE(trace_.size(), 3u);
    EXPECT_EQ(trace_[1],
              "rml.recv_buffer_nb peer=wildcard tag=1 persistent=1 cbfunc=quill_daemon_recv cbdata=null");
    EXPECT_EQ(trace_[2], "submit_job argv=set index=null same_callback=1 distinct_trackers=1");
    // Each callback filled in its own tracker and retained the job once.
    EXPECT_TRUE(traced("launched tracker status=0 active=0 job=same refcount=2")) << trace_text();
    // The job starts at a count of 1; record_job_event raises it once per callback, giving 2 after
    // the launch and 3 after the completion.
    EXPECT_TRUE(traced("completed tracker status=0 active=0 job=same refcount=3")) << trace_text();
    EXPECT_TRUE(traced("submit_finalize job refcount=3"));
    expect_shutdown_at_end();
    EXPECT_EQ(r.err, "");
}

TEST_F(JobrunFlow, JobStatusComesFromTheCallbacks)
{
    // The launch reports 0 and the completion 5; the compare-exchange stores 5 because the status
    // was still 0.
    EXPECT_EQ(run_script("launch=0,complete=5").exit_code, 5);
    expect_shutdown_at_end();
    // The first non-zero status wins, also over a later one.
    EXPECT_EQ(run_script("exit_status=7,launch=0,complete=5").exit_code, 7);
    // Reference counts are raised the same way when the libraries run threads.
    EXPECT_EQ(run_script("threads=1,complete=0").exit_code, 0);
    // With threads=1, record_job_event takes the atomic fetch_add branch instead of the plain
    // increment, and the final count is still 3.
    EXPECT_TRUE(traced("submit_finalize job refcount=3"));
}

TEST_F(JobrunFlow, FailedLaunchEndsRunWithoutWaitingForCompletion)
{
    // The script never plays the completion, so only skipping the completion wait lets this run
    // end before the 3s limit; flags=4 would otherwise end local procs.
    ProcessResult r = run_script("launch=3,complete=none,flags=4", 3s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_FALSE(traced("completed"));
    EXPECT_FALSE(traced("odls.")) << "local procs are only ended after completion";
    expect_shutdown_at_end();
}

TEST_F(JobrunFlow, WaitsForCompletionAfterSuccessfulLaunch)
{
    // Completion on a much later pass than the launch still gets waited for.
    ProcessResult r = run_script("launch=0,launch_pass=1,complete=9,complete_pass=40");
    // The exit status 9 can only come from the completion callback, so the run must have looped
    // through the later passes.
    EXPECT_EQ(r.exit_code, 9);
    EXPECT_TRUE(traced("completed tracker status=9"));
}

TEST_F(JobrunFlow, EndsLocalProcsOnlyWhenTheFlagBitIsSet)
{
    // With flags=4 the kOwnsLocalProcsFlag bit is set, and the kill sits fifth from the end, just
    // before submit_finalize and the three shut-down calls.
    run_script("complete=0,flags=4");
    ASSERT_GE(trace_.size(), 5u);
    EXPECT_EQ(trace_[trace_.size() - 5], "odls.kill_local_procs procs=null") << trace_text();
    // 3 has only bits 1 and 2 set, so 3 & 4 is 0 and no odls call is made.
    run_script("complete=0,flags=3");
    EXPECT_FALSE(traced("odls."));
}

TEST_F(JobrunFlow, DebugLinesNameTheJob)
{
    ProcessResult r = run_script("debug=1,launch=0,complete=0,jobid=0x00120004");
    EXPECT_TRUE(traced("print_jobids 0x00120004"));
    EXPECT_TRUE(traced("vesper_output stream=0 text=Job [18,4] has launched"));
    EXPECT_EQ(r.err, "Job [18,4] has launched\nexiting with status 0\n");

    // launch_job=0 passes a null job to the callback, so no reference is taken (refcount stays 1)
    // and the debug line names the job UNKNOWN.
    r = run_script("debug=1,launch=0,launch_job=0,complete=0");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(traced("launched tracker status=0 active=0 job=null refcount=1"));
    EXPECT_EQ(r.err, "Job UNKNOWN has launched\nexiting with status 0\n");

    r = run_script("debug=0,complete=2");
    EXPECT_EQ(r.err, "");
}

TEST_F(JobrunFlow, InactiveEventBaseSkipsBothWaits)
{
    // The base goes inactive on pass 1, before the launch on pass 2, so the launch wait stops with
    // a null job and a status of 0, and the completion branch is skipped.
    ProcessResult r = run_script("debug=1,inactive_pass=1,launch_pass=2,complete=none,flags=4", 3s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(traced("launched"));
    EXPECT_FALSE(traced("odls."));
    EXPECT_EQ(r.err, "Job UNKNOWN has launched\nexiting with status 0\n");
    expect_shutdown_at_end();

    // Inactive after a successful launch: the completion wait ends too.
    r = run_script("launch_pass=1,inactive_pass=3,complete=none,flags=4", 3s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(traced("odls.kill_local_procs")) << "the flags step follows the completion wait";
}

TEST_F(JobrunFlow, RejectedJobShutsDownWithStatusOne)
{
    // The rejected submission goes through record_failure, which sets 1 only while the status is
    // still 0; the second run keeps its preset 9.
    EXPECT_EQ(run_script("submit=-2").exit_code, 1);
    EXPECT_FALSE(traced("launched"));
    expect_shutdown_at_end();
    EXPECT_EQ(run_script("submit=-2,exit_status=9").exit_code, 9);
}

TEST_F(JobrunFlow, HaltRunsTheLoopUntilTheBaseIsInactive)
{
    // The halt keeps the loop running until the base goes inactive on pass 5, then
    // halt_environment sets the status to 0 over the preset 7.
    ProcessResult r = run_script("halt_flag=1,halt_passes=5,exit_status=7,debug=1");
    EXPECT_EQ(r.exit_code, 0) << "a completed halt ends with 0 whatever was recorded";
    EXPECT_TRUE(traced("pass 5: halt done"));
    EXPECT_FALSE(traced("submit_job"));
    EXPECT_EQ(r.err, "exiting with status 0\n");
    expect_shutdown_at_end();
}

TEST_F(JobrunFlow, FailedHaltKeepsEarlierStatusOrExitsOne)
{
    // Any halt return other than kHaltInProgress goes to record_failure without running the loop,
    // so even a return of 0 keeps a preset 6.
    EXPECT_EQ(run_script("halt_flag=1,halt=-1").exit_code, 1);
    EXPECT_FALSE(traced("pass"));
    expect_shutdown_at_end();
    EXPECT_EQ(run_script("halt_flag=1,halt=0,exit_status=6").exit_code, 6);
}

} // namespace
