// Scripted run-time library: see script.h. Every operation records its call
// in the trace; the callbacks run from the event loop on the passes the
// script names, and afterwards the tracker they were given is read back into
// the trace, so tests see exactly what the front end recorded.
#include "script.h"

#include <quill/quill.h>

#include <event2/event.h>

#include <cstdio>
#include <cstdlib>

namespace {

// What the front end's tracker is expected to look like.
struct TrackerView {
    // call_back reads the callback data through this layout, so a front end's tracker must start
    // with these three fields in this order for the traced values to mean anything.
    int32_t status;
    bool active;
    quill_job_t *job;
};

// Which sequence on_tick plays: nothing, the launched and completed callbacks, or a halt.
enum class Mode { idle, job, halt };

// pass counts the ticks since start_playback, 1 on the first; the job, index and callbacks are
// those given to quill_submit_job.
struct Playback {
    Mode mode = Mode::idle;
    event *tick = nullptr;
    long pass = 0;
    quill_job_t *job = nullptr;
    int index = 0;
    quill_submit_cbfunc_t launched = nullptr;
    void *launch_cbdata = nullptr;
    quill_submit_cbfunc_t completed = nullptr;
    void *complete_cbdata = nullptr;
};

Playback playback;

// No constructor or destructor: vesper_obj_new only zero-fills cls_sizeof bytes and sets the class
// and a count of 1.
const vesper_class_t job_class = {"quill_job_t", sizeof(quill_job_t), nullptr};

// Names a pointer in the trace as null, as known_name when it equals known, or as other.
const char *name_of(const void *pointer, const void *known, const char *known_name)
{
    if (!pointer)
        return "null";
    return pointer == known ? known_name : "other";
}

// The tracker is read after the callback returns, so the trace shows what the front end stored;
// the refcount is -1 when there is no job. with_job false hands the callback a null job, as
// launch_job=0 asks.
void call_back(const char *which, quill_submit_cbfunc_t cb, void *cbdata, int status, bool with_job)
{
    quill_job_t *job = with_job ? playback.job : nullptr;
    vesper_script_trace("%s status=%d job=%s", which, status, job ? "set" : "null");
    if (cb)
        cb(playback.index, job, status, cbdata);
    const auto *tracker = static_cast<const TrackerView *>(cbdata);
    if (tracker)
        vesper_script_trace("%s tracker status=%d active=%d job=%s refcount=%d exit_status=%d",
                            which, tracker->status, tracker->active ? 1 : 0,
                            tracker->job == playback.job ? "same" : tracker->job ? "other" : "null",
                            playback.job ? playback.job->super.obj_reference_count : -1,
                            quill_exit_status);
}

// An eager tick comes on the next loop pass, any other one after 1 ms.
void schedule_tick(bool eager)
{
    timeval soon{0, eager ? 0 : 1000};
    evtimer_add(playback.tick, &soon);
}

// Each tick is one numbered pass. With the defaults a job is launched on pass 2 and completed on
// pass 4, and ticks then come every millisecond. With inactive_pass=3 the base turns inactive on
// pass 3 and the completed callback of pass 4 never runs.
void on_tick(evutil_socket_t, short, void *)
{
    long pass = ++playback.pass;
    bool more = false;
    if (playback.mode == Mode::halt) {
        if (pass == vesper_script_value("halt_passes", 2)) {
            vesper_script_trace("pass %ld: halt done, base inactive", pass);
            quill_event_base_active = false;
        }
        // With the default of 2, passes 1 and 2 are eager and later ones slow.
        more = pass < vesper_script_value("halt_passes", 2);
    } else if (playback.mode == Mode::job) {
        long inactive_pass = vesper_script_value("inactive_pass", -1);
        long launch_pass = vesper_script_value("launch_pass", 2);
        long complete_pass = vesper_script_value("complete_pass", 4);
        if (pass == inactive_pass) {
            vesper_script_trace("pass %ld: base inactive", pass);
            quill_event_base_active = false;
        }
        // A non-positive inactive_pass, like the default -1, never stops the callbacks.
        bool stopped = inactive_pass > 0 && pass >= inactive_pass;
        if (!stopped && pass == launch_pass)
            call_back("launched", playback.launched, playback.launch_cbdata,
                      static_cast<int>(vesper_script_value("launch", 0)),
                      vesper_script_value("launch_job", 1) != 0);
        // complete=none leaves the completed callback out, so a front end waiting for it hangs,
        // which the slow ticks make visible.
        if (!stopped && pass == complete_pass && !vesper_script_is_none("complete"))
            call_back("completed", playback.completed, playback.complete_cbdata,
                      static_cast<int>(vesper_script_value("complete", 0)), true);
        // Ticks stay eager until the last scripted pass has been reached.
        more = pass < launch_pass || pass < complete_pass || pass < inactive_pass;
    }
    // Past the script the loop idles (slowly), so that a front end that waits
    // for an event that never comes shows up as a hang, not as a busy spin.
    schedule_tick(more);
}

// Restarting resets the pass count, so a halt after a job counts its passes from 1 again.
void start_playback(Mode mode)
{
    playback.mode = mode;
    playback.pass = 0;
    schedule_tick(true);
}

// The transport stubs only trace their call and report success; no message is ever sent or
// received.
int rml_enable_comm() { vesper_script_trace("rml.enable_comm"); return 0; }
int rml_finalize() { vesper_script_trace("rml.finalize"); return 0; }
char *rml_get_contact_info() { vesper_script_trace("rml.get_contact_info"); return nullptr; }
int rml_set_contact_info(const char *) { vesper_script_trace("rml.set_contact_info"); return 0; }
int rml_ping(const char *, const struct timeval *) { vesper_script_trace("rml.ping"); return 0; }

int rml_send_buffer_nb(const quill_process_name_t *, quill_buffer_t *, quill_rml_tag_t,
                       quill_rml_send_callback_fn_t, void *)
{
    vesper_script_trace("rml.send_buffer_nb");
    return 0;
}

// The callback is compared with this file's quill_daemon_recv, so the trace shows whether the
// front end registered the daemon receiver.
void rml_recv_buffer_nb(const quill_process_name_t *peer, quill_rml_tag_t tag, bool persistent,
                        quill_rml_buffer_callback_fn_t cbfunc, void *cbdata)
{
    vesper_script_trace("rml.recv_buffer_nb peer=%s tag=%u persistent=%d cbfunc=%s cbdata=%s",
                        name_of(peer, &quill_name_wildcard, "wildcard"), tag, persistent ? 1 : 0,
                        name_of(reinterpret_cast<const void *>(cbfunc),
                                reinterpret_cast<const void *>(&quill_daemon_recv),
                                "quill_daemon_recv"),
                        cbdata ? "set" : "null");
}

void rml_recv_cancel(const quill_process_name_t *, quill_rml_tag_t)
{
    vesper_script_trace("rml.recv_cancel");
}

int odls_launch_local_procs(quill_job_t *)
{
    vesper_script_trace("odls.launch_local_procs");
    return 0;
}

int odls_signal_local_procs(const quill_proc_selector_t *, int32_t)
{
    vesper_script_trace("odls.signal_local_procs");
    return 0;
}

// Only whether a process selector was given is traced.
int odls_kill_local_procs(const quill_proc_selector_t *procs)
{
    vesper_script_trace("odls.kill_local_procs procs=%s", procs ? "set" : "null");
    return 0;
}

} // namespace

