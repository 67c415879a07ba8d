// Process-wide state of the run-time environment: the globals the front end
// reads, set-up and tear-down, job identifiers and the session directory.
#include "internal.h"

#include <event2/event.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace quill {
namespace {

// Defaults hold until quill_submit_init fills these in. program_name "jobrun" prefixes messages
// before then.
struct RuntimeState {
    bool initialized = false;
    std::string program_name = "jobrun";
    quill_jobid_t next_local_jobid = 1;
    struct sigaction saved_sigpipe = {};
    double grace_seconds = kDefaultGraceSeconds;
    bool slurm = false;
};

RuntimeState state;

// Every job object alive, so that one retained by a caller past shut-down is
// still owned by someone. Never destroyed: such jobs live until the process ends.
std::vector<quill_job_t *> &live_jobs = *new std::vector<quill_job_t *>;

// Puts the low 16 bits of the pid in the upper half, and next_jobid fills the lower half. Pid
// 70000 keeps 4464, so the first job is printed as "[4464,1]".
quill_jobid_t job_family()
{
    return static_cast<quill_jobid_t>(getpid() & 0xffff) << 16;
}

// An unset or empty variable gives the default. Accepts 0 to 3600 seconds, fractions included,
// such as "1.5". Other text is reported and the default is used.
double grace_from_environment()
{
    const char *text = std::getenv("QUILL_KILL_GRACE");
    if (!text || !*text)
        return kDefaultGraceSeconds;
    char *end = nullptr;
    errno = 0;
    double seconds = std::strtod(text, &end);
    if (errno || *end || !std::isfinite(seconds) || seconds < 0 || seconds > 3600) {
        report_error("ignoring QUILL_KILL_GRACE='%s': not a number of seconds from 0 to 3600",
                     text);
        return kDefaultGraceSeconds;
    }
    return seconds;
}

// Tagged output needs two pipes per copy; raise the soft descriptor limit
// towards the hard one when the default would not hold them.
void make_room_for_descriptors(const quill_cmd_options_t &options)
{
    if (!options.tag_output)
        return;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    // Two descriptors per copy plus 64 spare: 100 copies want 264. A soft limit of 256 with a hard
    // limit of 4096 becomes 264. A hard limit of 200 gives 200.
    rlim_t wanted = static_cast<rlim_t>(options.num_procs) * 2 + 64;
    // The soft limit is only ever raised, never lowered.
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted)
        return;
    limit.rlim_cur = (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted) ? wanted
                                                                                 : limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

void job_destruct(vesper_object_t *obj)
{
    // Registered as job_class's destructor, so a destroyed job leaves live_jobs.
    std::erase(live_jobs, reinterpret_cast<quill_job_t *>(obj));
}

const vesper_class_t job_class = {"quill_job_t", sizeof(quill_job_t), job_destruct};

int remove_entry(const char *path, const struct stat *, int type, struct FTW *)
{
    // FTW_DEPTH reports a directory as FTW_DP after its contents, so rmdir meets it already
    // emptied. Returning 0 keeps the walk going past failures.
    if (type == FTW_DP)
        rmdir(path);
    else
        unlink(path);
    return 0;
}

} // namespace

const std::string &program_name()
{
    return state.program_name;
}

void report_error(const char *format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    // vsnprintf truncates text longer than 1023 characters, and the line is prefixed with the
    // program name.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    vesper_output(0, "%s: %s", state.program_name.c_str(), text);
}

void debug_line(const char *format, ...)
{
    // Does nothing unless --debug was given; lines are prefixed with the launcher's pid.
    if (!quill_debug_flag)
        return;
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    vesper_output(0, "[quill %d] %s", static_cast<int>(quill_process_info.pid), text);
}

bool initialized()
{
    return state.initialized;
}

bool uses_slurm()
{
    return state.slurm;
}

double grace_seconds()
{
    return state.grace_seconds;
}

quill_jobid_t next_jobid()
{
    // The post-increment gives 1 for the first job, then 2, each ORed into the family; only the
    // counter's low 16 bits are used.
    return job_family() | (state.next_local_jobid++ & 0xffff);
}

quill_job_t *new_job()
{
    // A null result is passed through without being registered.
    auto *job = reinterpret_cast<quill_job_t *>(vesper_obj_new(&job_class));
    if (job)
        live_jobs.push_back(job);
    return job;
}

bool create_session_dir(quill_jobid_t jobid)
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = (tmp && *tmp) ? tmp : "/tmp";
    // $TMPDIR or /tmp, then quill.UID.FAMILY-LOCAL.XXXXXX; uid 1000 and job [4464,1] give
    // /tmp/quill.1000.4464-1.XXXXXX. mkdtemp replaces the X's and creates the directory.
    pattern += "/quill." + std::to_string(getuid()) + "." + std::to_string(jobid >> 16) + "-" +
               std::to_string(jobid & 0xffff) + ".XXXXXX";
    // mkdtemp rewrites the template in place, so it needs a writable copy.
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    if (!mkdtemp(path.data())) {
        report_error("cannot create a session directory from '%s': %s", pattern.c_str(),
                     std::strerror(errno));
        return false;
    }
    // Replaces the stored path. Only the old string is freed; its directory is left in place.
    std::free(quill_process_info.session_dir);
    quill_process_info.session_dir = strdup(path.data());
    // False if strdup fails, even though the directory was created.
    return quill_process_info.session_dir != nullptr;
}

} // namespace quill

using namespace quill;

