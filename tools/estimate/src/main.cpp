// dirweigh: estimates the room a new filesystem needs to hold a copy of
// each directory tree named on the command line.
#include "weigh.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libintl.h>
#include <string>
#include <unistd.h>

namespace {

using namespace dirweigh;

// dcgettext with a null domain uses the domain that main selects with textdomain; when a message
// has no translation it is returned as given, so each format string must still match its
// arguments.
const char *tr(const char *message)
{
    return dcgettext(nullptr, message, LC_MESSAGES);
}

const char *program_name = "dirweigh";

void set_program_name(const char *argv0)
{
    if (argv0 == nullptr)
        return;
    const char *slash = std::strrchr(argv0, '/');
    // Keeps only the text after the last slash, e.g. "/usr/bin/dirweigh" gives "dirweigh"; a null
    // argv0 leaves the default name in place.
    program_name = slash ? slash + 1 : argv0;
}

// Results that never reached their reader are not a success.
int finish_output(int status)
{
    // errno is cleared first, so a failure seen only through ferror, with errno still 0, is
    // reported as EIO rather than as a stale error; on /dev/full the flush itself fails with
    // ENOSPC.
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, tr("%s: write error: %s\n"), program_name,
                     std::strerror(errno != 0 ? errno : EIO));
        return 1;
    }
    return status;
}

// Always writes to stderr and exits with status 1, even for -h, so stdout stays empty.
[[noreturn]] void usage()
{
    std::fprintf(stderr, tr("Usage: %s [opts] directory [directory ...]\n"
                            "\t-b blocksize (fundamental filesystem blocksize)\n"
                            "\t-i logsize (internal log size)\n"
                            "\t-e logsize (external log size)\n"
                            "\t-v prints more verbose messages\n"
                            "\t-V prints version and exits\n"
                            "\t-h prints this usage message\n\n"
                            "Note:\tblocksize may have 'k' appended to indicate x1024\n"
                            "\tlogsize may also have 'm' appended to indicate (1024 x 1024)\n"),
                 program_name);
    std::exit(1);
}

// A log size argument; negative sizes would wrap to huge ones, so they are
// refused like any other bad size.
uint64_t log_size_argument(const char *text)
{
    const uint64_t size = parse_size(text);
    // parse_size hands back strtoll's signed value as unsigned, and casting it back finds
    // negatives: "-1m" becomes -1048576 and is refused, while "-0" is 0 and is accepted.
    if (static_cast<int64_t>(size) < 0) {
        std::fprintf(stderr, tr("logsize %lld too small\n"), static_cast<long long>(size));
        usage();
    }
    return size;
}

// Option values after parsing. log_size holds bytes whichever of -i or -e set it, and internal_log
// and external_log are never both true.
struct Settings {
    uint64_t block_size = 4096;
    uint64_t log_size = 0;  // bytes; 0 until given or defaulted
    bool log_size_given = false;
    bool internal_log = false;
    bool external_log = false;
    bool verbose = false;
    int debug = 0;
};

Settings read_options(int argc, char **argv)
{
    Settings s;
    int letter;
    // -d is accepted but missing from the usage text; each -d raises the debug level, and any
    // level above zero prints the counters.
    while ((letter = getopt(argc, argv, "b:hdve:i:V")) != -1) {
        switch (letter) {
        case 'b':
            s.block_size = parse_size(optarg);
            if (s.block_size == 0) {
                // parse_size gives 0 for any text it cannot read, so 0 is the only value this
                // message can report.
                std::fprintf(stderr, tr("blocksize %llu too small\n"), 0ULL);
                usage();
            }
            if (s.block_size > kMaxBlockSize) {
                std::fprintf(stderr, tr("blocksize %llu too large\n"),
                             static_cast<unsigned long long>(s.block_size));
                usage();
            }
            break;
        case 'i':
            // A repeated -i is allowed and the last size wins; only mixing -i with -e is refused,
            // in either order.
            if (s.external_log) {
                std::fprintf(stderr, "%s", tr("already have external log noted, can't have both\n"));
                usage();
            }
            s.internal_log = true;
            s.log_size = log_size_argument(optarg);
            s.log_size_given = true;
            break;
        case 'e':
            if (s.internal_log) {
                std::fprintf(stderr, "%s", tr("already have internal log noted, can't have both\n"));
                usage();
            }
            s.external_log = true;
            s.log_size = log_size_argument(optarg);
            s.log_size_given = true;
            break;
        case 'v':
            s.verbose = true;
            break;
        case 'd':
            s.debug++;
            break;
        case 'V':
            std::printf(tr("%s version %s\n"), program_name, "5.12.0");
            std::exit(finish_output(0));
        default:  // -h, and whatever getopt has already complained about
            usage();
        }
    }
    // With neither -i nor -e the log counts as internal and so enters the estimate; for example,
    // "-b 1024" alone ends with a 1024000-byte internal log.
    if (!s.internal_log && !s.external_log)
        s.internal_log = true;
    // The default follows the final block size, whatever order -b came in.
    if (!s.log_size_given)
        s.log_size = kDefaultLogBlocks * s.block_size;
    return s;
}

