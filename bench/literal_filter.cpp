// literal_filter: the same filter built the straightforward way, for the
// benchmark: standard input and output reopened on the two files, a text-mode
// reader that takes one byte at a time, the get-line into a buffer, a heap
// copy of each line, every clean-up rule searching from position 0, and a
// write and flush per line. It shares the tests' reference implementation.

#include <cstdio>
#include <string>

#include "reference_filter.hpp"

int main() {
    if (std::freopen("wiki.txt", "rb", stdin) == nullptr ||
        std::freopen("wiki_filtered.txt", "wb", stdout) == nullptr) {
        return 1;
    }
    wiki_filter::reference::filter([]() { return std::getc(stdin); },
                                   [](const std::string& line) {
                                       std::fwrite(line.data(), 1, line.size(), stdout);
                                       std::fwrite("\r\n", 1, 2, stdout);
                                       std::fflush(stdout);
                                   });
    return 0;
}
