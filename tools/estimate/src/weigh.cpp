#include "weigh.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <pthread.h>

namespace dirweigh {

namespace {

uint64_t blocks_for(uint64_t bytes, uint64_t block_size)
{
    // Written so that sizes near 2^64 cannot wrap to a small count.
    return bytes / block_size + (bytes % block_size != 0);
}

uint64_t saturating_add(uint64_t a, uint64_t b)
{
    uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

}  // namespace

uint64_t parse_size(const char *text)
{
    char *end = nullptr;
    errno = 0;
    long long number = std::strtoll(text, &end, 0);
    if (end == text)
        return 0;
    if (*end == '\0')
        return static_cast<uint64_t>(number);
    if (end[1] != '\0')
        return 0;

    int shift;
    switch (*end) {
    case 'k': shift = 10; break;
    case 'm': shift = 20; break;
    case 'g': shift = 30; break;
    default: return 0;
    }
    // A suffix that takes the number out of range saturates the way
    // strtoll does for too many digits, instead of dropping high bits.
    long long scaled;
    if (__builtin_mul_overflow(number, 1LL << shift, &scaled))
        scaled = number < 0 ? LLONG_MIN : LLONG_MAX;
    return static_cast<uint64_t>(scaled);
}

void count_walked_entry(TreeCounts &counts, const char *path, const struct stat64 *entry,
                        int walk_type, uint64_t block_size)
{
    if (walk_type == FTW_NS)
        return;
    const struct stat64 &st = *entry;
    counts.isize += kInodeBytes;
    counts.dirsize += std::strlen(path) + kNameOverhead;

    switch (st.st_mode & S_IFMT) {
    case S_IFREG: {
        uint64_t allocated = static_cast<uint64_t>(st.st_blocks) * 512;
        counts.fullblocks += blocks_for(allocated, block_size);
        // A sparse file may be filled in by the copy.
        if (static_cast<off64_t>(allocated) < st.st_size)
            counts.fullblocks += 1;
        counts.regular_files++;
        break;
    }
    case S_IFDIR:
        counts.dirsize += block_size;
        if (static_cast<off64_t>(block_size) <= st.st_size)
            counts.dirsize += block_size;
        counts.directories++;
        break;
    case S_IFLNK:
        if (st.st_size > static_cast<off64_t>(kShortLinkMax))
            counts.fullblocks += blocks_for(static_cast<uint64_t>(st.st_size), block_size);
        counts.symlinks++;
        break;
    case S_IFSOCK:
    case S_IFBLK:
    case S_IFCHR:
    case S_IFIFO:
        counts.special_files++;
        break;
    default:
        break;
    }
}

namespace {

// nftw hands its callback no user data, so the walk in progress is here.
// It is set before the walking thread starts and read after it ended.
TreeCounts *walk_counts;
uint64_t walk_block_size;
int walk_max_depth;
bool walk_too_deep;

constexpr int kWalkTooDeep = 1;  // nftw stops and returns this

int visit(const char *path, const struct stat64 *st, int type, struct FTW *ftw)
{
    if (ftw->level > walk_max_depth) {
        walk_too_deep = true;
        return kWalkTooDeep;
    }
    count_walked_entry(*walk_counts, path, st, type, walk_block_size);
    return 0;  // keep walking
}

void *walk_thread(void *root)
{
    constexpr int kMaxOpenDirs = 40;
    (void)nftw64(static_cast<const char *>(root), visit, kMaxOpenDirs, FTW_PHYS | FTW_MOUNT);
    return nullptr;
}

// nftw takes a few hundred bytes of stack per level; leave room to spare
// for other C libraries, the callback and the sanitizers.
constexpr size_t kStackPerLevel = 1024;
constexpr size_t kStackBase = size_t(1) << 20;

}  // namespace

WalkStatus walk_tree(const char *root, uint64_t block_size, TreeCounts &counts, int max_depth)
{
    counts = TreeCounts{};
    walk_counts = &counts;
    walk_block_size = block_size;
    walk_max_depth = max_depth < 0 ? 0 : max_depth;
    walk_too_deep = false;

    // The stack is only reserved; pages are used as deep as the tree goes.
    pthread_attr_t attr;
    int error = pthread_attr_init(&attr);
    if (error == 0) {
        error = pthread_attr_setstacksize(
            &attr, kStackBase + kStackPerLevel * (static_cast<size_t>(walk_max_depth) + 1));
        pthread_t thread;
        if (error == 0)
            error = pthread_create(&thread, &attr, walk_thread, const_cast<char *>(root));
        if (error == 0)
            error = pthread_join(thread, nullptr);
        pthread_attr_destroy(&attr);
    }
    walk_counts = nullptr;
    if (error != 0) {
        errno = error;
        return WalkStatus::no_thread;
    }
    return walk_too_deep ? WalkStatus::too_deep : WalkStatus::complete;
}

uint64_t estimate_blocks(const TreeCounts &counts, uint64_t block_size,
                         uint64_t internal_log_bytes)
{
    const uint64_t entries = counts.isize / kInodeBytes;
    uint64_t blocks = counts.isize / block_size;
    blocks = saturating_add(blocks, counts.fullblocks);
    blocks = saturating_add(blocks, counts.dirsize / block_size);
    blocks = saturating_add(blocks, kFixedBlocks);
    blocks = saturating_add(blocks, entries / block_size);
    return saturating_add(blocks, internal_log_bytes / block_size);
}

double to_megabytes(uint64_t count, uint64_t unit_bytes)
{
    return static_cast<double>(count) * static_cast<double>(unit_bytes) * 0x1p-20;
}

}  // namespace dirweigh
