// Fuzz target: an export read in blocks (block_pipeline.hpp) against one
// parser reading it whole. The input's first two bytes choose the size of
// the blocks (1 to 65,536 bytes) and its third the number of workers (1 to
// 4) and the size of the reads; the rest is the document. Wherever it is
// cut, the records and the counts of a document read to its end, and the
// failure with its line and column of one that fails, must be one
// parser's (a failed run publishes nothing, so the records before a
// failure are not compared).

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_report.hpp"
#include "wiki_filter_dump/block_pipeline.hpp"
#include "wiki_filter_dump/dump_part.hpp"

namespace {

using namespace wiki_filter;

const PageSelection EVERY_PAGE;

struct Converted {
    std::string output;
    PartCounts counts;
    bool parsed = true;
    ExportError error;
};

std::string summary_of(const Converted& converted) {
    if (!converted.parsed) {
        return "failed: " + converted.error.what + ' ' + std::to_string(converted.error.line) + ':' +
               std::to_string(converted.error.column);
    }
    return converted.output + '\0' + std::to_string(converted.counts.pages_read) + ' ' +
           std::to_string(converted.counts.pages_written) + ' ' + std::to_string(converted.counts.too_long);
}

Converted with_one_parser(std::string_view document) {
    Converted converted;
    PageOutput output;
    output.memory = &converted.output;
    ExportReader reader([&](ExportPage& page) { return take_export_page(page, EVERY_PAGE, output, converted.counts); });
    constexpr std::size_t READ = 64 * 1024;
    for (std::size_t at = 0; converted.parsed && at <= document.size(); at += READ) {
        converted.parsed = reader.parse_bytes(document.substr(at, READ), at + READ >= document.size());
    }
    converted.error = converted.parsed ? ExportError{} : reader.error();
    return converted;
}

Converted in_blocks(std::string_view document, std::size_t jobs, std::size_t block_size, std::size_t read_size) {
    Converted converted;
    BlockWorkers workers(jobs, block_size);
    PageOutput output;
    output.memory = &converted.output;
    std::atomic<std::int64_t> pages_written{0};
    std::atomic<bool> stopping{false};
    // At least the first 64 bytes first, as a part's first read tells an
    // export by them (dump_part.cpp).
    std::size_t at = std::min(std::max<std::size_t>(read_size, 64), document.size());
    ExportJob job{document.substr(0, at),
                  at == document.size(),
                  [&](char* destination, std::size_t size, SystemError&) {
                      const std::size_t got = std::min({size, read_size, document.size() - at});
                      std::memcpy(destination, document.data() + at, got);
                      at += got;
                      return static_cast<std::ptrdiff_t>(got);
                  },
                  EVERY_PAGE,
                  output,
                  converted.counts,
                  pages_written,
                  stopping};
    const ExportOutcome outcome = read_export_in_blocks(workers, job);
    converted.parsed = outcome.end == ExportEnd::parsed;
    converted.error = outcome.error;
    return converted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    const std::size_t block_size = 1 + (std::size_t{data[0]} << 8 | data[1]);
    const std::size_t jobs = 1 + data[2] % 4;
    const std::size_t read_size = 1 + (std::size_t{data[2]} >> 2) * 97;
    const std::string_view document(reinterpret_cast<const char*>(data) + 3, size - 3);
    const std::string want = summary_of(with_one_parser(document));
    const std::string got = summary_of(in_blocks(document, jobs, block_size, read_size));
    if (got != want) {
        report_mismatch("the export read in blocks differs from one parser's reading",
                        {{"document", document}, {"in blocks", got}, {"one parser", want}});
    }
    return 0;
}
