// table_seeds: writes seeds for the fuzz targets made from the clean-up's
// table of rules (MARKER_RULES), beside the fixed seeds of fuzz/corpus, so
// that the fuzzers and the seed replays start from every rule the program
// has, a rule added to the table among them:
//   - for each rule, its marker 99, 100 and 101 times, alone and behind the
//     markers of the rules before it, and its near-misses
//     (tests/marker_pieces.hpp) side by side;
//   - each family of hard lines (bench/hard_line.hpp), past the limit.
// Each seed goes to DIR/clean_text_line as a line, and to DIR/filter as the
// text line of a record, behind fuzz_filter's two bytes of settings.
//
//     fuzz_table_seeds build/fuzz/table_seeds

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "hard_line.hpp"
#include "marker_pieces.hpp"
#include "record_filter/marker_cleanup.hpp"

namespace wiki_filter {
namespace {

std::string repeated(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) {
        text += piece;
    }
    return text;
}

// Named lines: a name for the file, the line.
std::vector<std::pair<std::string, std::string>> seed_lines() {
    std::vector<std::pair<std::string, std::string>> lines;
    std::string earlier;
    for (std::size_t k = 0; k < MARKER_RULES.size(); ++k) {
        const std::string marker = rule_marker(MARKER_RULES[k]);
        const std::string rule = "rule_" + std::to_string(k + 1);
        for (int times : {MAX_REPLACEMENTS - 1, MAX_REPLACEMENTS, MAX_REPLACEMENTS + 1}) {
            lines.emplace_back(rule + "_" + std::to_string(times), repeated(marker, times));
            lines.emplace_back(rule + "_" + std::to_string(times) + "_behind_the_earlier",
                               earlier + repeated(marker, times));
        }
        earlier += repeated(marker, MAX_REPLACEMENTS);
    }
    std::string near_misses;
    for (const std::string& piece : marker_pieces()) {
        near_misses += piece;
    }
    lines.emplace_back("near_misses", near_misses);
    int family_number = 0;
    for (const std::string& family : hard_line_families()) {
        lines.emplace_back("hard_family_" + std::to_string(++family_number),
                           std::string(HARD_LINE_NEAR_MISSES) + repeated(family, MAX_REPLACEMENTS + 2));
    }
    return lines;
}

bool write_seed(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.close();
    return static_cast<bool>(file);
}

}  // namespace
}  // namespace wiki_filter

int main(int argc, char** argv) {
    using namespace wiki_filter;
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_table_seeds DIR\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::error_code error;
    std::filesystem::remove_all(dir, error);  // the seeds of an older table go
    std::filesystem::create_directories(dir / "clean_text_line");
    std::filesystem::create_directories(dir / "filter");
    for (const auto& [name, line] : seed_lines()) {
        // fuzz_filter: the default read size and buffer, one record.
        const std::string record = std::string("\0\x80", 2) + "Title\r\n" + line + "\r\n\r\n";
        if (!write_seed(dir / "clean_text_line" / name, line) || !write_seed(dir / "filter" / name, record)) {
            std::fprintf(stderr, "fuzz_table_seeds: cannot write the seed %s in %s\n", name.c_str(), argv[1]);
            return 1;
        }
    }
    return 0;
}
