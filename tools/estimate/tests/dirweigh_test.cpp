/*
 * Tests the dirweigh library calls directly, and tests the built program DIRWEIGH_BIN as a child
 * process. run forks and execs the program in the C locale, with stdout and stderr captured to
 * files. walk_counts reads back the counters that -d prints, and make_chain and remove_chain build
 * and remove deep directory chains using only descriptor-relative calls. Each tree is built in a
 * TempDir that is removed when it goes out of scope. Tests that must mount a filesystem, or run as
 * another user, skip when they cannot.
 */
#include "weigh.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <ftw.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace dirweigh;

namespace {

// mkdtemp creates the directory with mode 0700; widening it to 0755 lets a child that has dropped
// to another user enter the directory. The destructor removes the tree and ignores any errors.
struct TempDir {
    fs::path path;
    TempDir()
    {
        char name[] = "/tmp/dirweigh-test-XXXXXX";
        path = mkdtemp(name);
        fs::permissions(path, fs::perms(0755));
    }
    ~TempDir()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// status holds the exit code, or 128 plus the signal number; -1 only if no child result was filled
// in.
struct Result {
    int status = -1;
    std::string out, err;
};

std::string slurp(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Runs dirweigh in the C locale; everything the child needs is prepared
// before fork, since other threads may be running.
Result run(std::vector<std::string> args, const char *out_path = nullptr, bool as_nobody = false)
{
    // A single capture directory serves every run in the process. Each run truncates the out and
    // err files, so their contents are read before run returns.
    static TempDir capture;
    const std::string out_file = out_path ? out_path : (capture.path / "out").string();
    const std::string err_file = (capture.path / "err").string();
    args.insert(args.begin(), "dirweigh");
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    char locale[] = "LC_ALL=C";
    char *envp[] = {locale, nullptr};

    pid_t pid = fork();
    if (pid == 0) {
        // The capture files are opened before privileges are dropped, so they are created by the
        // calling user.
        dup2(open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666), 1);
        dup2(open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666), 2);
        // Supplementary groups and the gid must be changed before setuid, because afterwards the
        // process may no longer change them. Exit codes 126 and 127 keep a failed drop or exec
        // apart from the program's own 0 and 1.
        if (as_nobody && (setgroups(0, nullptr) || setgid(65534) || setuid(65534)))
            _exit(126);
        // The environment holds only LC_ALL=C, so messages and strerror texts come out in the
        // untranslated English the tests compare against.
        execve(DIRWEIGH_BIN, argv.data(), envp);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // When out_path is given, stdout went to that file (for example /dev/full), so no output is
    // read back.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
            out_path ? "" : slurp(out_file), slurp(err_file)};
}

// The counters that -d prints ahead of the estimate.
TreeCounts walk_counts(const fs::path &root, bool as_nobody = false)
{
    Result r = run({"-d", root.string()}, nullptr, as_nobody);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    unsigned long long v[7] = {};
    EXPECT_EQ(7, std::sscanf(r.out.c_str(),
                             "dirsize=%llu\nfullblocks=%llu\nisize=%llu\n%llu regular files\n"
                             "%llu symbolic links\n%llu directories\n%llu special files\n",
                             &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]));
    // v holds the counters in printed order (dirsize, fullblocks, isize, ...), and they are
    // rearranged here into TreeCounts field order.
    return {v[2], v[0], v[1], v[3], v[4], v[5], v[6]};
}

// A chain of directories "d/d/d/..." levels deep below root, made one
// level at a time so that no path has to fit in PATH_MAX.
void make_chain(const fs::path &root, int levels)
{
    // Each step opens the new level through the descriptor of the one above and then closes the
    // parent, so only two descriptors are ever open.
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < levels; i++) {
        ASSERT_EQ(0, mkdirat(fd, "d", 0755)) << i;
        int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(next, 0) << i;
        fd = next;
    }
    close(fd);
}

// Removes such a chain without deep paths or deep recursion: down to its
// bottom, then up through ".." removing each level on the way.
void remove_chain(const fs::path &root)
{
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    int depth = 0;
    // Descends until no "d" can be opened, counting the levels on the way; the second loop then
    // climbs that many levels through "..".
    for (int next; (next = openat(fd, "d", O_RDONLY | O_DIRECTORY)) >= 0; depth++) {
        close(fd);
        fd = next;
    }
    for (; depth > 0; depth--) {
        int parent = openat(fd, "..", O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(parent, 0);
        ASSERT_EQ(0, unlinkat(parent, "d", AT_REMOVEDIR));
        fd = parent;
    }
    close(fd);
}

}  // namespace

