// File: plain_text.cpp
//
// Plain character data decoded as the parser and the export reader would;
// see plain_text.hpp.
//
// What expat takes in character data, and how the reader turns it (each
// checked against expat by tests/dump/plain_text_test.cpp):
//   - every byte from 0x20 to 0x7F but '&' and '<', and "]]>" is refused;
//   - TAB, LF and CR of the control bytes; a CR LF pair and a lone CR are
//     handed out as LF; every other control byte is refused;
//   - well-formed UTF-8 (no overlong form, no surrogate, nothing beyond
//     U+10FFFF), but U+FFFE and U+FFFF;
//   - "&lt;", "&gt;", "&amp;", "&quot;", "&apos;" and character references
//     to XML characters (#x9, #xA, #xD, #x20-#xD7FF, #xE000-#xFFFD,
//     #x10000-#x10FFFF), in decimal ("&#65;") or hexadecimal ("&#x41;").
// The reader writes each LF as a space, and a CR (which only "&#13;" gives)
// as a space that takes the LF right after it, if one follows, into its
// pair.

#include "wiki_filter_dump/plain_text.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace wiki_filter {
namespace {

// A reference's name or number between '&' and ';' has at most this many
// bytes here ("#x10FFFF"); one with more (leading zeros) is the parser's.
constexpr std::size_t LONGEST_REFERENCE = 8;

struct Writing {
    char* out;
    bool after_carriage_return = false;
};

void put_line_feed(Writing& writing) {
    if (writing.after_carriage_return) {
        writing.after_carriage_return = false;  // the second half of a CR LF pair
        return;
    }
    *writing.out++ = ' ';
}

void put_character(Writing& writing, std::uint32_t character) {
    if (character == '\n') {
        put_line_feed(writing);
        return;
    }
    writing.after_carriage_return = character == '\r';
    if (character == '\r') {
        *writing.out++ = ' ';
    } else if (character < 0x80) {
        *writing.out++ = static_cast<char>(character);
    } else if (character < 0x800) {
        *writing.out++ = static_cast<char>(0xC0 | (character >> 6));
        *writing.out++ = static_cast<char>(0x80 | (character & 0x3F));
    } else if (character < 0x10000) {
        *writing.out++ = static_cast<char>(0xE0 | (character >> 12));
        *writing.out++ = static_cast<char>(0x80 | ((character >> 6) & 0x3F));
        *writing.out++ = static_cast<char>(0x80 | (character & 0x3F));
    } else {
        *writing.out++ = static_cast<char>(0xF0 | (character >> 18));
        *writing.out++ = static_cast<char>(0x80 | ((character >> 12) & 0x3F));
        *writing.out++ = static_cast<char>(0x80 | ((character >> 6) & 0x3F));
        *writing.out++ = static_cast<char>(0x80 | (character & 0x3F));
    }
}

bool is_xml_character(std::uint32_t character) {
    return character == 0x9 || character == 0xA || character == 0xD || (character >= 0x20 && character <= 0xD7FF) ||
           (character >= 0xE000 && character <= 0xFFFD) || (character >= 0x10000 && character <= 0x10FFFF);
}

// The bytes of the UTF-8 character at `at` that the parser takes, or 0.
std::size_t character_length(const unsigned char* at, const unsigned char* end) {
    const unsigned lead = at[0];
    const auto continues = [&](std::size_t index, unsigned low, unsigned high) {
        return end - at > static_cast<std::ptrdiff_t>(index) && at[index] >= low && at[index] <= high;
    };
    if (lead >= 0xC2 && lead <= 0xDF) {
        return continues(1, 0x80, 0xBF) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        // No overlong form (E0 80-9F), no surrogate (ED A0-BF).
        if (!continues(1, lead == 0xE0 ? 0xA0 : 0x80, lead == 0xED ? 0x9F : 0xBF) || !continues(2, 0x80, 0xBF)) {
            return 0;
        }
        return lead == 0xEF && at[1] == 0xBF && at[2] >= 0xBE ? 0 : 3;  // U+FFFE and U+FFFF are no characters
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // No overlong form (F0 80-8F), nothing beyond U+10FFFF (F4 90-BF).
        return continues(1, lead == 0xF0 ? 0x90 : 0x80, lead == 0xF4 ? 0x8F : 0xBF) && continues(2, 0x80, 0xBF) &&
                       continues(3, 0x80, 0xBF)
                   ? 4
                   : 0;
    }
    return 0;
}

struct Reference {
    std::uint32_t character = 0;
    std::size_t length = 0;  // from the '&' to the ';', both counted
};

std::optional<std::uint32_t> digits_value(std::string_view digits, int base) {
    if (digits.empty()) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (const char digit : digits) {
        std::uint32_t number = 0;
        if (digit >= '0' && digit <= '9') {
            number = static_cast<std::uint32_t>(digit - '0');
        } else if (base == 16 && digit >= 'a' && digit <= 'f') {
            number = static_cast<std::uint32_t>(digit - 'a' + 10);
        } else if (base == 16 && digit >= 'A' && digit <= 'F') {
            number = static_cast<std::uint32_t>(digit - 'A' + 10);
        } else {
            return std::nullopt;
        }
        value = value * static_cast<std::uint32_t>(base) + number;  // at most 8 hexadecimal digits: no overflow
    }
    return value;
}

// The reference at the start of `rest` (at its '&'), if it is one decoded here.
std::optional<Reference> reference_at(std::string_view rest) {
    const std::size_t semicolon = rest.substr(0, LONGEST_REFERENCE + 2).find(';');
    if (semicolon == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view name = rest.substr(1, semicolon - 1);
    const std::size_t length = semicolon + 1;
    if (name == "lt") {
        return Reference{'<', length};
    }
    if (name == "gt") {
        return Reference{'>', length};
    }
    if (name == "amp") {
        return Reference{'&', length};
    }
    if (name == "quot") {
        return Reference{'"', length};
    }
    if (name == "apos") {
        return Reference{'\'', length};
    }
    if (name.size() < 2 || name[0] != '#') {
        return std::nullopt;
    }
    const bool hexadecimal = name[1] == 'x';
    const std::optional<std::uint32_t> value = digits_value(name.substr(hexadecimal ? 2 : 1), hexadecimal ? 16 : 10);
    if (!value || !is_xml_character(*value)) {
        return std::nullopt;
    }
    return Reference{*value, length};
}

// Copies the bytes from `at` on that need nothing but an LF written as a
// space (every byte from 0x20 to 0x7F but '&' and '>', TAB and LF), and
// returns where the first other one is (or `end`). Only while no CR is
// waiting for its LF.
const unsigned char* copy_ordinary(const unsigned char* at, const unsigned char* end, Writing& writing) {
#if defined(__SSE2__)
    const __m128i line_feed = _mm_set1_epi8('\n');
    const __m128i tab = _mm_set1_epi8('\t');
    const __m128i space = _mm_set1_epi8(' ');
    const __m128i ampersand = _mm_set1_epi8('&');
    const __m128i greater = _mm_set1_epi8('>');
    while (end - at >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i line_feeds = _mm_cmpeq_epi8(bytes, line_feed);
        // Below a space as signed bytes: the control bytes, and every byte from 0x80.
        const __m128i low =
            _mm_andnot_si128(_mm_or_si128(line_feeds, _mm_cmpeq_epi8(bytes, tab)), _mm_cmplt_epi8(bytes, space));
        const __m128i stops =
            _mm_or_si128(low, _mm_or_si128(_mm_cmpeq_epi8(bytes, ampersand), _mm_cmpeq_epi8(bytes, greater)));
        // Written whole, stop or not: the room holds the content's size, and
        // the output is never ahead of the input.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(writing.out),
                         _mm_or_si128(_mm_andnot_si128(line_feeds, bytes), _mm_and_si128(line_feeds, space)));
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
        if (mask != 0) {
            const int ordinary = std::countr_zero(mask);
            writing.out += ordinary;
            return at + ordinary;
        }
        at += 16;
        writing.out += 16;
    }
#endif
    for (; at != end; ++at) {
        const unsigned byte = *at;
        if (byte == '\n') {
            *writing.out++ = ' ';
        } else if ((byte >= 0x20 && byte < 0x80 && byte != '&' && byte != '>') || byte == '\t') {
            *writing.out++ = static_cast<char>(byte);
        } else {
            break;
        }
    }
    return at;
}

}  // namespace

