// File: replay_main.cpp
//
// Runs a fuzz target as an ordinary program, without libFuzzer: every file
// named on the command line, and every file in every folder named, is handed
// to LLVMFuzzerTestOneInput once, in name order. A mismatch aborts, as it
// does under the fuzzer. The test suite runs each target's seeds this way on
// every build, also where there is no libFuzzer (cross builds, emulators).
//
//     fuzz_filter_replay fuzz/corpus/filter

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace wiki_filter {
namespace {

void replay(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
    // An exactly sized copy, so that a sanitizer sees a read past the end.
    std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
    LLVMFuzzerTestOneInput(input.data(), input.size());
}

}  // namespace
}  // namespace wiki_filter

int main(int argc, char** argv) {
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path path = argv[i];
        if (std::filesystem::is_directory(path)) {
            for (const auto& entry : std::filesystem::directory_iterator(path)) {
                if (entry.is_regular_file()) {
                    files.push_back(entry.path());
                }
            }
        } else {
            files.push_back(path);
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "no inputs to replay\n");
        return 1;
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        wiki_filter::replay(file);
    }
    std::printf("%zu inputs replayed without a mismatch\n", files.size());
    return 0;
}