TEST(Arithmetic, SizeArgumentsAndOverflow)
{
    // "0x1000" is read as hex and "010" as octal; "4kk" has two characters after the number and
    // gives 0. "8589934592g" is 2^33 × 2^30 = 2^63, one past LLONG_MAX, so it saturates.
    const std::pair<const char *, uint64_t> cases[] = {
        {"4k", 4096}, {"4kk", 0}, {"4x", 0}, {"0x1000", 4096}, {"010", 8}, {"10m", 10485760},
        {"1g", 1ULL << 30}, {"", 0}, {"-1", UINT64_MAX},
        // Out of range once scaled: saturates like strtoll, never wraps to small.
        {"8589934592g", uint64_t(LLONG_MAX)}, {"-8589934593g", uint64_t(LLONG_MIN)},
    };
    for (auto [text, expected] : cases)
        EXPECT_EQ(expected, parse_size(text)) << text;
    // A log of UINT64_MAX bytes at block size 1 would wrap the sum; the sum saturates instead.
    EXPECT_EQ(UINT64_MAX, estimate_blocks(TreeCounts{}, 1, UINT64_MAX));

    struct stat64 garbage;  // what nftw passes with FTW_NS
    std::memset(&garbage, 0xa5, sizeof garbage);
    TreeCounts c;
    // The record is filled with 0xa5 bytes to stand for garbage; with FTW_NS every counter must
    // stay zero.
    count_walked_entry(c, "gone", &garbage, FTW_NS, 4096);
    EXPECT_EQ(0u, c.isize + c.dirsize + c.fullblocks + c.regular_files + c.directories);
}

TEST(Cli, BadOptionsGiveMessageAndUsage)
{
    const std::string none = "/does/not/exist";
    // Every case must exit with 1 and an empty stdout, and stderr must hold the given message
    // followed by the whole usage text. "-x" is reported by getopt itself, and "-v" with no
    // directory fails the check for a missing operand.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-b", "4kk", none}, "blocksize 0 too small\n"},
        {{"-b", "65537", none}, "blocksize 65537 too large\n"},
        {{"-i", "1m", "-e", "1m", none}, "already have internal log noted, can't have both\n"},
        {{"-e", "1m", "-i", "1m", none}, "already have external log noted, can't have both\n"},
        {{"-x", none}, "dirweigh: invalid option -- 'x'\n"},
        {{"-h", none}, ""},
        {{"-v"}, ""},
    };
    for (auto &[args, message] : cases) {
        Result r = run(args);
        EXPECT_EQ(1, r.status) << args[0];
        EXPECT_EQ("", r.out) << args[0];
        EXPECT_TRUE(r.err.starts_with(message + "Usage: dirweigh [opts] directory [directory ...]\n"));
        EXPECT_TRUE(r.err.ends_with("(1024 x 1024)\n")) << r.err;
    }
    EXPECT_EQ("dirweigh version 5.12.0\n", run({"-V"}).out);

    // Negative log sizes would wrap to huge ones; -b calls them too large.
    const std::pair<std::vector<std::string>, std::string> negative[] = {
        {{"-i", "-5", none}, "logsize -5 too small\n"},
        {{"-e", "-1m", none}, "logsize -1048576 too small\n"},
        {{"-i", "1m", "-i", "-0x10", none}, "logsize -16 too small\n"},
        {{"-e", "-99999999999999999999", none}, "logsize -9223372036854775808 too small\n"},
        {{"-b", "-1", none}, "blocksize 18446744073709551615 too large\n"},
    };
    for (auto &[args, message] : negative) {
        Result r = run(args);
        EXPECT_EQ(1, r.status) << args[1];
        EXPECT_EQ("", r.out) << args[1];
        EXPECT_TRUE(r.err.starts_with(message + "Usage: dirweigh")) << r.err;
    }
    // A log size of zero is not negative, so the program accepts it and runs.
    EXPECT_EQ(0, run({"-i", "-0", none}).status);
    EXPECT_EQ(0, run({"-e", "0", none}).status);
    // Results that never reached their reader are not a success.
    Result full = run({none}, "/dev/full");
    EXPECT_EQ(1, full.status);
    EXPECT_EQ("dirweigh: write error: No space left on device\n", full.err);
    full = run({"-V"}, "/dev/full");
    EXPECT_EQ(1, full.status);
    EXPECT_EQ("dirweigh: write error: No space left on device\n", full.err);
}

