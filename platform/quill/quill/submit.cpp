// Job submission: the job's life from quill_submit_job to its completed
// callback, its time limit, interruption and the halt command.
#include "internal.h"

#include <event2/event.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace quill {
namespace {

// The one job of the run with its callbacks and their data; complete_job reports abort_status when
// it is set and first_failure otherwise.
struct Submission {
    quill_job_t *job = nullptr;
    int index = 0;
    quill_submit_cbfunc_t launched = nullptr;
    void *launch_cbdata = nullptr;
    quill_submit_cbfunc_t completed = nullptr;
    void *complete_cbdata = nullptr;
    // launch_event is made active once by quill_submit_job and runs on_launch; timeout_event is
    // armed by on_launch and deleted by complete_job.
    event *launch_event = nullptr;
    event *timeout_event = nullptr;

    // Each flag lets its step happen at most once: report_launch returns when launch_done is set,
    // and complete_job returns when completion_reported is.
    bool launch_done = false;
    bool completion_reported = false;
    int first_failure = 0; // first non-zero status of a copy, in the order they ended
    int abort_status = 0;  // launch failure, timeout or interruption: wins over copies
};

Submission submission;
// Signals that end the job the way an interrupt from the terminal does.
constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Slot i belongs to kInterruptSignals[i]; the SIGHUP slot stays null when the hang-up is ignored,
// which free_event accepts.
event *interrupt_events[std::size(kInterruptSignals)] = {};
// Counts over the whole run: the first interrupt asks the launcher to end the copies, and each
// later one ends them at once.
int interrupts_seen = 0;
// Set by begin_halt; on_all_copies_ended then marks the event base inactive after reporting
// completion.
bool halting = false;

// Nulls the pointer it frees, so a second call on the same slot does nothing.
void free_event(event *&ev)
{
    if (ev)
        event_free(ev);
    ev = nullptr;
}

// Runs only after the launch has been reported, and only once per job. Example: copies end with 3
// and then 1, so first_failure is 3; had the time limit run out first, kTimeoutStatus would be
// reported instead. A job that never reached RUNNING keeps its state.
void complete_job()
{
    Submission &s = submission;
    if (!s.job || !s.launch_done || s.completion_reported)
        return;
    s.completion_reported = true;
    // Stops the time limit from firing after the job is over.
    if (s.timeout_event)
        evtimer_del(s.timeout_event);
    int status = s.abort_status ? s.abort_status : s.first_failure;
    s.job->exit_code = status;
    if (s.job->state == QUILL_JOB_STATE_RUNNING)
        s.job->state = QUILL_JOB_STATE_TERMINATED;
    debug_line("job %s completed with status %d", quill_util_print_jobids(s.job->jobid), status);
    if (s.completed)
        s.completed(s.index, s.job, status, s.complete_cbdata);
}

// Runs from the event loop on the activation made by quill_submit_job, so the launched and
// completed callbacks never run inside quill_submit_job.
void on_launch(evutil_socket_t, short, void *)
{
    Submission &s = submission;
    int status = s.abort_status; // interrupted before the launch came round
    if (status == 0) {
        // The time limit counts from here, so that it also covers a launch
        // that waits for resources (Slurm).
        if (quill_cmd_options.timeout > 0) {
            // Splits the limit for the timeval: 2.5 seconds gives whole 2 and fraction 0.5, so the
            // timer is set to 2 s and 500000 µs.
            double whole = 0;
            double fraction = std::modf(quill_cmd_options.timeout, &whole);
            timeval limit{static_cast<time_t>(whole), static_cast<suseconds_t>(fraction * 1e6)};
            evtimer_add(s.timeout_event, &limit);
        }
        // QUILL_OPERATION_IN_PROGRESS means the launcher reports the outcome itself later through
        // report_launch; any other status is reported right away.
        status = quill_odls.launch_local_procs(s.job);
        if (status == QUILL_OPERATION_IN_PROGRESS)
            return; // report_launch comes from the event loop
    }
    report_launch(status);
}

// An earlier abort status, such as an interruption, is kept. Completion follows from
// on_all_copies_ended once the killed copies are gone.
void on_timeout(evutil_socket_t, short, void *)
{
    Submission &s = submission;
    if (s.abort_status == 0)
        s.abort_status = kTimeoutStatus;
    report_error("job %s timed out after %g seconds; ending it",
                 quill_util_print_jobids(s.job->jobid), quill_cmd_options.timeout);
    quill_odls.kill_local_procs(nullptr);
}

// The status follows the shell's 128 plus the signal number: SIGTERM (15) gives 143. Only the
// first abort is recorded, and none once completion has been reported.
void on_interrupt(evutil_socket_t signal, short, void *)
{
    Submission &s = submission;
    ++interrupts_seen;
    if (s.abort_status == 0 && !s.completion_reported)
        s.abort_status = 128 + static_cast<int>(signal);
    if (!odls_busy()) {
        // Nothing to end: a launch still to come is skipped, and a front end
        // waiting without a job stops waiting.
        if (!s.job)
            quill_event_base_active = false;
        return;
    }
    debug_line("received signal %d; ending the job", static_cast<int>(signal));
    // interrupts_seen is 1 on the first signal of the run, of any of the four kinds.
    if (interrupts_seen == 1)
        quill_odls.kill_local_procs(nullptr);
    else
        odls_kill_now(); // asked twice: no more grace
}

} // namespace

