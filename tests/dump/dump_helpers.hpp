// File: dump_helpers.hpp
//
// wiki_filter_dump's pieces on values held in memory, so that a test (or an
// example in a header) can compare results in one line:
//   EXPECT_EQ(pages_of("<mediawiki><page><title>A</title></page></mediawiki>")[0].title, "A");

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scratch_files.hpp"
#include "wiki_filter_dump/dump_options.hpp"
#include "wiki_filter_dump/export_reader.hpp"
#include "wiki_filter_dump/page_output.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace wiki_filter {

// A page as the reader handed it out, copied.
struct PageSeen {
    std::string title;
    std::string text;
    std::optional<std::int64_t> ns = std::nullopt;
    bool redirect = false;
    bool too_long = false;
};

struct ExportRead {
    std::vector<PageSeen> pages;
    bool parsed = false;
    ExportError error;
};

// Reads `document` through an ExportReader in blocks of `block_size` bytes
// (`taking_text`: with parse_bytes_taking_text()).
inline ExportRead read_export(std::string_view document, std::size_t block_size = 1 << 20, bool taking_text = false) {
    ExportRead read;
    ExportReader reader([&read](ExportPage& page) {
        read.pages.push_back(
            {std::string(page.title), std::string(as_view(page.text)), page.ns, page.redirect, page.too_long});
        return true;
    });
    read.parsed = true;
    for (std::size_t at = 0; read.parsed;) {
        const std::size_t size = std::min(block_size, document.size() - at);
        const std::string_view block = document.substr(at, size);
        const bool last = at + size == document.size();
        read.parsed = taking_text ? reader.parse_bytes_taking_text(block, last) : reader.parse_bytes(block, last);
        at += size;
        if (at == document.size()) {
            break;
        }
    }
    read.error = reader.error();
    return read;
}

// The pages of a whole export (none when it fails).
inline std::vector<PageSeen> pages_of(std::string_view document) {
    ExportRead read = read_export(document);
    return read.parsed ? read.pages : std::vector<PageSeen>{};
}

// A record given as its lines (three unless fewer are given).
struct RecordLines {
    std::string head;
    std::string text;
    std::string closing;
    int lines = 3;
};

// What write_record() writes for `records` in `form`, through a scratch file.
inline std::string written_as(OutputForm form, std::vector<RecordLines> records) {
    ScratchDir dir;
    const std::string path = (dir / "out").string();
    PageOutput output;
    output.form = form;
    output.handle = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    for (RecordLines& lines : records) {
        Record record{lines.head, Line{lines.text.data(), lines.text.size()}, lines.closing, lines.lines};
        bool kept = false;
        if (!write_record(output, record, kept)) {
            return "<write failed>";
        }
    }
    const bool flushed = flush_page_output(output);
    ::close(output.handle);
    return flushed ? read_file(path) : "<write failed>";
}

// The options of a command line, or empty options where it has a fault.
inline DumpOptions options_of(std::vector<std::string_view> words) {
    return parse_dump_options(words).options;
}

}  // namespace wiki_filter