TEST(Cli, EmptyDirectoryAndLogPlacement)
{
    TempDir t;
    const std::string d = (t.path / "d").string();
    fs::create_directory(d);
    struct stat64 st;
    ASSERT_EQ(0, stat64(d.c_str(), &st));
    // Directories that report a size of at least one block get a second block in dirsize.
    const bool second_block = st.st_size >= 4096;  // ext4 says 4096, tmpfs far less

    TreeCounts c = walk_counts(d);
    EXPECT_EQ(256u, c.isize);
    EXPECT_EQ(d.size() + 24 + (second_block ? 8192 : 4096), c.dirsize);

    char row[200];  // the path column is cut to 39 bytes
    // The blocks column is 1000 default log blocks + 137 fixed + the one or two directory blocks.
    // "-b 0x1000" is the same as 4096, and naming d twice gives two identical rows.
    std::snprintf(row, sizeof row, "%-39s  4096 %8d        4.4MB    4096000\n",
                  d.substr(0, 39).c_str(), 1000 + 137 + (second_block ? 2 : 1));
    EXPECT_EQ("directory                               bsize   blocks    megabytes    logsize\n" +
                  std::string(row) + row,
              run({"-v", "-b", "0x1000", d, d}).out);

    EXPECT_EQ(d + " will take about 4.4 megabytes\n", run({d}).out);
    // The default log is 1000 blocks of the final block size ...
    EXPECT_EQ(d + " will take about 1.1 megabytes\n", run({"-b", "1024", d}).out);
    // ... a given one keeps its bytes whatever -b comes later.
    EXPECT_EQ(d + " will take about 10.1 megabytes\n", run({"-i", "10m", "-b", "1k", d}).out);
    // With an external log only 137 + 1 blocks of 4096 bytes remain, about 0.5 MB, and 10m / 4096
    // gives 2560 log blocks.
    EXPECT_EQ(d + " will take about 0.5 megabytes\n"
                  "\twith the external log using 2560 blocks or about 10.0 megabytes\n",
              run({"-e", "10m", d}).out);
    EXPECT_TRUE(run({"-v", "-e", "10m", d}).out.ends_with("0.5MB   10485760\n"));
    // A path that does not exist is estimated with zero counts, so only the fixed and log blocks
    // remain.
    EXPECT_EQ("/nowhere will take about 4.4 megabytes\n", run({"/nowhere"}).out);
}

TEST(Walk, LinksSparseFilesAndSpecials)
{
    TempDir t;
    fs::create_directory(t.path / "sub");
    // A link target of 75 bytes is at kShortLinkMax and adds no blocks; 76 bytes costs one block.
    // That block, plus the one block for the sparse file with nothing allocated, gives the
    // expected fullblocks of 2.
    fs::create_symlink(std::string(75, 'a'), t.path / "short");  // lives in the inode
    fs::create_symlink(std::string(76, 'b'), t.path / "long");   // costs one block
    // The walk does not follow links, so /usr counts as a link and nothing below it is counted.
    fs::create_directory_symlink("/usr", t.path / "usr");        // not followed
    std::ofstream(t.path / "sub" / "sparse").close();
    fs::resize_file(t.path / "sub" / "sparse", 1 << 20);  // nothing allocated: one block
    ASSERT_EQ(0, mkfifo((t.path / "fifo").c_str(), 0644));

    TreeCounts c = walk_counts(t.path);
    EXPECT_EQ(2u, c.fullblocks);
    EXPECT_EQ(3u, c.symlinks);
    EXPECT_EQ(1u, c.regular_files);
    EXPECT_EQ(2u, c.directories);
    EXPECT_EQ(1u, c.special_files);
}

