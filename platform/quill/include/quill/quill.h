/* quill: a run-time environment for parallel jobs.
 *
 * A front end hands its command line to quill_submit_init, submits the job
 * with quill_submit_job and drives quill_event_base until the callbacks have
 * reported the launch and the end of the job. The copies of the job run as
 * child processes of the calling process, which acts as its own daemon, or,
 * inside a Slurm allocation, as the tasks of one Slurm job step.
 */
#ifndef QUILL_QUILL_H
#define QUILL_QUILL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <vesper/vesper.h>

struct event_base;
struct timeval;

#ifdef __cplusplus
extern "C" {
#endif

/* ---- status codes ------------------------------------------------------ */

enum {
    QUILL_SUCCESS = 0,
    QUILL_ERROR = -1,
    QUILL_ERR_OUT_OF_RESOURCE = -2,
    QUILL_ERR_BAD_PARAM = -5,
    QUILL_ERR_NOT_INITIALIZED = -6,
    QUILL_ERR_NOT_FOUND = -13,
    QUILL_ERR_UNREACH = -20,
    /* Started; it completes through the event loop. */
    QUILL_OPERATION_IN_PROGRESS = -145,
};

/* ---- names ---------------------------------------------------------------- */

typedef uint32_t quill_jobid_t;
typedef uint32_t quill_vpid_t;

#define QUILL_JOBID_WILDCARD ((quill_jobid_t)0xfffffffe)
#define QUILL_VPID_WILDCARD ((quill_vpid_t)0xfffffffe)

typedef struct quill_process_name {
    quill_jobid_t jobid;
    quill_vpid_t vpid;
} quill_process_name_t;

/* Matches any peer. */
extern const quill_process_name_t quill_name_wildcard;

/* Printable text of a job identifier, "[family,local]". The text lives in a
 * small ring of buffers and stays valid for the next few calls. */
const char *quill_util_print_jobids(quill_jobid_t jobid);

/* ---- job objects ----------------------------------------------------------- */

typedef enum quill_job_state {
    QUILL_JOB_STATE_INIT = 0,
    QUILL_JOB_STATE_RUNNING,
    QUILL_JOB_STATE_FAILED_TO_START,
    QUILL_JOB_STATE_TERMINATED,
} quill_job_state_t;

typedef struct quill_job {
    vesper_object_t super;    /* header with the reference count */
    quill_jobid_t jobid;
    int32_t num_procs;
    int32_t num_terminated;
    quill_job_state_t state;
    int32_t exit_code;        /* status handed to the completed callback */
} quill_job_t;

/* ---- process-wide values ---------------------------------------------------- */

/* Parsed command line of the front end. */
typedef struct quill_cmd_options {
    int32_t num_procs;        /* -n, --np */
    bool tag_output;          /* --tag-output */
    double timeout;           /* --timeout in seconds; 0 for none */
    bool debug;               /* --debug */
    bool halt;                /* --halt */
    int app_index;            /* index in argv of the program to run, or -1 */
    int launcher;             /* --launcher: QUILL_LAUNCHER_* */
    bool oversubscribe;       /* --oversubscribe */
} quill_cmd_options_t;

/* How the copies are started (quill_cmd_options.launcher). Automatic: through
 * Slurm inside a Slurm allocation (SLURM_JOB_ID set, outside any of its job
 * steps), else locally. */
#define QUILL_LAUNCHER_AUTO 0
#define QUILL_LAUNCHER_LOCAL 1
#define QUILL_LAUNCHER_SLURM 2

/* Bits of quill_process_info.flags. */
#define QUILL_PROC_TOOL 0x1u
#define QUILL_PROC_DAEMON 0x2u
/* The process launches and owns its local copies. */
#define QUILL_PROC_LAUNCHER 0x4u

typedef struct quill_proc_info {
    quill_process_name_t my_name;
    uint32_t flags;
    int32_t pid;
    char *nodename;
    char *session_dir;        /* per-job scratch directory, or null */
} quill_proc_info_t;

extern int32_t quill_exit_status;
extern struct event_base *quill_event_base;
extern bool quill_event_base_active;
extern bool quill_debug_flag;
extern quill_cmd_options_t quill_cmd_options;
extern quill_proc_info_t quill_process_info;

/* ---- messaging ---------------------------------------------------------------- */

typedef uint32_t quill_rml_tag_t;
/* Commands for the daemon part of the process. */
#define QUILL_RML_TAG_DAEMON ((quill_rml_tag_t)1)

typedef struct quill_buffer {
    unsigned char *bytes;
    size_t size;
} quill_buffer_t;

typedef void (*quill_rml_buffer_callback_fn_t)(int status, quill_process_name_t *peer,
                                               quill_buffer_t *buffer, quill_rml_tag_t tag,
                                               void *cbdata);
typedef void (*quill_rml_send_callback_fn_t)(int status, quill_process_name_t *peer,
                                             quill_buffer_t *buffer, quill_rml_tag_t tag,
                                             void *cbdata);

/* The messaging module. Messages travel between the processes of the run;
 * this implementation knows only the process itself, so a send reaches the
 * matching posted receive through the event loop. */
typedef struct quill_rml_module {
    int (*enable_comm)(void);
    int (*finalize)(void);
    char *(*get_contact_info)(void);
    int (*set_contact_info)(const char *uri);
    int (*ping)(const char *uri, const struct timeval *tv);
    /* Takes over the buffer; cbfunc (may be null) is told when it is sent. */
    int (*send_buffer_nb)(const quill_process_name_t *peer, quill_buffer_t *buffer,
                          quill_rml_tag_t tag, quill_rml_send_callback_fn_t cbfunc,
                          void *cbdata);
    /* Posts a receive; a persistent one stays for every later message. */
    void (*recv_buffer_nb)(const quill_process_name_t *peer, quill_rml_tag_t tag,
                           bool persistent, quill_rml_buffer_callback_fn_t cbfunc,
                           void *cbdata);
    void (*recv_cancel)(const quill_process_name_t *peer, quill_rml_tag_t tag);
} quill_rml_module_t;

extern quill_rml_module_t quill_rml;

/* Handler of the daemon commands (tag QUILL_RML_TAG_DAEMON). */
void quill_daemon_recv(int status, quill_process_name_t *sender, quill_buffer_t *buffer,
                       quill_rml_tag_t tag, void *cbdata);

/* Daemon command codes: the first byte of a command message. */
#define QUILL_DAEMON_HALT_CMD 1
#define QUILL_DAEMON_KILL_LOCAL_PROCS 2

/* ---- local process control ------------------------------------------------------- */

/* Selects copies by job and rank (QUILL_VPID_WILDCARD: every rank). */
typedef struct quill_proc_selector {
    quill_jobid_t jobid;
    quill_vpid_t vpid;
} quill_proc_selector_t;

typedef struct quill_odls_module {
    /* Starts every copy of the job; 0 when all started, else the status of
     * the copy that could not be started. */
    int (*launch_local_procs)(quill_job_t *job);
    /* Sends a signal to the selected copies that still run (null: all). */
    int (*signal_local_procs)(const quill_proc_selector_t *procs, int32_t signal);
    /* Ends the selected copies that still run (null: all of them): SIGTERM,
     * SIGKILL after the grace period. Returns at once; the ends are seen
     * through the event loop. */
    int (*kill_local_procs)(const quill_proc_selector_t *procs);
} quill_odls_module_t;

extern quill_odls_module_t quill_odls;

/* ---- job submission ----------------------------------------------------------------- */

/* Reports a step of a job: launched (status 0: every copy started) or
 * completed (status 0: every copy exited 0). */
typedef void (*quill_submit_cbfunc_t)(int index, quill_job_t *job, int status, void *cbdata);

/* Reads the command line
 *   PROG [-n|--np N] [--tag-output] [--timeout SECONDS] [--debug] [--halt]
 *        [--launcher local|slurm] [--oversubscribe] [--] PROGRAM [ARGS...]
 * and sets up the process-wide values. options must be null (no options of
 * the caller's own). Usage errors are reported on standard error. */
int quill_submit_init(int argc, char **argv, void *options);
/* Starts the copies of the program named on the command line. argv must be
 * the vector given to quill_submit_init; index is handed to the callbacks. */
int quill_submit_job(char **argv, int *index, quill_submit_cbfunc_t launched, void *launch_cbdata,
                     quill_submit_cbfunc_t completed, void *complete_cbdata);
/* Asks the run-time environment to halt: QUILL_OPERATION_IN_PROGRESS, after
 * which the event loop runs until quill_event_base_active turns false. */
int quill_submit_halt(void);

/* Shut-down, in this order. */
int quill_submit_finalize(void);
int quill_finalize(void);
int quill_session_dir_cleanup(quill_jobid_t jobid);
int quill_proc_info_finalize(void);

#ifdef __cplusplus
}
#endif

#endif
