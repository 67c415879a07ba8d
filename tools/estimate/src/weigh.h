// Counting the entries of a directory tree and turning the counts into the
// blocks and megabytes a new filesystem would need to hold a copy of it.
#pragma once

#include <cstdint>
#include <sys/stat.h>

namespace dirweigh {

inline constexpr uint64_t kInodeBytes = 256;       // inode space per entry
inline constexpr uint64_t kNameOverhead = 24;      // directory record beside each path
inline constexpr uint64_t kShortLinkMax = 75;      // links this long live in the inode
inline constexpr uint64_t kFixedBlocks = 137;      // added to every estimate
inline constexpr uint64_t kDefaultLogBlocks = 1000;
inline constexpr uint64_t kMaxBlockSize = 65536;

// Counters of one tree, all zero before the walk.
struct TreeCounts {
    uint64_t isize = 0;       // bytes of inode space
    uint64_t dirsize = 0;     // bytes of directory space
    uint64_t fullblocks = 0;  // data blocks of regular files and long links
    uint64_t regular_files = 0;
    uint64_t symlinks = 0;
    uint64_t directories = 0;
    uint64_t special_files = 0;
};

// A size argument: a number in any strtoll base, optionally followed by
// one of the suffixes k, m or g. Text that is not such a size gives 0;
// negative numbers wrap to very large values.
uint64_t parse_size(const char *text);

// Adds one entry as nftw reports it: its path, its status record and the
// walk's type flag. An entry whose status could not be read (FTW_NS, the
// record then holds garbage) is left out.
void count_walked_entry(TreeCounts &counts, const char *path, const struct stat64 *st,
                        int walk_type, uint64_t block_size);

// Deepest tree walk_tree takes by default, in levels below its root.
// The walk recurses once per level, so it runs on a stack sized for this.
inline constexpr int kMaxWalkDepth = 100000;

enum class WalkStatus {
    complete,   // every entry the walk could reach is counted
    too_deep,   // the tree goes below max_depth levels; counts incomplete
    no_thread,  // the walk could not be started; errno says why
};

// Walks the tree below root (not following links, not leaving root's
// filesystem) and counts every entry whose status could be read into
// counts. Errors of the walk only leave entries out of the counts; a tree
// deeper than max_depth stops the walk instead of exhausting the stack.
WalkStatus walk_tree(const char *root, uint64_t block_size, TreeCounts &counts,
                     int max_depth = kMaxWalkDepth);

// Blocks a new filesystem needs for the tree, with an internal log of
// internal_log_bytes (0 when the log lives elsewhere). Saturates rather
// than wrapping for absurd log sizes.
uint64_t estimate_blocks(const TreeCounts &counts, uint64_t block_size,
                         uint64_t internal_log_bytes);

// count units of unit_bytes each, in megabytes of 2^20 bytes.
double to_megabytes(uint64_t count, uint64_t unit_bytes);

}  // namespace dirweigh