TEST(Walk, StaysOnItsFilesystem)
{
    TempDir t;
    const fs::path mnt = t.path / "mnt";
    fs::create_directory(mnt);
    // Mounting needs privilege, so the test skips where mounting fails.
    if (mount("dirweigh-test", mnt.c_str(), "tmpfs", 0, nullptr) != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << ")";
    struct Unmount {  // also when an assertion fails
        const fs::path &where;
        ~Unmount() { umount2(where.c_str(), MNT_DETACH); }
    } unmount{mnt};
    std::ofstream(mnt / "hidden").put('x');
    fs::create_directory(mnt / "below");

    TreeCounts c = walk_counts(t.path);
    EXPECT_EQ(0u, c.regular_files);
    // The walk stays on its own filesystem, so nothing on the tmpfs is counted; the root and at
    // most the mount point remain.
    EXPECT_LE(c.directories, 2u);  // the mount point itself at most
}

TEST(Walk, HostileTrees)
{
    TempDir t;
    // Deeper than the 40 open directories, and past PATH_MAX.
    int fd = open(t.path.c_str(), O_RDONLY | O_DIRECTORY);
    // 120 levels with names of 62 or more bytes give a deepest path of over 7000 bytes.
    for (int depth = 0; depth < 120; depth++) {
        const std::string name = std::to_string(depth) + std::string(60, 'x');
        ASSERT_EQ(0, mkdirat(fd, name.c_str(), 0755));
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
    }
    close(fd);
    std::ofstream(t.path / "new\nline").put('x');
    std::ofstream(t.path / "bad\xff\xfe").put('x');

    TreeCounts c = walk_counts(t.path);
    // 121 is the root plus the 120 levels; both files with unusual names count as regular files.
    EXPECT_EQ(121u, c.directories);
    EXPECT_EQ(2u, c.regular_files);

    // A directory that cannot be read counts, its contents do not.
    fs::create_directories(t.path / "locked" / "inner");
    std::ofstream(t.path / "locked" / "file").put('x');
    fs::permissions(t.path / "locked", fs::perms::none);
    const bool root = geteuid() == 0;
    // Root would read the locked directory anyway, so the walk must run as another user. A probe
    // run first checks that the binary can be executed after dropping privileges at all.
    if (root && run({"/nowhere"}, nullptr, true).status != 0)
        GTEST_SKIP() << "dirweigh cannot be run as nobody from this build tree";
    c = walk_counts(t.path, root);
    // Permissions are restored before the checks, so TempDir can still remove the tree when an
    // assertion fails.
    fs::permissions(t.path / "locked", fs::perms(0755));
    // "locked" adds one directory, while "inner" and "file" inside it are left out.
    EXPECT_EQ(122u, c.directories);
    EXPECT_EQ(2u, c.regular_files);
}

TEST(Walk, EntriesVanishingMidWalk)
{
    TempDir t;
    std::atomic<bool> done = false;
    // For each of 500 names, the loop removes the tree when one exists and creates one when none
    // does, so entries appear and vanish while the walks run.
    std::thread churn([&] {
        std::error_code ignored;
        for (unsigned i = 0; !done; i++) {
            const fs::path p = t.path / std::to_string(i % 500);
            if (!fs::remove_all(p, ignored))
                fs::create_directories(p / "x" / "y", ignored);
        }
    });
    for (int i = 0; i < 20; i++) {
        Result r = run({t.path.string()});
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.err);
    }
    done = true;
    churn.join();
}

TEST(Walk, VeryDeepTreesDoNotExhaustTheStack)
{
    TempDir t;
    // The walk runs on a thread whose stack is sized for kMaxWalkDepth levels, so this depth must
    // complete.
    constexpr int kLevels = 30000;  // far more than the default stack holds
    make_chain(t.path, kLevels);
    Result r = run({"-d", t.path.string()});
    // The chain is removed before the checks, so a failing assertion does not leave TempDir to
    // remove 30000 levels recursively.
    remove_chain(t.path);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    EXPECT_NE(std::string::npos, r.out.find("\n" + std::to_string(kLevels + 1) + " directories\n"))
        << r.out.substr(0, 200);
}

TEST(Walk, TreesDeeperThanTheBoundAreNotCounted)
{
    TempDir t;
    make_chain(t.path, 60);
    TreeCounts c;
    // The deepest directory is 60 levels below the root, so a bound of 60 walks all 61
    // directories; with 59 the walk stops at that level, before counting it.
    EXPECT_EQ(WalkStatus::complete, walk_tree(t.path.c_str(), 4096, c, 60));
    EXPECT_EQ(61u, c.directories);
    EXPECT_EQ(WalkStatus::too_deep, walk_tree(t.path.c_str(), 4096, c, 59));
    EXPECT_LE(c.directories, 60u);
    // A later walk starts from zero again.
    EXPECT_EQ(WalkStatus::complete, walk_tree("/nowhere", 4096, c));
    EXPECT_EQ(0u, c.isize + c.directories);
    remove_chain(t.path);
}