// Prints the raw counters, one per line and in a fixed order, ahead of the estimate.
void print_debug(const TreeCounts &c)
{
    auto out = [](const char *format, uint64_t value) {
        std::printf(tr(format), static_cast<unsigned long long>(value));
    };
    out("dirsize=%llu\n", c.dirsize);
    out("fullblocks=%llu\n", c.fullblocks);
    out("isize=%llu\n", c.isize);
    out("%llu regular files\n", c.regular_files);
    out("%llu symbolic links\n", c.symlinks);
    out("%llu directories\n", c.directories);
    out("%llu special files\n", c.special_files);
}

// Prints the estimate of one tree; false when the tree could not be
// walked to the end, in which case nothing but a message is printed.
bool report_tree(const Settings &s, const char *path)
{
    TreeCounts counts;
    // walk_tree zeroes the counts itself. A root that is missing or unreadable still completes,
    // with zero counts, so it gets an estimate made of the fixed blocks and the log alone.
    switch (walk_tree(path, s.block_size, counts)) {
    case WalkStatus::complete:
        break;
    case WalkStatus::too_deep:
        std::fprintf(stderr, tr("%s: %s: more than %d directory levels, not estimated\n"),
                     program_name, path, kMaxWalkDepth);
        return false;
    case WalkStatus::no_thread:
        // errno here is the thread error code that walk_tree stored.
        std::fprintf(stderr, tr("%s: %s: cannot walk the tree: %s\n"), program_name, path,
                     std::strerror(errno));
        return false;
    }
    if (s.debug)
        print_debug(counts);

    // An external log adds nothing to the block count; it is reported on its own line further
    // down.
    const uint64_t blocks =
        estimate_blocks(counts, s.block_size, s.internal_log ? s.log_size : 0);
    // For example, an empty tmpfs directory at 4096-byte blocks gives 1000 log + 137 fixed + 1
    // directory block = 1138 blocks, and 1138 × 4096 bytes is about 4.4 MB.
    const double megabytes = to_megabytes(blocks, s.block_size);

    if (s.verbose) {
        // The path is cut to 39 bytes to fit the padded first column. The last column shows the
        // log in bytes, even when the log is external.
        constexpr size_t kPathColumn = 39;
        const std::string shown = std::string(path).substr(0, kPathColumn);
        std::printf(tr("%-39s %5llu %8llu %10.1fMB %10llu\n"), shown.c_str(),
                    static_cast<unsigned long long>(s.block_size),
                    static_cast<unsigned long long>(blocks), megabytes,
                    static_cast<unsigned long long>(s.log_size));
        return true;
    }
    std::printf(tr("%s will take about %.1f megabytes\n"), path, megabytes);
    if (s.external_log) {
        std::printf(tr("\twith the external log using %llu blocks "),
                    static_cast<unsigned long long>(s.log_size / s.block_size));
        std::printf(tr("or about %.1f megabytes\n"), to_megabytes(s.log_size, 1));
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    std::setlocale(LC_ALL, "");
    bindtextdomain("fernkit", "/usr/share/locale");
    textdomain("fernkit");

    // With argc 0 there is no argv[0], so the usage text uses the default program name.
    if (argc < 1)
        usage();
    set_program_name(argv[0]);

    const Settings settings = read_options(argc, argv);
    if (optind >= argc)
        usage();

    // The verbose header is printed once, before any tree.
    if (settings.verbose)
        std::printf("%s", tr("directory                               bsize   blocks    megabytes    logsize\n"));
    int status = 0;
    for (int i = optind; i < argc; i++) {
        // A failed tree only sets the status to 1; the trees after it are still reported.
        if (!report_tree(settings, argv[i]))
            status = 1;
    }

    // The exit status also becomes 1 when any output could not be written.
    return finish_output(status);
}
