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
// A part of the three-line form reads through the one static line buffer:
// such parts take turns, one at a time, while exports go on in parallel.

#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "wiki_filter_dump/dump_source.hpp"
#include "wiki_filter_dump/page_output.hpp"

namespace wiki_filter {

// How many pages that are too long the summary names.
inline constexpr std::size_t MAX_NAMED_PAGES = 3;

// What is taken from an export.
struct PageSelection {
    std::vector<std::int64_t> namespaces;  // empty: every namespace
    bool skip_redirects = false;
};

struct PartCounts {
    std::int64_t pages_read = 0;  // pages of an export, records of the three-line form
    std::int64_t pages_written = 0;
    std::int64_t other_namespace = 0;
    std::int64_t redirects = 0;
    std::int64_t too_long = 0;
    std::int64_t long_titles = 0;  // dropped by the length rule (filtered form)
    std::vector<std::string> too_long_titles;
};

// Figures a part keeps up to date while it runs, for the progress line.
struct PartProgress {
    std::atomic<std::int64_t> position{0};  // bytes of the dump file read
    std::atomic<std::int64_t> pages_written{0};
};

struct DumpPart {
    DumpSource source;
    PageOutput output;
    std::string output_name;  // what the output is called, for messages
    PartCounts counts;
    PartProgress progress;
    std::string failure;   // empty on success; the message without the program's name
    bool stopped = false;  // given up because the run is stopping
};

// filter_part()
//
// Reads the part's dump (opened by open_dump) to its end and writes its
// records to `part.output`, flushed at the end. On failure sets
// `part.failure`. Checks `stopping` after each block and gives up, setting
// `part.stopped`, when it is set. Every decompressor it started has ended when it returns.
void filter_part(DumpPart& part, const PageSelection& selection, const std::atomic<bool>& stopping);

}  // namespace wiki_filter
