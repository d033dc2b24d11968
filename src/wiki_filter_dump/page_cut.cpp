// File: page_cut.cpp
//
// The lexer that finds where an export may be cut; see page_cut.hpp.

#include "wiki_filter_dump/page_cut.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace wiki_filter {
namespace {

enum State : std::uint8_t {
    document_start,   // before the first byte: a byte order mark may come
    byte_order_mark,  // inside EF BB BF
    content,          // character data, or white space around the root
    markup,           // right after '<'
    bang,             // after "<!", matching "--" or "[CDATA["
    comment,
    cdata,
    instruction,  // a processing instruction, to its "?>"
    start_tag,
    end_tag,
};

constexpr std::string_view COMMENT_OPEN = "--";
constexpr std::string_view CDATA_OPEN = "[CDATA[";
constexpr std::string_view UTF8_BYTE_ORDER_MARK = "\xef\xbb\xbf";

// The processing instruction before the root is kept up to this many bytes,
// so that its encoding can be read; an XML declaration is far shorter.
constexpr std::size_t MAX_DECLARATION = 1024;

bool starts_name(unsigned char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || byte == '_' || byte == ':' || byte >= 0x80;
}

bool is_space(char byte) {
    return byte == ' ' || byte == '\t' || byte == '\r' || byte == '\n';
}

bool same_letters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Whether the XML declaration `text` (what stands between "<?" and "?>")
// lets the document be read as UTF-8: it names no encoding, or UTF-8. A
// processing instruction that is no declaration says nothing.
bool declares_utf8(std::string_view text) {
    if (text.substr(0, 3) != "xml" || text.size() < 4 || !is_space(text[3])) {
        return true;
    }
    const std::size_t name = text.find("encoding");
    if (name == std::string_view::npos) {
        return true;
    }
    std::size_t at = name + 8;
    while (at < text.size() && is_space(text[at])) {
        ++at;
    }
    if (at >= text.size() || text[at] != '=') {
        return false;
    }
    ++at;
    while (at < text.size() && is_space(text[at])) {
        ++at;
    }
    if (at >= text.size() || (text[at] != '"' && text[at] != '\'')) {
        return false;
    }
    const std::size_t end = text.find(text[at], at + 1);
    return end != std::string_view::npos && same_letters(text.substr(at + 1, end - at - 1), "utf-8");
}

}  // namespace

void resume_cutter(PageCutter& cutter, const std::string& root_tag) {
    cutter = PageCutter{};
    cutter.in_root = true;
    cutter.root_tag = root_tag;
    cutter.depth = 1;
    cutter.state = content;
}

void cut_pages(PageCutter& cutter, std::string_view bytes, std::int64_t offset, std::vector<PageCut>& cuts) {
    const char* const data = bytes.data();
    const std::size_t size = bytes.size();
    std::size_t at = 0;
    const auto lose = [&] {
        cutter.lost = true;
        at = size;
    };
    while (at < size && !cutter.lost) {
        const char byte = data[at];
        switch (cutter.state) {
            case document_start:
                if (static_cast<unsigned char>(byte) == 0xEF) {
                    cutter.state = byte_order_mark;
                    cutter.matched = 1;
                    ++at;
                } else if (byte == '<' || is_space(byte)) {
                    cutter.state = content;
                } else {
                    lose();  // UTF-16 or UTF-32, or no XML
                }
                break;
            case byte_order_mark:
                if (byte != UTF8_BYTE_ORDER_MARK[static_cast<std::size_t>(cutter.matched)]) {
                    lose();
                    break;
                }
                ++at;
                if (++cutter.matched == 3) {
                    cutter.state = content;
                }
                break;
            case content: {
                const void* found = std::memchr(data + at, '<', size - at);
                if (found == nullptr) {
                    at = size;
                    break;
                }
                at = static_cast<std::size_t>(static_cast<const char*>(found) - data);
                cutter.tag_start = offset + static_cast<std::int64_t>(at);
                cutter.state = markup;
                ++at;
                break;
            }
            case markup:
                if (byte == '/') {
                    cutter.state = end_tag;
                    ++at;
                } else if (byte == '!') {
                    cutter.state = bang;
                    cutter.matched = 0;
                    ++at;
                } else if (byte == '?') {
                    cutter.state = instruction;
                    cutter.matched = 0;
                    cutter.declaration.clear();
                    ++at;
                } else if (starts_name(static_cast<unsigned char>(byte))) {
                    if (cutter.depth == 0 && cutter.in_root) {
                        lose();  // an element after the root's end: no export
                        break;
                    }
                    cutter.state = start_tag;
                    cutter.quote = 0;
                    cutter.after_slash = false;
                    if (!cutter.in_root) {
                        cutter.root_tag.assign(1, '<');  // not = "<", which g++ 12 takes for an overlapping copy
                    }
                } else {
                    lose();
                }
                break;
            case bang: {
                // The first byte after "<!" chooses what may follow; `quote`
                // keeps the choice.
                if (cutter.matched == 0) {
                    cutter.quote = byte;
                }
                const std::string_view opened = cutter.quote == '-' ? COMMENT_OPEN : CDATA_OPEN;
                const std::size_t index = static_cast<std::size_t>(cutter.matched);
                if (opened[index] != byte || (opened == CDATA_OPEN && cutter.depth == 0)) {
                    lose();  // a document type declaration, or markup no export has
                    break;
                }
                ++at;
                if (++cutter.matched == static_cast<int>(opened.size())) {
                    cutter.state = opened == COMMENT_OPEN ? comment : cdata;
                    cutter.matched = 0;
                    cutter.quote = 0;
                }
                break;
            }
            case comment:
            case cdata: {
                // The end ("-->" or "]]>"): `matched` counts the dashes or
                // brackets just before this byte.
                const char repeated = cutter.state == comment ? '-' : ']';
                const void* found = cutter.matched == 0 ? std::memchr(data + at, repeated, size - at) : data + at;
                if (found == nullptr) {
                    at = size;
                    break;
                }
                at = static_cast<std::size_t>(static_cast<const char*>(found) - data);
                const char here = data[at++];
                if (here == repeated) {
                    ++cutter.matched;
                } else if (here == '>' && cutter.matched >= 2) {
                    cutter.state = content;
                    cutter.matched = 0;
                } else {
                    cutter.matched = 0;
                }
                break;
            }
            case instruction:
                ++at;
                if (!cutter.in_root) {
                    if (cutter.declaration.size() >= MAX_DECLARATION) {
                        lose();
                        break;
                    }
                    cutter.declaration += byte;
                }
                if (byte == '>' && cutter.matched == 1) {
                    cutter.state = content;
                    if (!cutter.in_root) {
                        cutter.declaration.pop_back();  // the "?>"
                        cutter.declaration.pop_back();
                        if (!declares_utf8(cutter.declaration)) {
                            lose();
                        }
                    }
                }
                cutter.matched = byte == '?' ? 1 : 0;
                break;
            case start_tag: {
                ++at;
                if (!cutter.in_root) {
                    if (cutter.root_tag.size() >= MAX_ROOT_TAG) {
                        lose();
                        break;
                    }
                    cutter.root_tag += byte;
                }
                if (cutter.quote != 0) {
                    if (byte == cutter.quote) {
                        cutter.quote = 0;
                    } else if (byte == '<') {
                        lose();
                    }
                    break;
                }
                if (byte == '"' || byte == '\'') {
                    cutter.quote = byte;
                } else if (byte == '<') {
                    lose();
                } else if (byte == '>') {
                    cutter.state = content;
                    if (cutter.depth == 1) {
                        cuts.push_back({cutter.tag_start, offset + static_cast<std::int64_t>(at), true});
                    }
                    if (!cutter.after_slash) {
                        ++cutter.depth;
                        cutter.in_root = true;
                    } else if (!cutter.in_root) {
                        lose();  // an empty root: nothing to cut
                    }
                }
                cutter.after_slash = byte == '/';
                break;
            }
            case end_tag: {
                const void* found = std::memchr(data + at, '>', size - at);
                if (found == nullptr) {
                    at = size;
                    break;
                }
                at = static_cast<std::size_t>(static_cast<const char*>(found) - data) + 1;
                cutter.state = content;
                if (cutter.depth == 0) {
                    lose();
                } else if (--cutter.depth == 0) {
                    cuts.push_back({cutter.tag_start, offset + static_cast<std::int64_t>(at), false});
                }
                break;
            }
            default:
                lose();
                break;
        }
    }
}

