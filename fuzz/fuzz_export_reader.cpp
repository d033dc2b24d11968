// Fuzz target: wiki_filter_dump's export reader on any bytes. Read whole
// and read in two blocks cut where the input's first two bytes say, the same
// document must give the same pages and succeed or fail alike (so that no
// page depends on where a read happened to end; expat's words for a
// failure may: "syntax error" whole is "not well-formed" cut after a first
// byte of nonsense), and no page may hold a line
// break or more than MAX_LINE_LENGTH bytes in its title or text.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_report.hpp"
#include "text_streams/line_buffer.hpp"
#include "wiki_filter_dump/export_reader.hpp"

namespace {

struct Read {
    std::string pages;  // each page's fields, one after another
    bool parsed = false;
    std::string error;
};

Read read_in_blocks(std::string_view document, std::size_t cut) {
    using namespace wiki_filter;
    Read read;
    ExportReader reader([&read, document](ExportPage& page) {
        const std::string_view text = as_view(page.text);
        for (std::string_view line : {page.title, text}) {
            if (line.find_first_of("\r\n") != std::string_view::npos || line.size() > MAX_LINE_LENGTH) {
                report_mismatch("a page line holds a line break or is too long",
                                {{"document", document}, {"line", line}});
            }
        }
        read.pages += std::string(page.title) + '\0' + std::string(text) + '\0' +
                      (page.ns ? std::to_string(*page.ns) : "-") + (page.redirect ? "r" : "") +
                      (page.too_long ? "l" : "") + '\0';
        return true;
    });
    read.parsed = reader.parse_bytes(document.substr(0, cut), cut == document.size()) &&
                  (cut == document.size() || reader.parse_bytes(document.substr(cut), true));
    read.error = reader.error().what;
    return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace wiki_filter;
    const std::string_view document(reinterpret_cast<const char*>(data), size);
    const Read whole = read_in_blocks(document, size);
    // Cut where the first two bytes say, so that cuts reach far into the input.
    const std::size_t cut = size < 2 ? 0 : (std::size_t{data[0]} << 8 | data[1]) % (size + 1);
    const Read cut_read = read_in_blocks(document, cut);
    if (whole.parsed != cut_read.parsed || whole.pages != cut_read.pages) {
        report_mismatch("the document read in two blocks differs from it read whole",
                        {{"document", document},
                         {"whole", whole.pages + whole.error},
                         {"in two blocks", cut_read.pages + cut_read.error}});
    }
    return 0;
}