std::optional<PlainText> decode_plain_text(std::string_view content, char* out) {
    const auto* const begin = reinterpret_cast<const unsigned char*>(content.data());
    const auto* const end = begin + content.size();
    Writing writing{out};
    const unsigned char* at = begin;
    while (at != end) {
        if (!writing.after_carriage_return) {
            at = copy_ordinary(at, end, writing);
            if (at == end) {
                break;
            }
        }
        const unsigned byte = *at;
        if (byte == '\n') {
            put_line_feed(writing);
            ++at;
        } else if (byte == '\r') {
            at += end - at > 1 && at[1] == '\n' ? 2 : 1;  // a CR LF pair, or a lone CR: one LF
            put_line_feed(writing);
        } else if (byte == '&') {
            const std::optional<Reference> reference =
                reference_at(std::string_view(reinterpret_cast<const char*>(at), static_cast<std::size_t>(end - at)));
            if (!reference) {
                return std::nullopt;
            }
            put_character(writing, reference->character);
            at += reference->length;
        } else if (byte >= 0x80) {
            const std::size_t length = character_length(at, end);
            if (length == 0) {
                return std::nullopt;
            }
            std::memcpy(writing.out, at, length);
            writing.out += length;
            writing.after_carriage_return = false;
            at += length;
        } else if (byte == '>' && at - begin >= 2 && at[-1] == ']' && at[-2] == ']') {
            return std::nullopt;  // "]]>", which character data may not hold
        } else if (byte < 0x20 && byte != '\t') {
            return std::nullopt;
        } else {
            *writing.out++ = static_cast<char>(byte);
            writing.after_carriage_return = false;
            ++at;
        }
    }
    return PlainText{static_cast<std::size_t>(writing.out - out), writing.after_carriage_return};
}

}  // namespace wiki_filter
