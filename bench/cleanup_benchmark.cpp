// The clean-up of one text line, alone: a real article line, the same line
// without the marker word, an adversarial 1 MB line dense with near-misses
// and ending in a few hundred markers, and the hard lines: 500 KB of
// near-misses and then 500 KB of one family of markers that the one pass
// cannot take, so that the rules run in turn behind a long prefix. Each
// iteration copies the line into place first (the clean-up changes it);
// BM_CopyOnly measures that copy alone. The context line "marker search"
// names the search kernel of this build; BM_SearchArticleLine/KERNEL times
// the search alone with each kernel the build has.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "hard_line.hpp"
#include "record_filter/marker_cleanup.hpp"
#include "record_filter/marker_search/marker_search.hpp"

namespace wiki_filter {
namespace {

// The longest text line of the real articles, or a synthetic one.
std::string article_line() {
    std::ifstream file(WIKI_FILTER_CORPUS, std::ios::binary);
    std::string corpus{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::string longest;
    std::size_t start = 0;
    for (int line = 1; start < corpus.size(); ++line) {
        std::size_t end = corpus.find('\n', start);
        end = end == std::string::npos ? corpus.size() : end;
        if (line % 3 == 2 && end - start > longest.size()) {
            longest = corpus.substr(start, end - start);
        }
        start = end + 1;
    }
    if (longest.empty()) {
        for (int i = 0; i < 2000; ++i) {
            longest += "Some article text [[File:x.jpg|thumb|a caption]] with a link. ";
        }
    }
    return longest;
}

std::string without_marker(std::string line) {
    for (std::size_t at; (at = line.find("thumb")) != std::string::npos;) {
        line[at] = 'T';
    }
    return line;
}

std::string adversarial_line() {
    std::string line;
    while (line.size() < 1'000'000) {
        line += "thum thu th ";
    }
    const char* markers[] = {"thumb ", "thumb<", "thumb|"};
    for (int i = 0; i < 300; ++i) {
        line += markers[i % 3];
    }
    return line;
}

// Half a megabyte of near-misses, then half a megabyte of `family` repeated.
constexpr std::size_t HARD_HALF = 500'000;

void clean_copies(benchmark::State& state, const std::string& source, bool clean) {
    std::vector<char> work(source.size());
    for (auto _ : state) {
        std::memcpy(work.data(), source.data(), source.size());
        Line line{work.data(), work.size()};
        if (clean) {
            clean_text_line(line);
        }
        benchmark::DoNotOptimize(line.length);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(source.size()));
}

void BM_CopyOnly(benchmark::State& state) {
    static const std::string line = article_line();
    clean_copies(state, line, false);
}
void BM_ArticleLine(benchmark::State& state) {
    static const std::string line = article_line();
    clean_copies(state, line, true);
}
void BM_LineWithoutMarker(benchmark::State& state) {
    static const std::string line = without_marker(article_line());
    clean_copies(state, line, true);
}
void BM_AdversarialLine(benchmark::State& state) {
    static const std::string line = adversarial_line();
    clean_copies(state, line, true);
}

// Adjacent markers: deleting the second gives the first a new next byte.
void BM_HardLineAdjacent(benchmark::State& state) {
    static const std::string line = hard_line("thumbthumb<", HARD_HALF);
    clean_copies(state, line, true);
}
// More than MAX_REPLACEMENTS markers of one rule.
void BM_HardLineOverTheLimit(benchmark::State& state) {
    static const std::string line = hard_line("thumb|", HARD_HALF);
    clean_copies(state, line, true);
}
// Deletions that bring new markers together.
void BM_HardLineJoining(benchmark::State& state) {
    static const std::string line = hard_line("ththumb umb ", HARD_HALF);
    clean_copies(state, line, true);
}

// The marker search alone over the article line, each occurrence of the word
// in turn, with one kernel of this build: the kernels side by side in one
// program, so that their ratio does not depend on when each ran.
void BM_SearchArticleLine(benchmark::State& state, FindPattern* find) {
    static const std::string line = article_line();
    const std::size_t anchor = choose_anchor(MARKER_WORD);
    for (auto _ : state) {
        std::size_t count = 0;
        for (std::size_t at = find(line.data(), 0, line.size(), MARKER_WORD, anchor); at != NOT_FOUND;
             at = find(line.data(), at + MARKER_WORD.size(), line.size(), MARKER_WORD, anchor)) {
            ++count;
        }
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(line.size()));
}

BENCHMARK(BM_CopyOnly);
BENCHMARK(BM_ArticleLine);
BENCHMARK(BM_LineWithoutMarker);
BENCHMARK(BM_AdversarialLine);
BENCHMARK(BM_HardLineAdjacent);
BENCHMARK(BM_HardLineOverTheLimit);
BENCHMARK(BM_HardLineJoining);

}  // namespace
}  // namespace wiki_filter

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    using namespace wiki_filter;
    benchmark::AddCustomContext("marker search", SEARCH_KERNEL_IN_USE);
    for (const SearchKernel& kernel : SEARCH_KERNELS) {
        benchmark::RegisterBenchmark((std::string("BM_SearchArticleLine/") + kernel.name).c_str(), BM_SearchArticleLine,
                                     kernel.find);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
