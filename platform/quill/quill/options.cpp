// The front end's command line:
//   PROG [-n|--np N] [--tag-output] [--timeout SECONDS] [--debug] [--halt]
//        [--launcher local|slurm] [--oversubscribe] [--] PROGRAM [ARGS...]
#include "internal.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

namespace quill {
namespace {

// Long-only option codes start at 256, so getopt_long can return them without clashing with any
// single-byte short option such as 'n' or 'h'. Each later enumerator is one more than the one
// before it.
enum LongOnly { opt_tag_output = 256, opt_timeout, opt_debug, opt_halt, opt_launcher, opt_oversubscribe, opt_version };

// getopt_long returns an entry's last field as c. "np" and "help" return the same characters as -n
// and -h, so a single case handles both spellings. The all-null entry ends the table.
const option long_options[] = {
    {"np", required_argument, nullptr, 'n'},
    {"tag-output", no_argument, nullptr, opt_tag_output},
    {"timeout", required_argument, nullptr, opt_timeout},
    {"debug", no_argument, nullptr, opt_debug},
    {"halt", no_argument, nullptr, opt_halt},
    {"launcher", required_argument, nullptr, opt_launcher},
    {"oversubscribe", no_argument, nullptr, opt_oversubscribe},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

// Accepts only a whole decimal string from 1 to kMaxProcs. On success it writes count and returns
// true; otherwise it reports the error and leaves count unchanged. For example, "4" gives 4. "4x"
// fails because end stops at 'x', "" fails because end == text, and "0" fails the lower bound.
bool parse_count(const char *text, int32_t &count)
{
    char *end = nullptr;
    // strtol sets errno only on overflow, so a leftover value from an earlier call would reject
    // valid text.
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno || end == text || *end || value < 1 || value > kMaxProcs) {
        report_error("invalid number of copies '%s' (expected 1 to %d)", text, kMaxProcs);
        return false;
    }
    // value is at most kMaxProcs, an int printed with %d, so this narrowing keeps it.
    count = static_cast<int32_t>(value);
    return true;
}

// strtod also accepts forms such as "1.5" or "1e3", which gives 1000 seconds. "inf" and "nan"
// parse but isfinite rejects them, and "0" or a negative value fails value <= 0. seconds is
// written only on success.
bool parse_seconds(const char *text, double &seconds)
{
    char *end = nullptr;
    errno = 0;
    double value = std::strtod(text, &end);
    // Up to a year; more is surely a mistake and overflows the timers.
    if (errno || end == text || *end || !std::isfinite(value) || value <= 0 ||
        value > 365.0 * 24 * 3600) {
        report_error("invalid timeout '%s' (expected a positive number of seconds)", text);
        return false;
    }
    seconds = value;
    return true;
}

// With full false it prints the two usage lines plus a pointer to --help, for errors on stderr.
// With full true it adds the option list and exit-status rules, for --help on stdout.
void print_usage(FILE *to, bool full)
{
    const char *name = program_name().c_str();
    std::fprintf(to,
                 "Usage: %s [-n|--np N] [--tag-output] [--timeout SECONDS] [--debug] [--halt]\n"
                 "       [--launcher local|slurm] [--oversubscribe] [--] PROGRAM [ARGS...]\n",
                 name);
    if (!full) {
        std::fprintf(to, "Try '%s --help' for more information.\n", name);
        return;
    }
    std::fprintf(to,
                 "Runs N copies of PROGRAM as one job and waits for them.\n"
                 "\n"
                 "  -n, --np N           number of copies (1 to %d, default 1)\n"
                 "      --tag-output     prefix every output line with \"[RANK] \"\n"
                 "      --timeout SECONDS  end the job with status 124 after SECONDS\n"
                 "      --debug          print progress messages on standard error\n"
                 "      --halt           halt the run-time environment instead of running a job\n"
                 "      --launcher local|slurm  start the copies on this machine, or as one Slurm\n"
                 "                       job step with srun (default: slurm inside a Slurm\n"
                 "                       allocation, local elsewhere)\n"
                 "      --oversubscribe  with slurm, run more copies than the allocation's CPUs\n"
                 "  -h, --help           show this help\n"
                 "      --version        show the version of the suite\n"
                 "\n"
                 "Each copy gets QUILL_RANK (0 to N-1), QUILL_SIZE and QUILL_SESSION_DIR in its\n"
                 "environment. The exit status is the first non-zero status of a copy (128 + N\n"
                 "for a copy killed by signal N), 124 on timeout, 127 when PROGRAM is missing.\n"
                 "\n"
                 "The job ends when all of its copies have ended. Whatever they started that is\n"
                 "still running then is ended with the job: SIGTERM, then SIGKILL after the\n"
                 "grace period (QUILL_KILL_GRACE seconds, default 3); with --tag-output its\n"
                 "lines up to that point are still passed on. A copy that needs its background\n"
                 "work finished must wait for it itself. A failing copy, --timeout, or SIGINT,\n"
                 "SIGTERM, SIGHUP or SIGQUIT to %s ends the job the same way; a second\n"
                 "signal kills at once. The status after a signal is 128 + its number.\n",
                 kMaxProcs, name);
}

} // namespace

// Resets options, then fills them from argv. Returns ok when there is a program to run, or --halt
// without one. Returns help after help or version text has been printed. Returns usage_error after
// an error has been reported and the short usage shown. On ok, app_index is PROGRAM's index in
// argv, or -1 with --halt.
ParseResult parse_command_line(int argc, char **argv, quill_cmd_options_t &options)
{
    options = {};
    options.num_procs = 1;
    options.app_index = -1;

    // Stops getopt_long printing its own messages; every error is reported below in this program's
    // format.
    opterr = 0;
    optind = 0; // full re-initialisation, so that a later run parses afresh
    for (;;) {
        int longindex = 0;
        // "+": stop at the program name; its own options are not ours.
        // ":": tell a missing argument apart from an unknown option.
        int c = getopt_long(argc, argv, "+:n:h", long_options, &longindex);
        if (c == -1)
            break;
        switch (c) {
        case 'n':
            if (!parse_count(optarg, options.num_procs))
                goto usage_error;
            break;
        case opt_tag_output: options.tag_output = true; break;
        case opt_timeout:
            if (!parse_seconds(optarg, options.timeout))
                goto usage_error;
            break;
        case opt_debug: options.debug = true; break;
        case opt_halt: options.halt = true; break;
        case opt_launcher:
            if (std::strcmp(optarg, "local") == 0) {
                options.launcher = QUILL_LAUNCHER_LOCAL;
            } else if (std::strcmp(optarg, "slurm") == 0) {
                options.launcher = QUILL_LAUNCHER_SLURM;
            } else {
                report_error("invalid launcher '%s' (expected local or slurm)", optarg);
                goto usage_error;
            }
            break;
        case opt_oversubscribe: options.oversubscribe = true; break;
        // Help and the version both return help, and the caller then exits.
        case 'h': print_usage(stdout, true); return ParseResult::help;
        case opt_version:
            std::printf("%s (korvan suite) %s\n", program_name().c_str(), KORVAN_SUITE_VERSION);
            return ParseResult::help;
        case ':':
            // After a missing argument optind has moved past the option, so argv[optind - 1] is
            // its text; a trailing "--timeout" reports '--timeout'.
            report_error("option '%s' needs an argument", argv[optind - 1]);
            goto usage_error;
        default:
            // optopt holds the character of an unknown short option, so "-x" reports '-x'.
            // Otherwise the whole word from argv is reported, which covers unknown long options.
            if (optopt && optopt < 256)
                report_error("unknown option '-%c'", optopt);
            else
                report_error("unknown option '%s'", argv[optind - 1]);
            goto usage_error;
        }
    }

    // Because of "+", parsing stops at the first non-option, which leaves optind on PROGRAM. In
    // "-n 2 ./a.out -v", app_index is 3 and -v stays with the program. A "--" before PROGRAM is
    // consumed by getopt_long.
    if (optind < argc)
        options.app_index = optind;
    // --halt and a program exclude each other, and one of the two is required.
    if (options.halt && options.app_index >= 0) {
        report_error("--halt takes no program");
        goto usage_error;
    }
    if (!options.halt && options.app_index < 0) {
        report_error("no program to run");
        goto usage_error;
    }
    return ParseResult::ok;

usage_error:
    print_usage(stderr, false);
    return ParseResult::usage_error;
}

} // namespace quill