extern "C" const char *quill_util_print_jobids(quill_jobid_t jobid)
{
    // Eight per-thread buffers, so up to eight results from one thread, such as in one printf,
    // stay valid at once. The format is "[family,local]".
    static thread_local char ring[8][32];
    static thread_local unsigned next = 0;
    char *text = ring[next++ % 8];
    if (jobid == QUILL_JOBID_WILDCARD)
        std::snprintf(text, sizeof ring[0], "[WILDCARD]");
    else
        std::snprintf(text, sizeof ring[0], "[%u,%u]", jobid >> 16, jobid & 0xffff);
    return text;
}

extern "C" int quill_submit_init(int argc, char **argv, void *options)
{
    // Callable once until quill_finalize. options must be null.
    if (state.initialized)
        return QUILL_ERROR;
    if (argc < 1 || !argv || !argv[0] || options)
        return QUILL_ERR_BAD_PARAM;

    const char *slash = std::strrchr(argv[0], '/');
    // The base name of argv[0]: "/usr/bin/prog" gives "prog", and a trailing slash leaves it
    // empty, so "jobrun" is used.
    state.program_name = slash ? slash + 1 : argv[0];
    if (state.program_name.empty())
        state.program_name = "jobrun";

    quill_exit_status = 0;
    quill_cmd_options = {};
    switch (parse_command_line(argc, argv, quill_cmd_options)) {
    case ParseResult::ok: break;
    case ParseResult::help:
        // Help and version are answers, not failures: the launcher ends
        // here, with a failure only when they could not be written.
        std::exit(std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1);
    case ParseResult::usage_error: return QUILL_ERR_BAD_PARAM;
    }
    quill_debug_flag = quill_cmd_options.debug;
    state.grace_seconds = grace_from_environment();

    quill_process_info = {};
    // The launcher is vpid 0 in its own job family.
    quill_process_info.my_name = {job_family(), 0};
    quill_process_info.flags = QUILL_PROC_LAUNCHER;
    quill_process_info.pid = getpid();
    char host[256] = {};
    // The size minus one in a zeroed buffer keeps a terminator even when the host name is
    // truncated.
    gethostname(host, sizeof host - 1);
    quill_process_info.nodename = strdup(host);

    quill_event_base = event_base_new();
    if (!quill_event_base) {
        report_error("cannot create the event base");
        // Frees nodename before failing. initialized stays false on every failure path, since it
        // is set only near the end.
        quill_proc_info_finalize();
        return QUILL_ERR_OUT_OF_RESOURCE;
    }
    // A reader that goes away must not kill the launcher with its copies
    // still running; write errors are handled where they happen.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    // The old action is saved so quill_finalize can restore it.
    sigaction(SIGPIPE, &ignore, &state.saved_sigpipe);

    make_room_for_descriptors(quill_cmd_options);
    switch (quill_cmd_options.launcher) {
    case QUILL_LAUNCHER_LOCAL: state.slurm = false; break;
    case QUILL_LAUNCHER_SLURM: state.slurm = true; break;
    // Without --launcher, slurm is chosen only inside a Slurm allocation.
    default: state.slurm = slurm_allocation_present(); break;
    }
    // Modules start after the event base exists; rml_setup creates its event on it. quill_finalize
    // tears them down in reverse order.
    rml_setup();
    odls_setup();
    slurm_setup();
    submit_setup();
    state.initialized = true;
    quill_event_base_active = true;
    debug_line("run-time initialised on %s, pid %d", quill_process_info.nodename,
               static_cast<int>(quill_process_info.pid));
    const char *slurm_job = std::getenv("SLURM_JOB_ID");
    if (state.slurm)
        debug_line("launcher: slurm (%s%s)",
                   quill_cmd_options.launcher == QUILL_LAUNCHER_SLURM ? "chosen by --launcher"
                   : "inside Slurm allocation ",
                   quill_cmd_options.launcher == QUILL_LAUNCHER_SLURM ? "" : slurm_job);
    else
        debug_line("launcher: local (%s)",
                   quill_cmd_options.launcher == QUILL_LAUNCHER_LOCAL ? "chosen by --launcher"
                   : slurm_job && *slurm_job ? "inside a step of a Slurm allocation"
                                            : "no Slurm allocation");
    return QUILL_SUCCESS;
}

extern "C" int quill_finalize(void)
{
    // Without a successful init this returns an error and leaves everything untouched.
    if (!state.initialized)
        return QUILL_ERR_NOT_INITIALIZED;
    quill_submit_finalize(); // in case the caller skipped it: no copy may outlive us
    submit_teardown();
    slurm_teardown();
    odls_teardown();
    rml_teardown();
    // Freed only after each module's teardown has run.
    event_base_free(quill_event_base);
    quill_event_base = nullptr;
    quill_event_base_active = false;
    sigaction(SIGPIPE, &state.saved_sigpipe, nullptr);
    state.initialized = false;
    return QUILL_SUCCESS;
}

extern "C" int quill_session_dir_cleanup(quill_jobid_t jobid)
{
    char *dir = quill_process_info.session_dir;
    if (!dir)
        return QUILL_SUCCESS;
    // The directory belongs to the job of this run (the first local job).
    if (jobid != QUILL_JOBID_WILDCARD && (jobid >> 16) != (quill_process_info.my_name.jobid >> 16))
        return QUILL_ERR_NOT_FOUND;
    // Removes depth-first, without following symbolic links (FTW_PHYS), with at most 16
    // descriptors open; failures are ignored.
    nftw(dir, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    std::free(dir);
    quill_process_info.session_dir = nullptr;
    return QUILL_SUCCESS;
}

extern "C" int quill_proc_info_finalize(void)
{
    // Frees both strings and then zeroes every field, including my_name.
    std::free(quill_process_info.nodename);
    std::free(quill_process_info.session_dir);
    quill_process_info = {};
    return QUILL_SUCCESS;
}
