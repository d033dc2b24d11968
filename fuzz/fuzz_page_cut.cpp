// Fuzz target: an export read in blocks (block_pipeline.hpp) against one
// parser reading it whole. The input's first two bytes choose the size of
// the blocks (1 to 65,536 bytes) and its third the number of workers (1 to
// 4) and the size of the reads; the rest is the document. Wherever it is
// cut, the records and the counts of a document read to its end, and the
// failure with its line and column of one that fails, must be one
// parser's (a failed run publishes nothing, so the records before a
// failure are not compared).

#include <cstdint>
#include <string>
#include <string_view>

#include "export_in_memory.hpp"
#include "fuzz_report.hpp"

namespace {

using namespace wiki_filter;

std::string summary_of(const Converted& converted) {
    if (converted.end != ExportEnd::parsed) {
        return "failed: " + converted.error.what + ' ' + std::to_string(converted.error.line) + ':' +
               std::to_string(converted.error.column);
    }
    return converted.output + '\0' + std::to_string(converted.counts.pages_read) + ' ' +
           std::to_string(converted.counts.pages_written) + ' ' + std::to_string(converted.counts.too_long);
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
