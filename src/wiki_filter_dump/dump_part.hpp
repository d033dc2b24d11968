// File: dump_part.hpp
//
// One dump, from its first byte to the records it gives. After the dump is
// unpacked (dump_source.hpp), its first bytes tell its form (dump_kind.hpp):
// a document whose first character other than white space is "<" (in UTF-8
// or UTF-16) is read as a MediaWiki export (export_reader.hpp), anything else
// as records of the three-line form, by the filter's own reader; a pipe that
// carries a format the program does not read is refused by name. Either way each page or
// record goes to the part's PageOutput, unless it is left out:
//   - a page outside the namespaces asked for, or a redirect when those are
//     skipped (exports only);
//   - a page or record with a line longer than MAX_LINE_LENGTH bytes, which
//     would stop wiki_filter: it is left out whole, counted and, among the
//     first MAX_NAMED_PAGES, named; the records after it are read as if it
//     had not been there.
// So the filtered form of a dump is what wiki_filter writes for its
// three-line form without the pages left out.
//
// A part of the three-line form reads with a line buffer of its own, so
// parts of either form are read at once.

#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "text_streams/platform.hpp"
#include "wiki_filter_dump/dump_options.hpp"
#include "wiki_filter_dump/dump_source.hpp"
#include "wiki_filter_dump/export_reader.hpp"
#include "wiki_filter_dump/page_output.hpp"

namespace wiki_filter {

class BlockWorkers;

// How many pages that are too long the summary names.
inline constexpr std::size_t MAX_NAMED_PAGES = 3;

struct PartCounts {
    std::int64_t pages_read = 0;  // pages of an export, records of the three-line form
    std::int64_t pages_written = 0;
    std::int64_t other_namespace = 0;
    std::int64_t redirects = 0;
    std::int64_t too_long = 0;
    std::int64_t long_titles = 0;  // dropped by the length rule (filtered form)
    std::vector<std::string> too_long_titles;
};

// take_export_page()
//
// One page of an export, as the reading of a part takes it: left out and
// counted (another namespace, a redirect skipped, too long) or written to
// `output` and counted. Returns false when the write fails.
[[nodiscard]] bool take_export_page(ExportPage& page, const PageSelection& selection, PageOutput& output,
                                    PartCounts& counts);

// note_too_long()
//
// Counts a page or record left out as too long, and names it while fewer
// than MAX_NAMED_PAGES are named.
void note_too_long(PartCounts& counts, std::string_view name);

// add_counts()
//
// Adds the counts of a stretch of a part to those of the part before it.
void add_counts(PartCounts& to, const PartCounts& from);

// Figures a part keeps up to date while it runs, for the progress line.
struct PartProgress {
    std::atomic<std::int64_t> position{0};  // bytes of the dump file read
    std::atomic<std::int64_t> pages_written{0};
};

// One dump of the run, from its check to its records in the output. It
// holds nothing open but, from its end until the run appends it, the
// scratch file of its records; a dump is open only while its part is read.
struct DumpPart {
    DumpFacts dump;           // checked before the run makes anything
    std::string output_name;  // what the output is called, for messages
    PartCounts counts;
    PartProgress progress;
    OwnedHandle scratch;  // a part after the first: its records, until appended
    std::int64_t bytes_written = 0;
    std::string failure;          // empty on success; the message without the program's name
    SystemError write_error = 0;  // the system's error, when a write failed
    bool stopped = false;         // given up because the run is stopping
};

// Where a part's records go.
struct PartTarget {
    FileHandle handle = INVALID_FILE_HANDLE;  // the output, or the part's scratch file
    OutputForm form = OutputForm::filtered;
    const FileFacts* output = nullptr;  // the output's file, which no dump may be
    unsigned decompressor_threads = 1;  // the threads its decompressor may use
};

// filter_part()
//
// Opens the part's dump (DumpStream), reads it to its end and writes its
// records to `target`, flushed at the end. On failure sets `part.failure`.
// Checks `stopping` after each block and gives up, setting `part.stopped`,
// when it is set. When it returns, the dump is closed and its decompressor
// has ended and been reaped, however the reading ended. An export is read
// in blocks, parsed by `blocks` (block_pipeline.hpp).
void filter_part(DumpPart& part, const PartTarget& target, const PageSelection& selection,
                 const std::atomic<bool>& stopping, BlockWorkers& blocks);

}  // namespace wiki_filter
