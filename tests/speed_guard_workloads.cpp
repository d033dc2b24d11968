// speed_guard_workloads: one workload of the speed guard (speed_guard.sh) per
// run. The guard counts, with callgrind, the instructions of measured_work()
// alone: the workload's text is made and copied into place before it is
// called, so that only the clean-up or the search is counted.
//
// Usage: speed_guard_workloads WORKLOAD [ARTICLES [PATH]]
//   hard_lines                 clean_text_line on the hard lines: near-misses,
//                              then a run of one family of markers that sends
//                              the line to the rules in turn
//   hard_lines_without_marker  the same bytes with every marker's first byte
//                              in upper case, so that the line holds no marker
//   articles                   clean_text_line on the text lines of ARTICLES
//   search_KERNEL              every marker of the same lines found with one
//                              search kernel (swar, sse2, neon, or bytewise,
//                              the byte-at-a-time search the kernels end with)
//   write_articles             writes the lines of ARTICLES to PATH as records
//                              (a title, the text line, an empty closing
//                              line; CR LF line ends), the input of the whole
//                              program's row
//   kernels                    prints the names of the build's kernels, one a line
//   kernel_in_use              prints the name of the kernel the program uses
// ARTICLES is a file of records like wiki.txt; without it, or where it does
// not exist, the articles are made up here (the same every time), and the
// program says so on standard error.

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "hard_line.hpp"
#include "record_filter/marker_cleanup.hpp"
#include "record_filter/marker_search/marker_search.hpp"

namespace wiki_filter {
namespace {

// Each hard line: HARD_HALF bytes of near-misses, then HARD_HALF bytes of one
// family of markers (the lines of the benchmark's hard workload, smaller).
constexpr std::size_t HARD_HALF = 100'000;
constexpr std::string_view HARD_FAMILIES[] = {"thumbthumb<", "thumb|", "ththumb umb "};

std::vector<std::string> hard_lines(bool with_marker) {
    std::vector<std::string> lines;
    for (std::string_view family : HARD_FAMILIES) {
        std::string line = hard_line(family, HARD_HALF);
        for (std::size_t at = 0; !with_marker && (at = line.find(MARKER_WORD, at)) != std::string::npos;) {
            line[at] = 'T';
        }
        lines.push_back(line);
    }
    return lines;
}

// About 1.6 MB of wikitext with a marker every 10 KB or so, as in real
// articles, in lines of 20 KB.
std::vector<std::string> made_up_articles() {
    static const char* const words[] = {
        "the ",      "of ",           "and ",         "a ",     "cat ", "[[link]] ",  "thump ",
        "{{cite}} ", "<ref>x</ref> ", "(see below) ", "text. ", "| ",   "'''bold''' "};
    std::mt19937 random(20261214);
    std::vector<std::string> lines;
    for (int n = 0; n < 80; ++n) {
        std::string line;
        while (line.size() < 20'000) {
            line += random() % 1500 == 0 ? "[[File:Cat.jpg|thumb|A cat]] " : words[random() % std::size(words)];
        }
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> articles(const char* path) {
    std::ifstream file(path != nullptr ? path : "", std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "speed_guard_workloads: no real articles%s%s; made-up ones instead\n",
                     path != nullptr ? " at " : "", path != nullptr ? path : "");
        return made_up_articles();
    }
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (int number = 1; start < bytes.size(); ++number) {
        std::size_t end = bytes.find('\n', start);
        end = end == std::string::npos ? bytes.size() : end;
        std::size_t length = end - start;
        if (length > 0 && bytes[end - 1] == '\r') {
            --length;
        }
        if (number % 3 == 2) {
            lines.push_back(bytes.substr(start, length));
        }
        start = end + 1;
    }
    return lines;
}

// The articles as records of three lines with CR LF line ends: a title, the
// text line and an empty closing line.
bool write_articles(const char* articles_path, const char* path) {
    const std::vector<std::string> lines = articles(articles_path);
    std::ofstream file(path != nullptr ? path : "", std::ios::binary | std::ios::trunc);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        file << "Article " << i << "\r\n" << lines[i] << "\r\n\r\n";
    }
    file.close();
    return static_cast<bool>(file);
}

std::size_t find_pattern_bytewise_kernel(const char* text, std::size_t from, std::size_t length,
                                         std::string_view pattern, std::size_t) {
    return find_pattern_bytewise(text, from, length, pattern);
}

enum class Work { clean, search };

// The work the guard counts. Returns a figure of the result, so that nothing
// of it can be left out.
[[gnu::noinline]] std::size_t measured_work(Work work, std::vector<std::string>& lines, FindPattern* find) {
    constexpr std::size_t ANCHOR = choose_anchor(MARKER_WORD);
    std::size_t result = 0;
    for (std::string& text : lines) {
        Line line{text.data(), text.size()};
        switch (work) {
            case Work::clean:
                clean_text_line(line);
                break;
            case Work::search:
                for (std::size_t at = find(line.bytes, 0, line.length, MARKER_WORD, ANCHOR); at != NOT_FOUND;
                     at = find(line.bytes, at + MARKER_WORD.size(), line.length, MARKER_WORD, ANCHOR)) {
                    ++result;
                }
                break;
        }
        result += line.length;
    }
    return result;
}

int run(std::string_view workload, const char* articles_path, const char* extra_path) {
    if (workload == "kernels") {
        for (const SearchKernel& kernel : SEARCH_KERNELS) {
            std::printf("%s\n", kernel.name);
        }
        return 0;
    }
    if (workload == "kernel_in_use") {
        std::printf("%s\n", SEARCH_KERNEL_IN_USE);
        return 0;
    }
    if (workload == "hard_lines" || workload == "hard_lines_without_marker") {
        std::vector<std::string> lines = hard_lines(workload == "hard_lines");
        return measured_work(Work::clean, lines, nullptr) > 0 ? 0 : 1;
    }
    if (workload == "write_articles") {
        return write_articles(articles_path, extra_path) ? 0 : 1;
    }
    std::vector<std::string> lines = articles(articles_path);
    if (workload == "articles") {
        return measured_work(Work::clean, lines, nullptr) > 0 ? 0 : 1;
    }
    if (workload == "search_bytewise") {
        return measured_work(Work::search, lines, find_pattern_bytewise_kernel) > 0 ? 0 : 1;
    }
    for (const SearchKernel& kernel : SEARCH_KERNELS) {
        if (workload == "search_" + std::string(kernel.name)) {
            return measured_work(Work::search, lines, kernel.find) > 0 ? 0 : 1;
        }
    }
    std::fprintf(stderr, "speed_guard_workloads: no workload %.*s in this build\n", static_cast<int>(workload.size()),
                 workload.data());
    return 2;
}

}  // namespace
}  // namespace wiki_filter

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: speed_guard_workloads WORKLOAD [ARTICLES [PATH]]\n");
        return 2;
    }
    return wiki_filter::run(argv[1], argc > 2 && argv[2][0] != '\0' ? argv[2] : nullptr, argc > 3 ? argv[3] : nullptr);
}
