// baseline_copy: the benchmark's baseline, a plain line copier with the
// filter's output contract written the obvious way: read in large blocks, and
// write each line with CR LF in one writev call before going on. No clean-up,
// no record logic, no byte rules beyond dropping the CR of a CR LF. It is a
// yardstick, not a lower bound: it moves its unfinished tail to the front
// after every read and writes from two places, so wiki_filter, which does
// neither, can beat it.

#include <cstring>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace wiki_filter {
namespace {

// Room for the longest line the filter takes (1,023,999 bytes) with a CR LF.
constexpr std::size_t BUFFER_SIZE = 2 * 1024 * 1024;
char buffer[BUFFER_SIZE];

bool write_line(int output, char* line, std::size_t length) {
    if (length > 0 && line[length - 1] == '\r') {
        --length;
    }
    char line_end[] = {'\r', '\n'};
    iovec parts[] = {{line, length}, {line_end, 2}};
    return writev(output, parts, 2) == static_cast<ssize_t>(length + 2);
}

}  // namespace
}  // namespace wiki_filter

int main() {
    using namespace wiki_filter;
    int input = open("wiki.txt", O_RDONLY);
    int output = open("wiki_filtered.txt", O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (input < 0 || output < 0) {
        return 1;
    }
    std::size_t start = 0;
    std::size_t end = 0;
    for (;;) {
        char* line_feed = static_cast<char*>(std::memchr(buffer + start, '\n', end - start));
        if (line_feed != nullptr) {
            if (!write_line(output, buffer + start, static_cast<std::size_t>(line_feed - buffer) - start)) {
                return 1;
            }
            start = static_cast<std::size_t>(line_feed - buffer) + 1;
            continue;
        }
        if (start > 0) {
            std::memmove(buffer, buffer + start, end - start);
            end -= start;
            start = 0;
        }
        if (end == BUFFER_SIZE) {
            return 1;  // a line longer than the buffer
        }
        ssize_t got = read(input, buffer + end, BUFFER_SIZE - end);
        if (got <= 0) {
            if (end > 0 && !write_line(output, buffer, end)) {
                return 1;
            }
            return got < 0 ? 1 : 0;
        }
        end += static_cast<std::size_t>(got);
    }
}
