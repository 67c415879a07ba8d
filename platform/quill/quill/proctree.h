// What a launcher needs to start a copy's process, and to find and end the
// processes a copy left behind: the children of this process (a child
// subreaper adopts the orphans of the trees below it) and process groups.
// (quill-task does the same with system calls of its own: task/syscalls.h.)
#ifndef QUILL_PROCTREE_H
#define QUILL_PROCTREE_H

#include <sys/types.h>
#include <vector>

namespace quill::proctree {

// Makes this process a child subreaper; returns the previous setting.
int become_subreaper();
void restore_subreaper(int previous);
// The children of this process, living or not yet reaped.
std::vector<pid_t> own_children();
// True while any process of the group exists (zombies included).
bool group_exists(pid_t pgid);
// Sends the signal to the process and, when it leads a group other than
// ours, to that group.
void signal_process_and_group(pid_t pid, int signal);
// Reaps the child if it has ended; true when it has (or is not ours).
bool reap_if_ended(pid_t pid);
// A wait status as a shell reports it: the exit code, or 128 + signal.
int status_from_wait(int wait_status);

// In a child between fork and exec (async-signal-safe calls only): a
// process group of its own, death_signal when the launcher dies (the child
// ends at once if it already has), the default dispositions, no blocked
// signal, and standard input from /dev/null when asked.
void prepare_child(pid_t launcher, int death_signal, bool stdin_from_null);

} // namespace quill::proctree

#endif
