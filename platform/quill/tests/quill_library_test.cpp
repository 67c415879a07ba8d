// The run-time stand-in used directly, the way a front end uses it.
#include "process_harness.h"

#include <quill/quill.h>

#include <event2/event.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <initializer_list>
#include <string>
#include <vector>

using namespace quill_test;

namespace {

// Drives the quill library through its C entry points in the order a front end calls them:
// quill_submit_init parses the command line, quill_submit_job starts the copies, and one-shot
// passes of the libevent loop on quill_event_base deliver the launch and completion callbacks.
// Both callbacks go to record, which fills one of the fixture's two Event records and takes a
// reference on the job. Those jobs are kept in retained so that shut_down can release them after
// the library's finalize and cleanup calls. shut_down runs before the NoStrayProcesses teardown,
// which the tests' own comments say checks that nothing of the job is left.
struct Argv {
    // strings is filled once here and never resized afterwards, so the data() pointers taken below
    // stay valid for the object's life.
    Argv(std::initializer_list<std::string> args) : strings(args)
    {
        for (std::string &s : strings)
            pointers.push_back(s.data());
        // A null entry ends the array, as the C argv convention requires.
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(strings.size()); }
    char **argv() { return pointers.data(); }
    std::vector<std::string> strings;
    std::vector<char *> pointers;
};

// seen tells "callback not called yet" apart from a real status, since status starts at -1.
struct Event {
    bool seen = false;
    int status = -1;
    quill_job_t *job = nullptr;
};

// Serves as both the launch and the completion callback; cbdata must point at an Event.
void record(int, quill_job_t *job, int status, void *cbdata)
{
    auto *event = static_cast<Event *>(cbdata);
    event->seen = true;
    event->status = status;
    event->job = job;
    // Each call adds one reference, which shut_down releases; a job seen by both callbacks is
    // therefore retained twice.
    vesper_obj_retain(&job->super);
}

class QuillLibrary : public NoStrayProcesses {
protected:
    void SetUp() override
    {
        NoStrayProcesses::SetUp();
        // Shortens the grace before SIGKILL, so tests whose copies ignore SIGTERM end quickly.
        setenv("QUILL_KILL_GRACE", "0.2", 1);
    }
    void TearDown() override
    {
        // The library is shut down first, so the stray check in the base class sees what finalize
        // left behind.
        shut_down();
        NoStrayProcesses::TearDown();
    }

    // Also used in the middle of a test to begin a second run, as ParsesTheFrontEndCommandLine
    // does.
    void shut_down()
    {
        quill_submit_finalize();
        quill_finalize();
        // The wildcard removes the session directories of every job, not only the last one.
        quill_session_dir_cleanup(QUILL_JOBID_WILDCARD);
        quill_proc_info_finalize();
        // Taken by reference so each slot is nulled as its reference is dropped.
        for (quill_job_t *&job : retained) {
            vesper_obj_release(&job->super);
            job = nullptr;
        }
        retained.clear();
    }

    // Runs the job of the command line to completion.
    void run_job(Argv &command)
    {
        ASSERT_EQ(quill_submit_init(command.argc(), command.argv(), nullptr), QUILL_SUCCESS);
        ASSERT_EQ(quill_submit_job(command.argv(), nullptr, record, &launched, record, &completed),
                  QUILL_SUCCESS);
        // The submit call itself never runs a callback; they come only from the loop.
        EXPECT_FALSE(launched.seen) << "callbacks come from the event loop";
        // The loop also stops once quill_event_base_active clears, so a run whose loop ends
        // without completion does not spin forever.
        while (quill_event_base_active && !completed.seen)
            event_base_loop(quill_event_base, EVLOOP_ONCE);
        // launched and completed usually hold the same job; it is pushed twice, matching the two
        // retains made by record.
        for (Event *event : {&launched, &completed})
            if (event->job)
                retained.push_back(event->job);
    }

