#include "weigh.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ftw.h>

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
TreeCounts *walk_counts;
uint64_t walk_block_size;

int visit(const char *path, const struct stat64 *st, int type, struct FTW *)
{
    count_walked_entry(*walk_counts, path, st, type, walk_block_size);
    return 0;  // keep walking
}

}  // namespace

TreeCounts walk_tree(const char *root, uint64_t block_size)
{
    constexpr int kMaxOpenDirs = 40;
    TreeCounts counts;
    walk_counts = &counts;
    walk_block_size = block_size;
    (void)nftw64(root, visit, kMaxOpenDirs, FTW_PHYS | FTW_MOUNT);
    walk_counts = nullptr;
    return counts;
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
