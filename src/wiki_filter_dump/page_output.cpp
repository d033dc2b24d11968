// File: page_output.cpp

#include "wiki_filter_dump/page_output.hpp"

#include <cstring>

#include "record_filter/record_rules.hpp"
#include "record_filter/marker_cleanup.hpp"
#include "text_streams/line_buffer.hpp"

namespace wiki_filter {
namespace {

constexpr std::string_view RECORDS_LINE_END = "\n";

// Takes one of two paths: with `memory` set the bytes go straight to that string, and `buffered`
// and `bytes_written` stay as they are; otherwise they pass through the buffer.
bool append(PageOutput& output, std::string_view bytes) {
    if (bytes.empty()) {
        return true;  // an empty line may point nowhere
    }
    if (output.memory != nullptr) {
        output.memory->append(bytes);
        return true;
    }
    // `buffered` never exceeds OUTPUT_BLOCK_SIZE, so the subtraction cannot wrap. With 262,000 of
    // 262,144 bytes held, 144 more still fit exactly, while 145 force a flush first.
    if (bytes.size() > OUTPUT_BLOCK_SIZE - output.buffered) {
        if (!flush_page_output(output)) {
            return false;
        }
        // The flush above has emptied the buffer, so writing directly keeps the lines in order. A
        // line of exactly OUTPUT_BLOCK_SIZE bytes is still copied.
        if (bytes.size() > OUTPUT_BLOCK_SIZE) {  // a long line goes out from where it is
            if (!write_all(output.handle, bytes.data(), bytes.size(), output.error)) {
                return false;
            }
            output.bytes_written += static_cast<std::int64_t>(bytes.size());
            return true;
        }
    }
    std::memcpy(output.buffer.get() + output.buffered, bytes.data(), bytes.size());
    output.buffered += bytes.size();
    return true;
}

bool append_line(PageOutput& output, std::string_view line) {
    return append(output, line) && append(output, output.form == OutputForm::filtered ? LINE_END : RECORDS_LINE_END);
}

}  // namespace

// `kept` is settled before anything is written, so it stays true when a write then fails.
bool write_record(PageOutput& output, Record& record, bool& kept) {
    kept = output.form == OutputForm::records || head_line_kept(record.head.size());
    if (!kept) {
        return true;
    }
    if (!append_line(output, record.head)) {
        return false;
    }
    if (record.lines >= 2) {
        if (output.form == OutputForm::filtered) {
            // Must come before the view of the text is taken below; the caller's record keeps the
            // cleaned text.
            clean_text_line(record.text);
        }
        if (!append_line(output, as_view(record.text))) {
            return false;
        }
    }
    return record.lines < 3 || append_line(output, record.closing);
}

bool write_output_bytes(PageOutput& output, std::string_view bytes) {
    if (output.memory != nullptr) {
        return append(output, bytes);
    }
    // Straight from where they are, after what the buffer holds.
    if (!flush_page_output(output)) {
        return false;
    }
    if (bytes.empty()) {
        return true;
    }
    if (!write_all(output.handle, bytes.data(), bytes.size(), output.error)) {
        return false;
    }
    output.bytes_written += static_cast<std::int64_t>(bytes.size());
    return true;
}

bool flush_page_output(PageOutput& output) {
    if (output.buffered == 0) {
        return true;
    }
    if (!write_all(output.handle, output.buffer.get(), output.buffered, output.error)) {
        return false;
    }
    // Reached only after a successful write: on failure the buffer stays marked full and the count
    // unchanged. Bytes still buffered are not in `bytes_written`, so it is a total only after a
    // last flush.
    output.bytes_written += static_cast<std::int64_t>(output.buffered);
    output.buffered = 0;
    return true;
}

}  // namespace wiki_filter