    Event launched, completed;
    std::vector<quill_job_t *> retained;
};

TEST_F(QuillLibrary, ParsesTheFrontEndCommandLine)
{
    // The app index is the position of "prog" after "--": jobrun 0, --np 1, 3 2, --tag-output 3,
    // --timeout 4, 1.5 5, --debug 6, -- 7, prog 8.
    Argv command{"jobrun", "--np", "3", "--tag-output", "--timeout", "1.5", "--debug", "--",
                 "prog", "-n", "9"};
    ASSERT_EQ(quill_submit_init(command.argc(), command.argv(), nullptr), QUILL_SUCCESS);
    EXPECT_EQ(quill_cmd_options.num_procs, 3);
    EXPECT_TRUE(quill_cmd_options.tag_output);
    EXPECT_DOUBLE_EQ(quill_cmd_options.timeout, 1.5);
    EXPECT_TRUE(quill_debug_flag);
    EXPECT_FALSE(quill_cmd_options.halt);
    EXPECT_EQ(quill_cmd_options.app_index, 8);
    EXPECT_TRUE(quill_event_base_active);
    EXPECT_NE(quill_process_info.flags & QUILL_PROC_LAUNCHER, 0u);
    // A second init without shut_down in between is refused.
    EXPECT_EQ(quill_submit_init(command.argc(), command.argv(), nullptr), QUILL_ERROR)
        << "one initialisation per run";

    shut_down();
    Argv again{"jobrun", "true"};
    ASSERT_EQ(quill_submit_init(again.argc(), again.argv(), nullptr), QUILL_SUCCESS)
        << "a new run after shut-down";
    // After shut_down the options are back at their defaults: one process, no debug.
    EXPECT_EQ(quill_cmd_options.num_procs, 1);
    EXPECT_FALSE(quill_debug_flag);
}

TEST_F(QuillLibrary, ReportsLaunchAndCompletionOfAJob)
{
    // Each copy exits with its rank times five: rank 0 with 0, rank 1 with 5, and the job reports
    // the 5.
    Argv command{"jobrun", "-n", "2", "sh", "-c", "exit $((QUILL_RANK * 5))"};
    run_job(command);
    ASSERT_TRUE(launched.seen && completed.seen);
    EXPECT_EQ(launched.status, 0);
    EXPECT_EQ(completed.status, 5);
    ASSERT_EQ(launched.job, completed.job);
    quill_job_t *job = launched.job;
    EXPECT_EQ(job->num_procs, 2);
    EXPECT_EQ(job->num_terminated, 2);
    EXPECT_EQ(job->state, QUILL_JOB_STATE_TERMINATED);
    EXPECT_EQ(job->exit_code, 5);
    // Three references: the library's own plus one from each of the two record calls.
    EXPECT_EQ(job->super.obj_reference_count, 3);
    // The job number is the jobid shifted right by 16; a jobid of 0x30000 prints as "[3,1]".
    EXPECT_EQ(std::string(quill_util_print_jobids(job->jobid)),
              "[" + std::to_string(job->jobid >> 16) + ",1]");

    // The callers' references keep the job past shut-down.
    quill_submit_finalize();
    // Finalize dropped the library's reference; the two taken by record keep the job and its
    // fields readable.
    EXPECT_EQ(job->super.obj_reference_count, 2);
    EXPECT_EQ(job->exit_code, 5);
}

TEST_F(QuillLibrary, OneJobPerRunAndNoneInHaltMode)
{
    Argv command{"jobrun", "true"};
    run_job(command);
    // A second job in the same run is refused.
    EXPECT_EQ(quill_submit_job(command.argv(), nullptr, record, &launched, record, &completed),
              QUILL_ERROR);
    shut_down();

    Argv halt{"jobrun", "--halt"};
    ASSERT_EQ(quill_submit_init(halt.argc(), halt.argv(), nullptr), QUILL_SUCCESS);
    // In halt mode the command line names no program, and job submission is rejected as a bad
    // parameter.
    EXPECT_EQ(quill_submit_job(halt.argv(), nullptr, record, &launched, record, &completed),
              QUILL_ERR_BAD_PARAM);
}

TEST_F(QuillLibrary, FinalizeEndsCopiesTheLoopNeverSaw)
{
    // The copies ignore SIGTERM, so only the SIGKILL after the 0.2 s grace can end them.
    Argv command{"jobrun", "-n", "3", "sh", "-c", "trap '' TERM; sleep 30; true"};
    ASSERT_EQ(quill_submit_init(command.argc(), command.argv(), nullptr), QUILL_SUCCESS);
    ASSERT_EQ(quill_submit_job(command.argv(), nullptr, record, &launched, record, &completed),
              QUILL_SUCCESS);
    while (!launched.seen)
        event_base_loop(quill_event_base, EVLOOP_ONCE);
    // Only the launch reference is kept: completion is never delivered in this test.
    retained.push_back(launched.job);
    EXPECT_EQ(launched.status, 0);
    // Straight to shut-down, without the completion: TearDown checks that
    // nothing of the job is left.
}

// The job completes only once what the copies left running has been ended:
// in the copy's group, and in a session of its own, both ignoring SIGTERM.
TEST_F(QuillLibrary, CompletionWaitsUntilWhatTheCopiesLeftIsEnded)
{
    // Each copy starts a TERM-ignoring sleep in its own group and another in a new session via
    // setsid, then exits with its rank, so rank 1 gives the job status 1.
    Argv command{"jobrun", "-n", "2", "sh", "-c",
                 "sh -c \"trap '' TERM; sleep 30\" &"
                 "setsid sh -c \"trap '' TERM; sleep 30\" & exit $QUILL_RANK"};
    run_job(command);
    ASSERT_TRUE(completed.seen);
    EXPECT_EQ(completed.status, 1);
    // A zero settle means any child still alive when completion is reported is a failure.
    EXPECT_EQ(collect_strays(0ms), std::vector<std::string>{});
}

// Shut-down without the event loop ends the same leftovers.
TEST_F(QuillLibrary, FinalizeEndsWhatTheCopiesLeftRunning)
{
    // Here the copies themselves ignore SIGTERM and keep running, next to a TERM-ignoring child in
    // a session of its own.
    Argv command{"jobrun", "-n", "2", "sh", "-c",
                 "setsid sh -c \"trap '' TERM; sleep 30\" & trap '' TERM; sleep 30"};
    ASSERT_EQ(quill_submit_init(command.argc(), command.argv(), nullptr), QUILL_SUCCESS);
    ASSERT_EQ(quill_submit_job(command.argv(), nullptr, record, &launched, record, &completed),
              QUILL_SUCCESS);
    while (!launched.seen)
        event_base_loop(quill_event_base, EVLOOP_ONCE);
    retained.push_back(launched.job);
    // Gives the copies time to start their setsid children before shut-down.
    usleep(100000); // the copies start their children
    shut_down();
    EXPECT_EQ(collect_strays(0ms), std::vector<std::string>{});
}

TEST_F(QuillLibrary, MessagesToSelfArriveThroughTheLoop)
{
    Argv command{"jobrun", "true"};
    ASSERT_EQ(quill_submit_init(command.argc(), command.argv(), nullptr), QUILL_SUCCESS);
    // Static because the callback must be a capture-free lambda to convert to a plain function
    // pointer.
    static std::vector<std::string> got;
    got.clear();
    auto collect = [](int, quill_process_name_t *, quill_buffer_t *buffer, quill_rml_tag_t tag,
                      void *cbdata) {
        got.push_back(std::to_string(tag) + ":" + static_cast<const char *>(cbdata) + ":" +
                      std::string(reinterpret_cast<char *>(buffer->bytes), buffer->size));
    };
    auto send = [](quill_rml_tag_t tag, const char *text) {
        auto *buffer = static_cast<quill_buffer_t *>(std::calloc(1, sizeof(quill_buffer_t)));
        buffer->size = std::strlen(text);
        buffer->bytes = static_cast<unsigned char *>(std::malloc(buffer->size));
        std::memcpy(buffer->bytes, text, buffer->size);
        return quill_rml.send_buffer_nb(&quill_process_info.my_name, buffer, tag, nullptr, nullptr);
    };
    // One non-blocking pass of the loop, enough to run any delivery already queued.
    auto pass = [] { event_base_loop(quill_event_base, EVLOOP_ONCE | EVLOOP_NONBLOCK); };

    // A one-shot receive on tag 7 from any sender; "once" comes back as cbdata.
    quill_rml.recv_buffer_nb(&quill_name_wildcard, 7, false, collect, const_cast<char *>("once"));
    ASSERT_EQ(send(7, "a"), QUILL_SUCCESS);
    ASSERT_EQ(send(7, "b"), QUILL_SUCCESS);
    // Sends only queue; delivery waits for a pass of the loop.
    EXPECT_TRUE(got.empty()) << "no delivery inside the send";
    pass();
    // The one-shot receive is used up by "a", so "b" stays queued.
    EXPECT_EQ(got, std::vector<std::string>{"7:once:a"});
    // "b" waits for a receive; a persistent one then gets it and later ones.
    quill_rml.recv_buffer_nb(&quill_name_wildcard, 7, true, collect, const_cast<char *>("all"));
    // This pass delivers the queued "b" to the persistent receive, which also takes "c"
    // afterwards.
    pass();
    ASSERT_EQ(send(7, "c"), QUILL_SUCCESS);
    pass();
    EXPECT_EQ(got, (std::vector<std::string>{"7:once:a", "7:all:b", "7:all:c"}));

    // Adding 0x10000 changes the job number above bit 16, naming rank 3 of another job, which this
    // process cannot reach.
    quill_process_name_t stranger = {quill_process_info.my_name.jobid + 0x10000, 3};
    auto *buffer = static_cast<quill_buffer_t *>(std::calloc(1, sizeof(quill_buffer_t)));
    EXPECT_EQ(quill_rml.send_buffer_nb(&stranger, buffer, 7, nullptr, nullptr), QUILL_ERR_UNREACH);
}

TEST_F(QuillLibrary, HaltNeedsTheDaemonReceiveAndEndsTheLoop)
{
    Argv command{"jobrun", "--halt"};
    ASSERT_EQ(quill_submit_init(command.argc(), command.argv(), nullptr), QUILL_SUCCESS);
    // With no daemon receive posted, halt is refused at once instead of waiting forever.
    EXPECT_EQ(quill_submit_halt(), QUILL_ERR_UNREACH) << "nothing would ever carry it out";

    // Posting quill_daemon_recv on the daemon tag gives the halt message a handler.
    quill_rml.recv_buffer_nb(&quill_name_wildcard, QUILL_RML_TAG_DAEMON, true, quill_daemon_recv,
                             nullptr);
    ASSERT_EQ(quill_submit_halt(), QUILL_OPERATION_IN_PROGRESS);
    EXPECT_TRUE(quill_event_base_active);
    int passes = 0;
    // Capped at 100 passes, so a halt that never ends the loop fails the test rather than hanging
    // it.
    while (quill_event_base_active && passes < 100) {
        event_base_loop(quill_event_base, EVLOOP_ONCE);
        ++passes;
    }
    EXPECT_FALSE(quill_event_base_active);
}

TEST_F(QuillLibrary, KillSelectsCopiesByRank)
{
    Argv command{"jobrun", "-n", "3", "sh", "-c", "sleep 30; true"};
    ASSERT_EQ(quill_submit_init(command.argc(), command.argv(), nullptr), QUILL_SUCCESS);
    ASSERT_EQ(quill_submit_job(command.argv(), nullptr, record, &launched, record, &completed),
              QUILL_SUCCESS);
    while (!launched.seen)
        event_base_loop(quill_event_base, EVLOOP_ONCE);
    retained.push_back(launched.job);

    // Selects only the copy of rank 2 of the launched job.
    quill_proc_selector_t rank2 = {launched.job->jobid, 2};
    quill_odls.kill_local_procs(&rank2);
    // Wait first for the one killed copy, before the others are ended.
    while (launched.job->num_terminated == 0)
        event_base_loop(quill_event_base, EVLOOP_ONCE);
    // Rank 2 died of SIGTERM; as a failed copy it ends the others.
    while (!completed.seen)
        event_base_loop(quill_event_base, EVLOOP_ONCE);
    retained.push_back(completed.job);
    // The job reports 128 plus the signal, 143 for SIGTERM.
    EXPECT_EQ(completed.status, 128 + SIGTERM);
}

} // namespace
