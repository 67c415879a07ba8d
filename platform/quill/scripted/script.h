// The scripted stand-in of the run-time environment, made only for tests of
// front ends. Instead of launching anything it plays back the answers and
// callback statuses set in the QUILL_SCRIPT environment variable and appends
// one line per call it receives to the file named by QUILL_TRACE.
//
// QUILL_SCRIPT is a comma-separated list of key=value (all optional):
//   init=N            result of quill_submit_init (default 0)
//   halt_flag=0|1     halt flag of quill_cmd_options
//   debug=0|1         quill_debug_flag
//   flags=N           quill_process_info.flags
//   threads=0|1       vesper_uses_threads
//   exit_status=N     quill_exit_status right after initialisation
//   halt=N            result of quill_submit_halt (default -145)
//   halt_passes=N     event-loop passes until a started halt marks the base inactive (2)
//   submit=N          result of quill_submit_job (default 0)
//   launch=N          launch status (default 0)
//   launch_job=0|1    pass the job object to the launched callback (default 1)
//   launch_pass=N     event-loop pass on which the launched callback runs (default 2)
//   complete=N|none   completion status, or never complete (default 0)
//   complete_pass=N   pass on which the completed callback runs (default 4)
//   inactive_pass=N   pass on which the base is marked inactive (default never)
//   jobid=N           the job's identifier (default 0x00070001)
#ifndef QUILL_SCRIPTED_SCRIPT_H
#define QUILL_SCRIPTED_SCRIPT_H

#ifdef __cplusplus
extern "C" {
#endif

// Value of a script key, or fallback when the key is absent.
long vesper_script_value(const char *key, long fallback);
// True when the key is present with the text "none".
int vesper_script_is_none(const char *key);
// Appends one line to the trace file.
void vesper_script_trace(const char *format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
