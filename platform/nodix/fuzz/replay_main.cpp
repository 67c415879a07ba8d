// Replays fuzz inputs through the fuzz target without libFuzzer: each
// argument is a file or a folder of files.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The fuzz target's entry point, which replay feeds each file's bytes just as a fuzzer would.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fs = std::filesystem;

static void replay(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    // The whole file is read in binary; an unreadable file gives zero bytes, which the target
    // returns from at once.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

int main(int argc, char **argv) {
    size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        if (fs::is_directory(argv[i])) {
            // Not recursive: only the folder's own regular files are replayed, and subfolders are
            // skipped.
            for (const auto &entry : fs::directory_iterator(argv[i]))
                if (entry.is_regular_file())
                    replay(entry.path()), ++count;
        } else {
            replay(argv[i]), ++count;
        }
    }
    fprintf(stderr, "replayed %zu inputs\n", count);
    // Exits 1 when nothing was replayed, such as with no arguments or only empty folders.
    return count ? 0 : 1;
}
