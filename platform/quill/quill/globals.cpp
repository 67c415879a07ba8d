// The globals the front end reads, defined once for both builds of the
// library (the real one and the scripted one).
#include <quill/quill.h>

int32_t quill_exit_status = 0;
struct event_base *quill_event_base = nullptr;
bool quill_event_base_active = false;
bool quill_debug_flag = false;
quill_cmd_options_t quill_cmd_options = {};
quill_proc_info_t quill_process_info = {};
const quill_process_name_t quill_name_wildcard = {QUILL_JOBID_WILDCARD, QUILL_VPID_WILDCARD};
