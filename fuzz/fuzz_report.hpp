// File: fuzz_report.hpp
//
// What a fuzz target prints before it aborts on a mismatch.

#pragma once

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string_view>
#include <utility>

namespace wiki_filter {

// Prints `what`, then each labelled byte string as \x.. escapes, and aborts.
[[noreturn]] inline void report_mismatch(const char* what,
                                         std::initializer_list<std::pair<const char*, std::string_view>> parts) {
    std::fprintf(stderr, "MISMATCH: %s\n", what);
    for (const auto& [label, bytes] : parts) {
        std::fprintf(stderr, "%s (%zu bytes): \"", label, bytes.size());
        for (unsigned char byte : bytes) {
            std::fprintf(stderr, "\\x%02x", byte);
        }
        std::fprintf(stderr, "\"\n");
    }
    std::abort();
}

}  // namespace wiki_filter
