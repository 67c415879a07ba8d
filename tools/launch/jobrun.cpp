// jobrun: submits a parallel job through the run-time environment (libquill),
// drives the environment's event loop until the job has launched and
// completed, and exits with the job's status. With the environment's halt
// option it asks the environment to halt instead.
#include <quill/quill.h>
#include <vesper/vesper.h>

#include <event2/event.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace {

// Messages for the daemon part of the run-time environment arrive on this tag.
constexpr quill_rml_tag_t kDaemonCommandTag = 1;
// quill_submit_halt: the halt is under way and finishes through the event loop.
constexpr int kHaltInProgress = -145;
// quill_process_info.flags: this process owns local copies that must be ended.
constexpr uint32_t kOwnsLocalProcsFlag = 4;
// Every job of the run, for the session-directory cleanup.
constexpr quill_jobid_t kAllJobs = 0xfffffffe;

// One awaited event of the job: its launch or its completion.
struct JobTracker {
    int32_t status = 0;
    bool active = true;
    quill_job_t *job = nullptr;
};

// The callbacks may run on a thread of the libraries while the main thread
// re-reads the tracker, so the hand-over goes through the active flag.
bool awaiting(JobTracker &tracker)
{
    return std::atomic_ref<bool>(tracker.active).load(std::memory_order_acquire);
}

// Both the launched and the completed callback.
void record_job_event(int /*index*/, quill_job_t *job, int status, void *cbdata)
{
    auto *tracker = static_cast<JobTracker *>(cbdata);
    tracker->status = status;
    if (status != 0) {
        int32_t unset = 0; // the first non-zero status wins
        std::atomic_ref<int32_t>(quill_exit_status).compare_exchange_strong(unset, status);
    }
    if (job) { // a launch that failed early may come without a job
        if (vesper_uses_threads)
            std::atomic_ref<int32_t>(job->super.obj_reference_count).fetch_add(1);
        else
            ++job->super.obj_reference_count;
    }
    tracker->job = job;
    std::atomic_ref<bool>(tracker->active).store(false, std::memory_order_release);
}

void run_event_pass()
{
    event_base_loop(quill_event_base, EVLOOP_ONCE);
}

void record_failure()
{
    if (quill_exit_status == 0)
        quill_exit_status = 1;
}

void halt_environment()
{
    if (quill_submit_halt() == kHaltInProgress) {
        while (quill_event_base_active)
            run_event_pass();
        quill_exit_status = 0;
    } else {
        record_failure();
    }
}

void run_job(char **argv)
{
    JobTracker launch;
    JobTracker completion;
    if (quill_submit_job(argv, nullptr, record_job_event, &launch, record_job_event,
                         &completion) != 0) {
        record_failure();
        return;
    }

    while (quill_event_base_active && awaiting(launch))
        run_event_pass();
    if (quill_debug_flag)
        vesper_output(0, "Job %s has launched",
                      launch.job ? quill_util_print_jobids(launch.job->jobid) : "UNKNOWN");

    if (quill_event_base_active && launch.status == 0) {
        while (awaiting(completion) && quill_event_base_active)
            run_event_pass();
        if (quill_process_info.flags & kOwnsLocalProcsFlag)
            quill_odls.kill_local_procs(nullptr);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (quill_submit_init(argc, argv, nullptr) != 0)
        return 1; // the library has said why

    quill_rml.recv_buffer_nb(&quill_name_wildcard, kDaemonCommandTag, true, quill_daemon_recv,
                             nullptr);

    if (quill_cmd_options.halt)
        halt_environment();
    else
        run_job(argv);

    quill_submit_finalize();
    quill_finalize();
    quill_session_dir_cleanup(kAllJobs);
    quill_proc_info_finalize();
    if (quill_debug_flag)
        std::fprintf(stderr, "exiting with status %d\n", quill_exit_status);
    return quill_exit_status;
}