// Needs quill_event_base to exist, since the signal events are made on it; it also forgets any
// earlier submission.
void submit_setup()
{
    submission = {};
    interrupts_seen = 0;
    halting = false;
    for (size_t i = 0; i < std::size(kInterruptSignals); ++i) {
        // Under nohup the hang-up stays ignored, as nohup asked.
        struct sigaction current = {};
        // With a null new action, sigaction only reads the current disposition.
        if (kInterruptSignals[i] == SIGHUP && sigaction(SIGHUP, nullptr, &current) == 0 &&
            current.sa_handler == SIG_IGN)
            continue;
        interrupt_events[i] =
            evsignal_new(quill_event_base, kInterruptSignals[i], on_interrupt, nullptr);
        evsignal_add(interrupt_events[i], nullptr);
    }
}

void submit_teardown()
{
    for (event *&ev : interrupt_events)
        free_event(ev);
}

// Called by on_launch or later by the launcher; launch_done makes later calls do nothing, and so
// does a call without a submitted job.
void report_launch(int status)
{
    Submission &s = submission;
    quill_job_t *job = s.job;
    if (!job || s.launch_done)
        return;
    // A successful launch keeps status 0 here even if an abort came first; that abort is still
    // reported by complete_job.
    if (status != 0 && s.abort_status != 0)
        status = s.abort_status; // a timeout or an interruption came first
    s.launch_done = true;
    if (status == 0) {
        job->state = QUILL_JOB_STATE_RUNNING;
        debug_line("job %s launched %d copies", quill_util_print_jobids(job->jobid),
                   job->num_procs);
    } else {
        job->state = QUILL_JOB_STATE_FAILED_TO_START;
        // Stored so that complete_job reports the launch failure as the job's status.
        s.abort_status = status;
    }
    // The launched callback runs before the completion that a failure triggers right below.
    if (s.launched)
        s.launched(s.index, job, status, s.launch_cbdata);
    if (status != 0) {
        // The copies started before the failure are ended; the job completes
        // once they are gone.
        quill_odls.kill_local_procs(nullptr);
        // With copies still running, completion waits for on_all_copies_ended.
        if (!odls_busy())
            complete_job();
    }
}

// Later failures do not replace the first one, and kill_local_procs is asked only on the first
// failure.
void on_copy_ended(int rank, int status)
{
    Submission &s = submission;
    debug_line("rank %d ended with status %d", rank, status);
    if (s.job)
        ++s.job->num_terminated;
    if (status != 0 && s.first_failure == 0) {
        s.first_failure = status;
        quill_odls.kill_local_procs(nullptr); // one failed copy ends the job
    }
}

// Completion is reported before a halt stops the loop, so the completed callback still runs during
// a halt.
void on_all_copies_ended()
{
    complete_job();
    if (halting)
        quill_event_base_active = false;
}

// Without running copies the loop stops at once and no completion is reported here; otherwise the
// loop stops in on_all_copies_ended.
void begin_halt()
{
    halting = true;
    if (!odls_busy())
        quill_event_base_active = false;
    else
        quill_odls.kill_local_procs(nullptr);
}

} // namespace quill

using namespace quill;