// Positional initialisers: the functions must be listed in the order of the struct's members.
quill_rml_module_t quill_rml = {
    rml_enable_comm, rml_finalize, rml_get_contact_info, rml_set_contact_info,
    rml_ping,        rml_send_buffer_nb, rml_recv_buffer_nb, rml_recv_cancel,
};

quill_odls_module_t quill_odls = {
    odls_launch_local_procs,
    odls_signal_local_procs,
    odls_kill_local_procs,
};

extern "C" void quill_daemon_recv(int, quill_process_name_t *, quill_buffer_t *, quill_rml_tag_t,
                                  void *)
{
    vesper_script_trace("quill_daemon_recv");
}

// Returns a static buffer that the next call overwrites. The default jobid 0x00070001 prints as
// [7,1]: the upper 16 bits, then the lower 16.
extern "C" const char *quill_util_print_jobids(quill_jobid_t jobid)
{
    vesper_script_trace("print_jobids 0x%08x", jobid);
    static char text[32];
    std::snprintf(text, sizeof text, "[%u,%u]", jobid >> 16, jobid & 0xffff);
    return text;
}

// A nonzero init result is returned before the event base and tick exist; on success the globals a
// front end reads are set from the script.
extern "C" int quill_submit_init(int argc, char **, void *options)
{
    vesper_script_trace("submit_init argc=%d options=%s", argc, options ? "set" : "null");
    int result = static_cast<int>(vesper_script_value("init", 0));
    if (result != 0)
        return result;
    quill_event_base = event_base_new();
    playback.tick = evtimer_new(quill_event_base, on_tick, nullptr);
    quill_event_base_active = true;
    quill_debug_flag = vesper_script_value("debug", 0) != 0;
    quill_cmd_options.halt = vesper_script_value("halt_flag", 0) != 0;
    quill_process_info.flags = static_cast<uint32_t>(vesper_script_value("flags", 0));
    quill_exit_status = static_cast<int32_t>(vesper_script_value("exit_status", 0));
    return 0;
}

