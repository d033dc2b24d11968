// File: page_output.hpp
//
// Writing records, in one of two forms:
//   filtered  as wiki_filter writes them: a record whose head line fails the
//             length rule (head_line_kept) is dropped, the text line is
//             cleaned of the marker word (clean_text_line), and every line
//             ends in CR LF;
//   records   the three-line form itself, for other tools: every record as
//             it is, each line ending in LF.
// The filter's own rule and clean-up do the work, so the filtered form is
// byte for byte what wiki_filter writes for the same records.
//
// Example (written_as() is the tests' helper that writes records to a
// scratch file and reads it back):
//   EXPECT_EQ(written_as(OutputForm::filtered, {{"Cat", "[[a.jpg|thumb|A cat]]", ""}}),
//             "Cat\r\n[[a.jpg|()|A cat]]\r\n\r\n");
//
// Lines are gathered in a buffer of OUTPUT_BLOCK_SIZE bytes and written in
// blocks: unlike wiki_filter's output, which a reader may follow line by
// line, this one is complete before anyone sees it (the caller publishes it
// at the end), so nothing is gained by a write call per line.

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "shared/line.hpp"
#include "text_streams/platform.hpp"

namespace wiki_filter {

inline constexpr std::size_t OUTPUT_BLOCK_SIZE = 256 * 1024;

enum class OutputForm {
    filtered,
    records,
};

// A record of one, two or three lines: the input's last record may be cut
// short. `text` may be changed in place by the clean-up.
struct Record {
    std::string_view head;
    Line text;
    std::string_view closing;
    int lines = 3;
};

struct PageOutput {
    FileHandle handle = INVALID_FILE_HANDLE;
    // When set, the records are gathered here instead, straight (a stretch
    // of an export parsed ahead of its turn, block_pipeline.hpp).
    std::string* memory = nullptr;
    OutputForm form = OutputForm::filtered;
    std::unique_ptr<char[]> buffer{new char[OUTPUT_BLOCK_SIZE]};
    std::size_t buffered = 0;
    std::int64_t bytes_written = 0;
    SystemError error = 0;
};

// write_record()
//
// Writes `record` in the output's form. Returns false on a write error, with
// the system's error in `output.error`; `kept` tells whether the record was
// written or dropped by the length rule (filtered form only).
[[nodiscard]] bool write_record(PageOutput& output, Record& record, bool& kept);

// write_output_bytes()
//
// Writes bytes already in the output's form (records gathered in memory).
[[nodiscard]] bool write_output_bytes(PageOutput& output, std::string_view bytes);

// flush_page_output()
//
// Writes what the buffer holds. Returns false on a write error.
[[nodiscard]] bool flush_page_output(PageOutput& output);

}  // namespace wiki_filter
