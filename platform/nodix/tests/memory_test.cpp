// Table memory while a warm-up faults it in ahead from another thread.
#include "memory.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using nodix::allocTable;
using nodix::expectTable;
using nodix::freeTable;
using nodix::WarmUp;

namespace {

constexpr size_t kMB = size_t(1) << 20;

struct Table {
    unsigned char *p;
    size_t bytes;
    unsigned char mark;
};

// Whether every byte of the table still holds its mark.
bool intact(const Table &t) {
    for (size_t i = 0; i < t.bytes; ++i)
        if (t.p[i] != t.mark)
            return false;
    return true;
}

// The warm-up's worker runs only where this thread may use a second
// processor.
bool twoProcessors() {
    cpu_set_t cpus;
    return sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) >= 2;
}

}  // namespace

// Tables taken while the warm-up runs come zero-filled when asked, and what
// their users write stays written: the worker never writes memory that has
// been handed out, even a block it was about to fault in.
TEST(Memory, WarmedTablesAreZeroAndKeepWhatIsWritten) {
    for (int round = 0; round < 3; ++round) {
        WarmUp warm;
        warm.start();
        std::vector<Table> tables;
        const size_t sizes[] = {kMB, 3 * kMB, 2 * kMB, 7 * kMB, kMB + 1, 2 * kMB, 5 * kMB};
        int zeroFailures = 0;
        for (int i = 0; i < 28; ++i) {
            size_t bytes = sizes[i % 7];
            bool zero = i % 2 == 0;
            auto *p = static_cast<unsigned char *>(allocTable(bytes, zero));
            if (zero) {
                for (size_t k = 0; k < bytes; k += 512)
                    zeroFailures += p[k] != 0;
            }
            auto mark = static_cast<unsigned char>(0x11 + i);
            std::memset(p, mark, bytes);
            tables.push_back({p, bytes, mark});
            // Some tables go back at once: the next ones may reuse them.
            if (i % 5 == 4) {
                freeTable(tables.back().p, tables.back().bytes);
                tables.pop_back();
            }
        }
        EXPECT_EQ(zeroFailures, 0);
        warm.stop();
        int broken = 0;
        for (const Table &t : tables)
            broken += !intact(t);
        EXPECT_EQ(broken, 0) << "round " << round;
        // What the warm-up kept comes out zero-filled when asked.
        auto *after = static_cast<unsigned char *>(allocTable(4 * kMB, true));
        size_t nonzero = 0;
        for (size_t k = 0; k < 4 * kMB; ++k)
            nonzero += after[k] != 0;
        EXPECT_EQ(nonzero, 0u);
        freeTable(after, 4 * kMB);
        for (const Table &t : tables)
            freeTable(t.p, t.bytes);
    }
}

// One warm-up at a time: a second start() leaves the first running, and
// stopping twice (or one that never started) is harmless.
TEST(Memory, OneWarmUpAtATime) {
    if (!twoProcessors())
        GTEST_SKIP() << "one processor: no warm-up";
    WarmUp first, second, idle;
    first.start();
    second.start();
    EXPECT_FALSE(second.running());
    void *p = allocTable(3 * kMB, true);
    second.stop();
    idle.stop();
    EXPECT_EQ(first.running(), true);
    std::memset(p, 0x5a, 3 * kMB);
    first.stop();
    first.stop();
    EXPECT_FALSE(first.running());
    EXPECT_EQ(static_cast<unsigned char *>(p)[3 * kMB - 1], 0x5a);
    freeTable(p, 3 * kMB);
    // A new warm-up can start once the first has ended.
    second.start();
    EXPECT_TRUE(second.running());
}

// A warm-up set aside for less than the graph takes: tables beyond it are
// mapped as without one, and all of them keep what is written.
TEST(Memory, TablesBeyondTheWarmedRegion) {
    if (!twoProcessors())
        GTEST_SKIP() << "one processor: no warm-up";
    WarmUp warm;
    warm.start(1);  // the smallest region
    ASSERT_TRUE(warm.running());
    std::vector<Table> tables;
    for (int i = 0; i < 6; ++i) {
        auto *p = static_cast<unsigned char *>(allocTable(7 * kMB, true));
        auto mark = static_cast<unsigned char>(0x40 + i);
        std::memset(p, mark, 7 * kMB);
        tables.push_back({p, 7 * kMB, mark});
    }
    warm.stop();
    for (const Table &t : tables) {
        EXPECT_TRUE(intact(t));
        freeTable(t.p, t.bytes);
    }
}

// A table said to be coming is handed out zero-filled when asked for,
// however far the worker had got with it, and the worker leaves it alone
// from then on; one never asked for is given back when the warm-up ends.
TEST(Memory, ExpectedTables) {
    if (!twoProcessors())
        GTEST_SKIP() << "one processor: no warm-up";
    for (int round = 0; round < 3; ++round) {
        WarmUp warm;
        warm.start(64 * kMB);
        ASSERT_TRUE(warm.running());
        expectTable(16 * kMB);
        auto *other = static_cast<unsigned char *>(allocTable(3 * kMB, true));
        std::memset(other, 0x21, 3 * kMB);
        // Asked for at once, a little later, or once the worker is done.
        std::this_thread::sleep_for(std::chrono::milliseconds(round * round * 10));
        auto *p = static_cast<unsigned char *>(allocTable(16 * kMB, true));
        size_t nonzero = 0;
        for (size_t k = 0; k < 16 * kMB; k += 256)
            nonzero += p[k] != 0;
        EXPECT_EQ(nonzero, 0u) << "round " << round;
        std::memset(p, 0x33, 16 * kMB);
        expectTable(8 * kMB);  // never asked for
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        warm.stop();
        EXPECT_TRUE(intact({p, 16 * kMB, 0x33})) << "round " << round;
        EXPECT_TRUE(intact({other, 3 * kMB, 0x21})) << "round " << round;
        freeTable(p, 16 * kMB);
        freeTable(other, 3 * kMB);
    }
}

// Where the program's address space is limited, the reserve would count
// against the limit: no warm-up then.
TEST(Memory, NoWarmUpUnderAnAddressSpaceLimit) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct rlimit limit = {size_t(64) << 30, size_t(64) << 30};
        WarmUp warm;
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(2);
        warm.start();
        _exit(warm.running() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
