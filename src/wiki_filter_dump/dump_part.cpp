// File: dump_part.cpp
//
// One dump read to its records; see dump_part.hpp.

#include "wiki_filter_dump/quoted.hpp"
#include "wiki_filter_dump/dump_part.hpp"

#include <algorithm>
#include <mutex>
#include <string_view>

#include "record_filter/filter_driver.hpp"
#include "text_streams/line_buffer.hpp"
#include "wiki_filter_dump/dump_kind.hpp"
#include "wiki_filter_dump/escaped_text.hpp"
#include "wiki_filter_dump/export_reader.hpp"

namespace wiki_filter {
namespace {

// The size of each read from the dump: a few of the decompressor's pipe
// fills, and large enough that the calls cost nothing beside the parsing.
constexpr std::size_t READ_SIZE = 256 * 1024;

// The form is decided on this many bytes, or on all there are.
constexpr std::size_t FORM_PROBE = 64;

// After an export fails to parse while its decompressor still runs, this
// much more is read, and thrown away, before the decompressor is stopped:
// a damaged archive can unpack into nonsense before the decompressor finds
// the damage (bzip2 checks a block's sum after writing it out), and then the
// decompressor's message is the one that says why.
constexpr std::int64_t DRAIN_AFTER_FAILURE = 16 * 1024 * 1024;

// How often (in records) the three-line form looks at the stop flag and the
// dump's position.
constexpr std::int64_t RECORDS_BETWEEN_LOOKS = 1024;

// Titles named in the summary are cut to this many bytes.
constexpr std::size_t NAME_LENGTH = 80;

// The one static line buffer is read by one part at a time.
std::mutex line_buffer_turn;

// A title as the summary names it: cut to NAME_LENGTH bytes, at the start
// of a UTF-8 character, and escaped (escaped_text.hpp), so that no title can
// move the terminal's cursor or colour its text.
std::string short_name(std::string_view title) {
    std::size_t end = title.size();
    if (end > NAME_LENGTH) {
        end = NAME_LENGTH;
        while (end > 0 && (static_cast<unsigned char>(title[end]) & 0xC0) == 0x80) {
            --end;
        }
    }
    const std::string name = escaped_text(title.substr(0, end));
    return end < title.size() ? name + "..." : name;
}

void note_too_long(PartCounts& counts, std::string_view name) {
    ++counts.too_long;
    if (counts.too_long_titles.size() < MAX_NAMED_PAGES) {
        counts.too_long_titles.push_back(short_name(name));
    }
}

// Reads from the dump, keeping the part's position up to date.
std::ptrdiff_t read_part(DumpPart& part, char* destination, std::size_t size, SystemError& error) {
    const std::ptrdiff_t got = read_dump(part.source, destination, size, error);
    part.progress.position.store(dump_position(part.source), std::memory_order_relaxed);
    return got;
}

std::string read_failure(const DumpPart& part, SystemError error) {
    return "cannot read " + quoted(part.source.name) + ": " + system_error_text(error);
}

std::string write_failure(const DumpPart& part) {
    return "cannot write " + quoted(part.output_name) + ": " + system_error_text(part.output.error);
}

// Reads the rest of the unpacked dump, at most `most` bytes of it, and
// throws it away; returns whether its end was reached.
bool drain(DumpPart& part, std::int64_t most = INT64_MAX) {
    static thread_local char drained[READ_SIZE];
    SystemError error = 0;
    for (std::int64_t left = most; left > 0;) {
        const std::ptrdiff_t got = read_dump(part.source, drained, sizeof drained, error);
        if (got <= 0) {
            return true;
        }
        left -= got;
    }
    return false;
}

// Writes a page or record that is not left out, and counts it.
bool write_counted(DumpPart& part, Record& record) {
    bool kept = false;
    if (!write_record(part.output, record, kept)) {
        return false;
    }
    if (kept) {
        ++part.counts.pages_written;
        part.progress.pages_written.store(part.counts.pages_written, std::memory_order_relaxed);
    } else {
        ++part.counts.long_titles;
    }
    return true;
}

// An export, from its first bytes (already read) to its end.
void filter_export(DumpPart& part, std::string_view first, bool ended, const PageSelection& selection,
                   const std::atomic<bool>& stopping) {
    PartCounts& counts = part.counts;
    ExportReader reader([&](ExportPage& page) {
        ++counts.pages_read;
        if (!selection.namespaces.empty() &&
            (!page.ns || std::find(selection.namespaces.begin(), selection.namespaces.end(), *page.ns) ==
                             selection.namespaces.end())) {
            ++counts.other_namespace;
            return true;
        }
        if (selection.skip_redirects && page.redirect) {
            ++counts.redirects;
            return true;
        }
        if (page.too_long) {
            note_too_long(counts, page.title);
            return true;
        }
        Record record{page.title, page.text, {}, RECORD_LINES};
        return write_counted(part, record);
    });
    bool parsed = reader.parse_bytes(first, ended);
    SystemError error = 0;
    while (parsed && !ended) {
        if (stopping.load(std::memory_order_relaxed)) {
            part.stopped = true;
            (void)finish_dump(part.source, true);
            return;
        }
        char* room = reader.buffer(READ_SIZE);
        if (room == nullptr) {
            parsed = false;
            break;
        }
        const std::ptrdiff_t got = read_part(part, room, READ_SIZE, error);
        if (got < 0) {
            part.failure = read_failure(part, error);
            (void)finish_dump(part.source, true);
            return;
        }
        ended = got == 0;
        parsed = reader.parse(static_cast<std::size_t>(got), ended);
    }
    if (parsed) {
        part.failure = finish_dump(part.source, false);
        if (!part.failure.empty()) {
            part.failure = quoted(part.source.name) + ": " + part.failure;
        }
        return;
    }
    if (reader.stopped()) {  // the page handler's write failed
        part.failure = write_failure(part);
        (void)finish_dump(part.source, !ended);
        return;
    }
    // A decompressor that fails on its own says why the document broke off.
    if (!ended && part.source.child > 0) {
        ended = drain(part, DRAIN_AFTER_FAILURE);
    }
    const std::string unpacking = finish_dump(part.source, !ended);
    const ExportError& why = reader.error();
    part.failure = quoted(part.source.name) + ": " +
                   (!unpacking.empty() ? unpacking
                                       : "line " + std::to_string(why.line) + ", column " + std::to_string(why.column) +
                                             ": " + why.what);
}

// Records of the three-line form, from their first bytes (already read) to
// their end, through the filter's own reader.
void filter_records_form(DumpPart& part, std::string_view first, const std::atomic<bool>& stopping) {
    std::lock_guard turn(line_buffer_turn);
    TextInput input;
    input.handle = part.source.stream;
    (void)start_with_block(input, first);  // a new input, and a block of at most MIN_READ_SIZE bytes
    PartCounts& counts = part.counts;
    std::string head;
    std::string text;
    std::int64_t read_calls = 0;
    for (std::int64_t records = 1;; ++records) {
        if (records % RECORDS_BETWEEN_LOOKS == 0) {
            if (stopping.load(std::memory_order_relaxed)) {
                part.stopped = true;
                (void)finish_dump(part.source, true);
                return;
            }
        }
        if (input.read_calls != read_calls) {
            read_calls = input.read_calls;
            part.progress.position.store(dump_position(part.source), std::memory_order_relaxed);
        }
        Record record;
        record.lines = 0;
        bool too_long = false;
        bool over = false;
        Line line;
        while (record.lines < RECORD_LINES) {
            if (read_line(input, line)) {
                if (record.lines == 0) {
                    head.assign(as_view(line));
                } else if (record.lines == 1) {
                    text.assign(as_view(line));
                } else {
                    record.closing = as_view(line);
                }
                ++record.lines;
                continue;
            }
            if (input.stop != InputStop::line_too_long) {
                over = true;
                break;
            }
            if (record.lines == 0) {
                head = "(a head line over " + std::to_string(MAX_LINE_LENGTH) + " bytes)";
            }
            too_long = true;
            ++record.lines;
            if (!skip_long_line(input)) {
                over = true;
                break;
            }
        }
        if (record.lines == 0) {
            break;
        }
        ++counts.pages_read;
        if (too_long) {
            note_too_long(counts, head);
        } else {
            record.head = head;
            record.text = Line{text.data(), text.size()};
            if (!write_counted(part, record)) {
                part.failure = write_failure(part);
                (void)finish_dump(part.source, true);
                return;
            }
        }
        if (over || record.lines < RECORD_LINES) {
            break;
        }
    }
    const bool read_error = input.stop == InputStop::read_error;
    if (!read_error && part.source.child > 0) {
        // The input may have ended at a 0x1A before the decompressor's end:
        // what follows is read and thrown away, so that the decompressor
        // ends as it would and its status still says whether the archive is
        // whole.
        drain(part);
    }
    const std::string unpacking = finish_dump(part.source, read_error);
    if (!unpacking.empty()) {
        part.failure = quoted(part.source.name) + ": " + unpacking;
    } else if (read_error) {
        part.failure = read_failure(part, input.error);
    }
}

}  // namespace

void filter_part(DumpPart& part, const PageSelection& selection, const std::atomic<bool>& stopping) {
    if (!start_dump(part.source, part.failure)) {
        (void)finish_dump(part.source, true);
        return;
    }
    // The first bytes, to tell the form by.
    static thread_local char first[MIN_READ_SIZE];
    std::size_t taken = 0;
    bool ended = false;
    SystemError error = 0;
    while (taken < FORM_PROBE && !ended) {
        const std::ptrdiff_t got = read_part(part, first + taken, sizeof first - taken, error);
        if (got < 0) {
            part.failure = read_failure(part, error);
            (void)finish_dump(part.source, true);
            return;
        }
        ended = got == 0;
        taken += static_cast<std::size_t>(got);
    }
    const std::string_view first_bytes(first, taken);
    if (part.source.decompressor == nullptr && compression_of(first_bytes) != Compression::none) {
        // A pipe, whose first bytes could not be looked at before.
        part.failure = quoted(part.source.name) + " is compressed with " +
                       std::string(compression_name(compression_of(first_bytes))) +
                       ", but is no file: give the file itself, or unpack it into the pipe";
        (void)finish_dump(part.source, true);
        return;
    }
    if (const std::string_view format = unread_format_of(first_bytes);
        part.source.decompressor == nullptr && !format.empty()) {
        // A pipe, as above (open_dump() refuses such a file).
        part.failure = quoted(part.source.name) + " is " + std::string(format) + std::string(UNREAD_FORMAT_ADVICE);
        (void)finish_dump(part.source, true);
        return;
    }
    if (is_export(first_bytes)) {
        filter_export(part, first_bytes, ended, selection, stopping);
    } else {
        filter_records_form(part, first_bytes, stopping);
    }
    if (part.failure.empty() && !flush_page_output(part.output)) {
        part.failure = write_failure(part);
    }
    part.progress.position.store(part.source.size, std::memory_order_relaxed);
}

}  // namespace wiki_filter
