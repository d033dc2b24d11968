// File: page_cut.hpp
//
// Where an export may be cut, so that its stretches can be parsed apart: a
// small lexer (PageCutter) that follows the markup of an unpacked export as
// it is read and names every place where a child of the root element (a
// <page>, a <siteinfo>, whatever its prefix) starts. At such a place one
// parser is in the root's content, one level deep, with nothing of the
// pages before it in hand, so a parser given the root's start tag and then
// the bytes from there on reads what one parser reading the whole export
// would read from there.
//
// The lexer knows character data, start and end tags (with quoted attribute
// values that may hold '>'), empty-element tags, comments, CDATA sections
// and processing instructions, so a "<page>" inside any of them is no cut.
// It gives up for good (`lost`) at anything else: a document type
// declaration, an encoding other than UTF-8 (a byte order mark of UTF-16 or
// UTF-32, a NUL byte in markup, a declaration naming another encoding),
// markup it does not know, a root start tag longer than MAX_ROOT_TAG bytes.
// A lost lexer names no cut; its caller reads the rest on one parser. A cut
// is a claim that its caller proves before it trusts it (block_pipeline.hpp):
// the parser of the stretch before it must see a child of the root start
// exactly there. The lexer checks no well-formedness: that is the parser's.
//
// Example (the test's helper child_starts() cuts a whole document):
//   EXPECT_EQ(child_starts("<mediawiki><!-- <page> --><page/></mediawiki>"), std::vector<std::int64_t>{26});
//
// Cost: a memchr() over character data (the text of a page holds no '<':
// the export escapes it), a byte at a time inside markup.
//
// TextPosition counts lines and columns as expat does (each LF, CR LF pair
// and lone CR ends a line; a column is a character, a UTF-8 sequence counted
// once), so that a parser's position in a stretch can be moved back to
// where the stretch lies in the export.

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wiki_filter {

// The longest root start tag the lexer keeps (its namespace declarations
// are a few hundred bytes in a real export).
inline constexpr std::size_t MAX_ROOT_TAG = 64 * 1024;

// A place where the root's content may be taken up: at the '<' of a child of
// the root element (`child`, with `tag_end` one past the '>' of its start
// tag), or at the '<' of the root's end tag.
struct PageCut {
    std::int64_t offset = 0;
    std::int64_t tag_end = 0;
    bool child = true;
};

struct PageCutter {
    bool lost = false;       // no cut is named from here on
    bool in_root = false;    // the root's start tag is read
    std::string root_tag;    // its bytes, from '<' to '>', once `in_root`
    std::int64_t depth = 0;  // open elements

    // The lexer's own state between calls.
    std::uint8_t state = 0;
    char quote = 0;              // the quote of an attribute value being read
    bool after_slash = false;    // the byte before was '/' in a start tag
    int matched = 0;             // bytes of "!--", "![CDATA[", "?>", "-->" or "]]>" matched
    std::int64_t tag_start = 0;  // where the markup being read starts
    std::string declaration;     // the processing instruction before the root, while it is read
};

// cut_pages()
//
// Follows `bytes`, which lie at `offset` in the unpacked export, right after
// those given before; appends to `cuts` every place found in them. A cut is
// named once its start tag has ended, so that `tag_end` is known.
void cut_pages(PageCutter& cutter, std::string_view bytes, std::int64_t offset, std::vector<PageCut>& cuts);

// resume_cutter()
//
// Takes the lexer up again right before a place where a parser saw a child
// of the root start, with the root's start tag `root_tag`.
void resume_cutter(PageCutter& cutter, const std::string& root_tag);

struct TextPosition {
    std::uint64_t line = 1;
    std::uint64_t column = 0;  // characters before this place in its line
    bool after_carriage_return = false;
};

// advance_position()
//
// Moves `at` over `bytes`. Linear in their size; most of it counting LFs,
// eight bytes at a time.
void advance_position(TextPosition& at, std::string_view bytes);

}  // namespace wiki_filter