namespace {

// The LFs from `begin` to `end`, eight bytes at a time: each byte of a word
// counts its own, for up to 255 words, and then they are added up.
std::uint64_t count_line_feeds(const char* begin, const char* end) {
    constexpr std::uint64_t ONES = 0x0101010101010101u;
    constexpr std::uint64_t LOWS = 0x7F7F7F7F7F7F7F7Fu;
    constexpr std::uint64_t EVEN_BYTES = 0x00FF00FF00FF00FFu;
    constexpr std::ptrdiff_t MOST_WORDS = 255;
    std::uint64_t count = 0;
    while (end - begin >= 8) {
        const char* const stop = begin + 8 * std::min((end - begin) / 8, MOST_WORDS);
        std::uint64_t counts = 0;
        for (; begin != stop; begin += 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, begin, 8);
            const std::uint64_t other = word ^ (ONES * '\n');  // a zero byte where an LF is
            // The high bit of each byte set where it is not zero, exactly.
            const std::uint64_t nonzero = (((other & LOWS) + LOWS) | other) & ~LOWS;
            counts += (~nonzero & ~LOWS) >> 7;
        }
        const std::uint64_t pairs = (counts & EVEN_BYTES) + ((counts >> 8) & EVEN_BYTES);
        count += (pairs * 0x0001000100010001u) >> 48;
    }
    return count + static_cast<std::uint64_t>(std::count(begin, end, '\n'));
}

}  // namespace

void advance_position(TextPosition& at, std::string_view bytes) {
    if (bytes.empty()) {
        return;
    }
    const char* const begin = bytes.data();
    const char* const end = begin + bytes.size();
    std::uint64_t breaks = count_line_feeds(begin, end);
    if (at.after_carriage_return && bytes[0] == '\n') {
        --breaks;  // the LF of a CR LF pair whose line is counted
    }
    if (std::memchr(begin, '\r', bytes.size()) != nullptr) {
        for (const char* cr = begin; cr != end; ++cr) {
            if (*cr == '\r') {
                ++breaks;
                if (cr + 1 != end && cr[1] == '\n') {
                    --breaks;
                }
            }
        }
    }
    const char* line_start = end;
    while (line_start != begin && line_start[-1] != '\n' && line_start[-1] != '\r') {
        --line_start;
    }
    std::uint64_t characters = 0;
    for (const char* byte = line_start; byte != end; ++byte) {
        characters += (static_cast<unsigned char>(*byte) & 0xC0) != 0x80 ? 1 : 0;
    }
    if (breaks == 0 && line_start == begin) {
        at.column += characters;
    } else {
        at.line += breaks;
        at.column = characters;
    }
    at.after_carriage_return = end[-1] == '\r';
}

}  // namespace wiki_filter
