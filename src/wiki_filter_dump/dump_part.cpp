// File: dump_part.cpp
//
// One dump read to its records; see dump_part.hpp.

#include "wiki_filter_dump/quoted.hpp"
#include "wiki_filter_dump/dump_part.hpp"

#include <algorithm>
#include <memory>
#include <string_view>

#include "record_filter/record_rules.hpp"
#include "text_streams/line_buffer.hpp"
#include "wiki_filter_dump/dump_kind.hpp"
#include "wiki_filter_dump/escaped_text.hpp"
#include "wiki_filter_dump/block_pipeline.hpp"
#include "wiki_filter_dump/export_reader.hpp"
#include "wiki_filter_dump/page_output.hpp"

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

// One part while it is read. What it owns (the dump's stream with its
// decompressor, the output's buffer) ends with it, however the reading ends:
// a decompressor still running then is killed and reaped.
struct PartRun {
    DumpPart& part;
    DumpStream stream;
    PageOutput output;
};

// Reads from the dump, keeping the part's position up to date.
std::ptrdiff_t read_part(PartRun& run, char* destination, std::size_t size, SystemError& error) {
    const std::ptrdiff_t got = run.stream.read(destination, size, error);
    run.part.progress.position.store(run.stream.position(), std::memory_order_relaxed);
    return got;
}

std::string read_failure(const PartRun& run, SystemError error) {
    return "cannot read " + quoted(run.part.dump.name) + ": " + system_error_text(error);
}

std::string write_failure(PartRun& run) {
    run.part.write_error = run.output.error;
    return "cannot write " + quoted(run.part.output_name) + ": " + system_error_text(run.output.error);
}

// The decompressor's failure, if it had one, as the part's.
void finish_stream(PartRun& run, bool stop) {
    const std::string unpacking = run.stream.finish(stop);
    if (!unpacking.empty()) {
        run.part.failure = quoted(run.part.dump.name) + ": " + unpacking;
    }
}

// Reads the rest of the unpacked dump, at most `most` bytes of it, and
// throws it away; returns whether its end was reached.
bool drain(PartRun& run, std::int64_t most = INT64_MAX) {
    static thread_local char drained[READ_SIZE];
    SystemError error = 0;
    for (std::int64_t left = most; left > 0;) {
        const std::ptrdiff_t got = run.stream.read(drained, sizeof drained, error);
        if (got <= 0) {
            return true;
        }
        left -= got;
    }
    return false;
}

// Writes a page or record that is not left out, and counts it.
bool write_counted(PartRun& run, Record& record) {
    bool kept = false;
    if (!write_record(run.output, record, kept)) {
        return false;
    }
    PartCounts& counts = run.part.counts;
    if (kept) {
        ++counts.pages_written;
        run.part.progress.pages_written.store(counts.pages_written, std::memory_order_relaxed);
    } else {
        ++counts.long_titles;
    }
    return true;
}

// An export, from its first bytes (already read) to its end, in blocks.
void filter_export(PartRun& run, std::string_view first, bool ended, const PageSelection& selection,
                   const std::atomic<bool>& stopping, BlockWorkers& blocks) {
    ExportJob job{first,
                  ended,
                  [&run](char* destination, std::size_t size, SystemError& error) {
                      return read_part(run, destination, size, error);
                  },
                  selection,
                  run.output,
                  run.part.counts,
                  run.part.progress.pages_written,
                  stopping};
    const ExportOutcome outcome = read_export_in_blocks(blocks, job);
    switch (outcome.end) {
        case ExportEnd::parsed:
            finish_stream(run, false);
            return;
        case ExportEnd::stopped:
            run.part.stopped = true;
            return;
        case ExportEnd::read_failed:
            run.part.failure = read_failure(run, outcome.read_error);
            return;
        case ExportEnd::write_failed:
            run.part.failure = write_failure(run);
            return;
        case ExportEnd::parse_failed:
            break;
    }
    // A decompressor that fails on its own says why the document broke off.
    ended = outcome.ended;
    if (!ended && run.stream.compressed()) {
        ended = drain(run, DRAIN_AFTER_FAILURE);
    }
    finish_stream(run, !ended);
    if (run.part.failure.empty()) {
        const ExportError& why = outcome.error;
        run.part.failure = quoted(run.part.dump.name) + ": line " + std::to_string(why.line) + ", column " +
                           std::to_string(why.column) + ": " + why.what;
    }
}

