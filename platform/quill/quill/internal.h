// Shared internals of libquill: the run-time state and the pieces that the
// submission, messaging and local-launch code hand to one another.
#ifndef QUILL_INTERNAL_H
#define QUILL_INTERNAL_H

#include <quill/quill.h>

#include <cerrno>
#include <string>
#include <sys/types.h>

struct event;

namespace quill {

// Exit status of a job ended by --timeout.
inline constexpr int kTimeoutStatus = 124;
// Exit status for a program that cannot be found, or found but not run.
inline constexpr int kNotFoundStatus = 127;
inline constexpr int kCannotExecuteStatus = 126;
// The status of a copy whose program failed to start with errno `error`.
inline int exec_failure_status(int error)
{
    return error == ENOENT || error == ENOTDIR ? kNotFoundStatus : kCannotExecuteStatus;
}
inline constexpr int kMaxProcs = 4096;
// SIGTERM-to-SIGKILL grace period unless QUILL_KILL_GRACE says otherwise.
inline constexpr double kDefaultGraceSeconds = 3.0;

// Name of the front end for messages ("jobrun").
const std::string &program_name();
// Writes "PROGRAM: message" on standard error.
void report_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Writes a debug line on stream 0 when quill_debug_flag is set.
void debug_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

// ---- command line (options.cpp) ---------------------------------------------
enum class ParseResult { ok, usage_error, help };
// Fills options from the command line; usage errors are reported on standard
// error, the help text goes to standard output.
ParseResult parse_command_line(int argc, char **argv, quill_cmd_options_t &options);

// ---- run-time state (runtime.cpp) --------------------------------------------
bool initialized();
// True when the copies are launched through Slurm (launcher choice of
// quill_submit_init); the odls operations then go to the Slurm launcher.
bool uses_slurm();
double grace_seconds();
// Allocates the next job identifier of this run.
quill_jobid_t next_jobid();
// Creates the job's scratch directory and records it in quill_process_info.
bool create_session_dir(quill_jobid_t jobid);
// Job objects: created with one reference held by the run-time until
// quill_submit_finalize; a job stays listed until its last reference goes.
quill_job_t *new_job();

// ---- messaging (rml.cpp) ------------------------------------------------------
void rml_setup();
void rml_teardown();
bool rml_has_receive(const quill_process_name_t &peer, quill_rml_tag_t tag);

// ---- local copies (odls.cpp) ------------------------------------------------------
// The job whose copies this process runs, with what the copies need.
struct LaunchRequest {
    quill_job_t *job = nullptr;
    char **app_argv = nullptr;  // program and its arguments
    bool tag_output = false;
};
void odls_setup();
void odls_teardown();
// Number of copies that have not been reaped yet.
int odls_running();
// True while copies run or what they left running is being ended; the job
// completes (on_all_copies_ended) once this turns false.
bool odls_busy();
// Second interruption: SIGKILL for everything of the job, no more grace.
void odls_kill_now();
// Ends every copy synchronously (SIGTERM, grace period, SIGKILL) and reaps
// them; for shut-down paths where the event loop no longer runs.
void odls_end_all_now();
void odls_set_request(const LaunchRequest &request);

// ---- the Slurm launcher (slurm.cpp) -------------------------------------------------
// Inside a Slurm allocation and outside its steps.
bool slurm_allocation_present();
void slurm_setup();
void slurm_teardown();
void slurm_set_request(const LaunchRequest &request);
// QUILL_OPERATION_IN_PROGRESS when srun runs (report_launch follows), else
// the launch status.
int slurm_launch(quill_job_t *job);
int slurm_signal(const quill_proc_selector_t *procs, int32_t signal);
int slurm_kill(const quill_proc_selector_t *procs);
bool slurm_busy();
void slurm_kill_now();
void slurm_end_all_now();

// ---- submission (submit.cpp) ---------------------------------------------------------
// Told by a launcher whose launch went on in the background how it ended.
void report_launch(int status);
// The handlers of SIGINT, SIGTERM, SIGHUP and SIGQUIT, set up by
// quill_submit_init and removed by quill_finalize.
void submit_setup();
void submit_teardown();
// Told by the local-launch code when a copy has ended.
void on_copy_ended(int rank, int status);
// Told when the last copy has been reaped and what they left running has
// been ended.
void on_all_copies_ended();
// Told by the halt command; completes once no copy runs.
void begin_halt();

} // namespace quill

#endif