extern "C" int quill_submit_job(char **argv, int *index, quill_submit_cbfunc_t launched,
                                void *launch_cbdata, quill_submit_cbfunc_t completed,
                                void *complete_cbdata)
{
    // same_callback is 1 when one function serves both callbacks; distinct_trackers is 1 when both
    // data pointers are set and differ.
    vesper_script_trace("submit_job argv=%s index=%s same_callback=%d distinct_trackers=%d",
                        argv ? "set" : "null", index ? "set" : "null",
                        launched && launched == completed ? 1 : 0,
                        launch_cbdata && complete_cbdata && launch_cbdata != complete_cbdata ? 1 : 0);
    // A nonzero submit result leaves no job and starts no playback.
    int result = static_cast<int>(vesper_script_value("submit", 0));
    if (result != 0)
        return result;
    // The job starts with a reference count of 1, which the front end's retains and releases then
    // change, as traced.
    playback.job = reinterpret_cast<quill_job_t *>(vesper_obj_new(&job_class));
    playback.job->jobid = static_cast<quill_jobid_t>(vesper_script_value("jobid", 0x00070001));
    playback.index = index ? *index : 0;
    playback.launched = launched;
    playback.launch_cbdata = launch_cbdata;
    playback.completed = completed;
    playback.complete_cbdata = complete_cbdata;
    start_playback(Mode::job);
    return 0;
}

// Only an in-progress result, the default, starts the halt playback; any other result is returned
// with no further effect.
extern "C" int quill_submit_halt(void)
{
    vesper_script_trace("submit_halt");
    int result = static_cast<int>(vesper_script_value("halt", QUILL_OPERATION_IN_PROGRESS));
    if (result == QUILL_OPERATION_IN_PROGRESS)
        start_playback(Mode::halt);
    return result;
}

extern "C" int quill_submit_finalize(void)
{
    // The job is freed whatever its count, after the count is traced to show the front end's
    // balance of retains and releases.
    if (playback.job) {
        vesper_script_trace("submit_finalize job refcount=%d",
                            playback.job->super.obj_reference_count);
        std::free(playback.job); // a test double: the retains of the front end end here too
    } else {
        vesper_script_trace("submit_finalize");
    }
    playback.job = nullptr;
    return 0;
}

// Frees the tick before the base it belongs to, then clears playback so that a later
// quill_submit_init starts fresh.
extern "C" int quill_finalize(void)
{
    vesper_script_trace("finalize");
    if (playback.tick)
        event_free(playback.tick);
    playback = {};
    if (quill_event_base)
        event_base_free(quill_event_base);
    quill_event_base = nullptr;
    return 0;
}

extern "C" int quill_session_dir_cleanup(quill_jobid_t jobid)
{
    vesper_script_trace("session_dir_cleanup 0x%08x", jobid);
    return 0;
}

extern "C" int quill_proc_info_finalize(void)
{
    vesper_script_trace("proc_info_finalize");
    return 0;
}
