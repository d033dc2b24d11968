// Fuzz target: the whole filter on an input held in memory, against the
// reference's whole output.
//
// The first two bytes choose the read size (1 to 255 bytes, or the default)
// and the buffer capacity (a small one, so that the line limit is reached
// with small inputs, or the real one); the rest is the input file. The
// program's own limits are not changed: the capacity is one of the input
// stream's limits, which only tests lower.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_report.hpp"
#include "record_filter/filter_driver.hpp"
#include "reference_filter.hpp"

namespace wiki_filter {
namespace {

// A file in memory holding `bytes`, positioned at its start.
int memory_file(const std::string& bytes) {
    int file = memfd_create("wiki_filter_fuzz", 0);
    if (file < 0 || write(file, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        lseek(file, 0, SEEK_SET) != 0) {
        std::abort();
    }
    return file;
}

std::string file_contents(int file) {
    std::string contents;
    char block[65536];
    lseek(file, 0, SEEK_SET);
    for (ssize_t got; (got = read(file, block, sizeof block)) > 0;) {
        contents.append(block, static_cast<std::size_t>(got));
    }
    return contents;
}

}  // namespace
}  // namespace wiki_filter

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace wiki_filter;
    if (size < 2) {
        return 0;
    }
    const std::size_t read_size = data[0] == 0 ? LINE_BUFFER_SIZE : data[0];
    const std::size_t capacity = data[1] < 128 ? 2 + data[1] % 64 : LINE_BUFFER_SIZE;
    const std::string input(reinterpret_cast<const char*>(data + 2), size - 2);

    TextInput in;
    in.handle = memory_file(input);
    in.limits = ReadLimits::checked(capacity, read_size).value();
    TextOutput out;
    out.handle = memory_file("");
    const FilterOutcome outcome = filter_records(in, out);
    const std::string got = file_contents(out.handle);
    close(in.handle);
    close(out.handle);

    const auto [want, want_outcome] = reference::filter_bytes(input, capacity);
    const bool want_too_long = want_outcome.stop == reference::Stop::line_too_long;
    const FilterStop want_stop = want_too_long ? FilterStop::line_too_long : FilterStop::end_of_input;
    const std::string settings = "read size " + std::to_string(read_size) + ", capacity " + std::to_string(capacity);
    if (got != want) {
        report_mismatch(("the output differs from the reference; " + settings).c_str(),
                        {{"input", input}, {"got", got}, {"want", want}});
    }
    if (outcome.stop != want_stop || (want_too_long && outcome.line_number != want_outcome.line_number)) {
        report_mismatch(("the way the run ended differs from the reference; " + settings).c_str(), {{"input", input}});
    }
    return 0;
}