// Records of the three-line form, from their first bytes (already read) to
// their end, through the filter's own reader, each part with a line buffer
// of its own, so that parts of this form are read at once too.
void filter_records_form(PartRun& run, std::string_view first, const std::atomic<bool>& stopping) {
    const std::unique_ptr<char[]> buffer(new char[STATIC_BUFFER_SIZE]);
    TextInput input;
    input.buffer = buffer.get();
    input.handle = run.stream.handle();
    (void)start_with_block(input, first);  // a new input, and a block of at most MIN_READ_SIZE bytes
    PartCounts& counts = run.part.counts;
    std::string head;
    std::string text;
    std::int64_t read_calls = 0;
    for (std::int64_t records = 1;; ++records) {
        if (records % RECORDS_BETWEEN_LOOKS == 0 && stopping.load(std::memory_order_relaxed)) {
            run.part.stopped = true;
            return;
        }
        if (input.read_calls != read_calls) {
            read_calls = input.read_calls;
            run.part.progress.position.store(run.stream.position(), std::memory_order_relaxed);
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
            if (!write_counted(run, record)) {
                run.part.failure = write_failure(run);
                return;
            }
        }
        if (over || record.lines < RECORD_LINES) {
            break;
        }
    }
    const bool read_error = input.stop == InputStop::read_error;
    if (!read_error && run.stream.compressed()) {
        // The input may have ended at a 0x1A before the decompressor's end:
        // what follows is read and thrown away, so that the decompressor
        // ends as it would and its status still says whether the archive is
        // whole.
        drain(run);
    }
    finish_stream(run, read_error);
    if (run.part.failure.empty() && read_error) {
        run.part.failure = read_failure(run, input.error);
    }
}

}  // namespace

void note_too_long(PartCounts& counts, std::string_view name) {
    ++counts.too_long;
    if (counts.too_long_titles.size() < MAX_NAMED_PAGES) {
        counts.too_long_titles.push_back(short_name(name));
    }
}

void add_counts(PartCounts& to, const PartCounts& from) {
    to.pages_read += from.pages_read;
    to.pages_written += from.pages_written;
    to.other_namespace += from.other_namespace;
    to.redirects += from.redirects;
    to.too_long += from.too_long;
    to.long_titles += from.long_titles;
    for (const std::string& title : from.too_long_titles) {
        if (to.too_long_titles.size() < MAX_NAMED_PAGES) {
            to.too_long_titles.push_back(title);
        }
    }
}

bool take_export_page(ExportPage& page, const PageSelection& selection, PageOutput& output, PartCounts& counts) {
    ++counts.pages_read;
    if (!selection.namespaces.empty() &&
        (!page.ns ||
         std::find(selection.namespaces.begin(), selection.namespaces.end(), *page.ns) == selection.namespaces.end())) {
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
    bool kept = false;
    if (!write_record(output, record, kept)) {
        return false;
    }
    ++(kept ? counts.pages_written : counts.long_titles);
    return true;
}

void filter_part(DumpPart& part, const PartTarget& target, const PageSelection& selection,
                 const std::atomic<bool>& stopping, BlockWorkers& blocks) {
    PartRun run{part, {}, {}};
    run.output.handle = target.handle;
    run.output.form = target.form;
    if (!run.stream.open(part.dump, target.output, target.decompressor_threads, part.failure)) {
        return;
    }
    // The first bytes, to tell the form by.
    static thread_local char first[MIN_READ_SIZE];
    std::size_t taken = 0;
    bool ended = false;
    SystemError error = 0;
    while (taken < FORM_PROBE && !ended) {
        const std::ptrdiff_t got = read_part(run, first + taken, sizeof first - taken, error);
        if (got < 0) {
            part.failure = read_failure(run, error);
            return;
        }
        ended = got == 0;
        taken += static_cast<std::size_t>(got);
    }
    const std::string_view first_bytes(first, taken);
    if (!run.stream.compressed() && compression_of(first_bytes) != Compression::none) {
        // A pipe, whose first bytes could not be looked at before.
        part.failure = quoted(part.dump.name) + " is compressed with " +
                       std::string(compression_name(compression_of(first_bytes))) +
                       ", but is no file: give the file itself, or unpack it into the pipe";
        return;
    }
    if (const std::string_view format = unread_format_of(first_bytes); !run.stream.compressed() && !format.empty()) {
        // A stream that is no pipe and no file, as above (check_dump() and
        // DumpStream::open() refuse such a file and such a pipe).
        part.failure = quoted(part.dump.name) + " is " + std::string(format) + std::string(UNREAD_FORMAT_ADVICE);
        return;
    }
    if (is_export(first_bytes)) {
        filter_export(run, first_bytes, ended, selection, stopping, blocks);
    } else {
        filter_records_form(run, first_bytes, stopping);
    }
    if (part.failure.empty() && !part.stopped && !flush_page_output(run.output)) {
        part.failure = write_failure(run);
    }
    part.bytes_written = run.output.bytes_written;
    part.progress.position.store(part.dump.size, std::memory_order_relaxed);
}

}  // namespace wiki_filter
