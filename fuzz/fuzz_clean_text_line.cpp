// Fuzz target: the clean-up of one text line against the literal algorithm
// (find from position 0, replace, repeat, rule after rule).

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_report.hpp"
#include "record_filter/marker_cleanup.hpp"
#include "reference_filter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace wiki_filter;
    const std::string input(reinterpret_cast<const char*>(data), size);
    // An exactly sized heap copy, so that AddressSanitizer sees any access
    // past the end of the line.
    std::vector<char> bytes(input.begin(), input.end());
    Line line{bytes.data(), bytes.size()};
    clean_text_line(line);
    const std::string got(bytes.data(), line.length);

    std::string want = input;
    reference::clean_text_line(want);
    if (got != want) {
        report_mismatch("clean_text_line differs from the literal algorithm",
                        {{"line", input}, {"got", got}, {"want", want}});
    }
    return 0;
}