// Only one job can be pending: a second call fails while submission.job is set, until
// quill_submit_finalize clears it. On success nothing has launched yet; the launch and every
// callback follow from the event loop.
extern "C" int quill_submit_job(char **argv, int *index, quill_submit_cbfunc_t launched,
                                void *launch_cbdata, quill_submit_cbfunc_t completed,
                                void *complete_cbdata)
{
    if (!initialized())
        return QUILL_ERR_NOT_INITIALIZED;
    Submission &s = submission;
    // app_index is where the program's own arguments start in argv, so argv + app_index is what
    // the launcher runs.
    if (!argv || quill_cmd_options.app_index < 0) {
        report_error("no program to run");
        return QUILL_ERR_BAD_PARAM;
    }
    if (s.job) {
        report_error("a job has already been submitted in this run");
        return QUILL_ERROR;
    }

    quill_job_t *job = new_job();
    if (!job)
        return QUILL_ERR_OUT_OF_RESOURCE;
    job->jobid = next_jobid();
    job->num_procs = quill_cmd_options.num_procs;
    job->state = QUILL_JOB_STATE_INIT;
    if (!create_session_dir(job->jobid)) {
        // The job is not kept in submission yet, so its reference is dropped here.
        vesper_obj_release(&job->super);
        return QUILL_ERR_OUT_OF_RESOURCE;
    }

    s.job = job;
    // A null index means index 0, which is passed back to both callbacks.
    s.index = index ? *index : 0;
    s.launched = launched;
    s.launch_cbdata = launch_cbdata;
    s.completed = completed;
    s.complete_cbdata = complete_cbdata;
    s.launch_event = evtimer_new(quill_event_base, on_launch, nullptr);
    s.timeout_event = evtimer_new(quill_event_base, on_timeout, nullptr);
    odls_set_request({job, argv + quill_cmd_options.app_index, quill_cmd_options.tag_output});
    // The launch, and so every callback, happens from the event loop.
    event_active(s.launch_event, EV_TIMEOUT, 0);
    return QUILL_SUCCESS;
}

extern "C" int quill_submit_halt(void)
{
    if (!initialized())
        return QUILL_ERR_NOT_INITIALIZED;
    // Without a receive posted on the daemon tag, the command sent below would reach nothing.
    if (!rml_has_receive(quill_process_info.my_name, QUILL_RML_TAG_DAEMON)) {
        report_error("cannot halt: nothing receives daemon commands");
        return QUILL_ERR_UNREACH;
    }
    // calloc leaves the buffer's other fields zero; the command is a single byte.
    auto *buffer = static_cast<quill_buffer_t *>(std::calloc(1, sizeof(quill_buffer_t)));
    auto *bytes = static_cast<unsigned char *>(std::malloc(1));
    if (!buffer || !bytes) {
        std::free(buffer);
        std::free(bytes);
        return QUILL_ERR_OUT_OF_RESOURCE;
    }
    bytes[0] = QUILL_DAEMON_HALT_CMD;
    buffer->bytes = bytes;
    buffer->size = 1;
    int rc = quill_rml.send_buffer_nb(&quill_process_info.my_name, buffer, QUILL_RML_TAG_DAEMON,
                                      nullptr, nullptr);
    // A successful send only queues the command; the halt itself happens in quill_daemon_recv
    // through begin_halt.
    return rc == QUILL_SUCCESS ? QUILL_OPERATION_IN_PROGRESS : rc;
}

extern "C" void quill_daemon_recv(int status, quill_process_name_t *, quill_buffer_t *buffer,
                                  quill_rml_tag_t, void *)
{
    // Failed receives and missing or empty buffers are dropped; only the first byte is read as the
    // command.
    if (status != QUILL_SUCCESS || !buffer || buffer->size < 1 || !buffer->bytes)
        return;
    switch (buffer->bytes[0]) {
    case QUILL_DAEMON_HALT_CMD:
        debug_line("halt requested");
        begin_halt();
        break;
    case QUILL_DAEMON_KILL_LOCAL_PROCS:
        quill_odls.kill_local_procs(nullptr);
        break;
    default:
        report_error("ignoring unknown daemon command %u", buffer->bytes[0]);
        break;
    }
}

// Ends every copy at once, drops the run-time's job reference and leaves submission empty, so
// submission.job no longer blocks quill_submit_job. The signal events stay until submit_teardown.
extern "C" int quill_submit_finalize(void)
{
    if (!initialized())
        return QUILL_ERR_NOT_INITIALIZED;
    Submission &s = submission;
    odls_end_all_now();
    odls_set_request({});
    free_event(s.launch_event);
    free_event(s.timeout_event);
    if (s.job)
        vesper_obj_release(&s.job->super); // the run-time's own reference
    submission = {};
    return QUILL_SUCCESS;
}
