// File: export_reader.hpp
//
// Reading a MediaWiki XML export (the schemas 0.10 and 0.11 of the public
// dumps) as pages, through expat, in blocks as they come. Each page is handed
// to the caller at its end tag, in the order of the file, as:
//   title     the text of the page's <title>;
//   text      the text of its main slot in its last revision: the <text>
//             child of the page's last <revision>, never a <text> of another
//             slot (inside <content>), of a <logitem> or an <upload>; empty
//             when the page has no revision, or the last one has no text or a
//             deleted one;
//   ns        the number in its <ns>, if it has one;
//   redirect  whether it has a <redirect>.
// A page's first <title> and <ns> count, and a revision's first <text> (an
// export has one of each).
// The title and the text are the character data directly inside their
// element, with entities and character references decoded by the parser; in
// both, each CR LF pair, and each CR or LF left, becomes one space, however
// the export wrote it (a literal line break or "&#10;" and "&#13;"), so that
// neither holds a line break.
//
// Example (pages_of() is the tests' helper that reads a whole export):
//   EXPECT_EQ(pages_of("<mediawiki><page><title>A &amp; B</title><revision><text>x&#13;&#10;y\nz</text>"
//                      "</revision></page></mediawiki>")[0].text, "x y z");
//
// Elements are known by their namespace and local name, not by how they are
// written: the root's namespace (the schema's URI, or none) is the export's,
// and an element of it counts whatever its prefix, so that
// <mw:mediawiki xmlns:mw="..."><mw:page> is the same export as
// <mediawiki xmlns="..."><page>. An element of another namespace is one the
// pages take nothing from, as an unknown element is: its text is no page's.
// The document may be in UTF-8 or UTF-16 (either byte order, with or
// without its byte order mark), as expat finds; what is handed out is UTF-8.
//
// Safe on hostile input: the document may hold no document type declaration
// (no export has one), so no entity but the five predefined ones and
// character references is ever expanded and nothing but the bytes given is
// read; each parser's memory is bounded by EXPORT_PARSER_MEMORY, and each page
// keeps at most MAX_LINE_LENGTH bytes of its title and of its text: a page
// with more is handed out with `too_long` set and both cut. A document whose
// first element is not <mediawiki> (of any namespace) is refused as no
// export. When the parser's memory runs out, the message names the page (by
// its title, once that is read) and what was too large.
//
// Cost: the parser's, about 30 instructions a byte on x86-64; what the reader
// adds is a copy of the title and the text, and a check of each run of
// character data for line breaks. parse_bytes_taking_text() takes the texts,
// nearly every byte of an export, at a few instructions a byte instead.

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared/line.hpp"

namespace wiki_filter {

// The most memory one parser may take for its own buffers and stacks (its
// read buffer among them), as malloc gives it: far more than an export needs
// (its longest token is a page's text, which the parser hands out in
// pieces; the buffer of its reads takes 512 KiB), and a bound on what a
// hostile one can make it take (a name or attribute of gigabytes, elements
// nested millions deep). Each parser has its own, so that no number of
// parts read at once makes one fail, and together they stay bounded: 60 MiB
// for 15 parts at once.
inline constexpr std::size_t EXPORT_PARSER_MEMORY = 4 * 1024 * 1024;

// The most bytes given to a parser at once by parse_bytes_taking_text() (and
// by the readers of block_pipeline.hpp), so that its buffer, which takes
// each piece in whole, holds no more than a token needs.
inline constexpr std::size_t PARSER_FEED_SIZE = 32 * 1024;

// The element that every MediaWiki export starts with.
inline constexpr std::string_view EXPORT_ROOT = "mediawiki";

struct ExportPage {
    std::string_view title;
    // Points into the reader's buffer until the handler returns; the handler
    // may change it in place as long as it only gets shorter.
    Line text;
    std::optional<std::int64_t> ns;
    bool redirect = false;
    // The title or the text was longer than MAX_LINE_LENGTH bytes and is cut.
    bool too_long = false;
};

// Why a document could not be read, with where the parser was.
struct ExportError {
    std::string what;
    std::uint64_t line = 0;
    std::uint64_t column = 0;    // counted from 1
    bool out_of_memory = false;  // the parser's memory limit was reached
};

struct ExportParser;

// ExportReader
//
// One export, read from its first byte to its last, by one thread at a time
// (the parser's memory is counted per reader, without locks). Not copied.
class ExportReader {
public:
    // Called at the end of each page; returning false stops the reading
    // (parse() then fails with stopped() true and no error of its own).
    using PageHandler = std::function<bool(ExportPage&)>;

    // Called when a child of the root element starts (a <page>, a
    // <siteinfo>), with the offset of its '<' among the bytes given to the
    // reader; returning false stops the reading there, before the child is
    // taken in (parse() then fails with stopped_at_child() true and no error
    // of its own). For reading an export in stretches (block_pipeline.hpp).
    using ChildHandler = std::function<bool(std::int64_t offset)>;

    explicit ExportReader(PageHandler on_page);
    ~ExportReader();
    ExportReader(const ExportReader&) = delete;
    ExportReader& operator=(const ExportReader&) = delete;

    // Room for the next `size` bytes of the document (size > 0), to be read
    // into directly and then given to parse(); nullptr when the parser's
    // memory is exhausted (parse() then reports it).
    [[nodiscard]] char* buffer(std::size_t size);

    // Parses the `size` bytes just put into buffer(); `last` when they end
    // the document (`size` may be 0 then). Pages are handed out as they end.
    // Returns false, with error() set, when the document is no export or not
    // well-formed; every later call fails too.
    [[nodiscard]] bool parse(std::size_t size, bool last);

    // parse() on bytes held elsewhere, which the parser copies.
    [[nodiscard]] bool parse_bytes(std::string_view bytes, bool last);

    // parse_bytes(), in pieces of PARSER_FEED_SIZE, with the character data
    // of each page's text taken by the reader itself where it is plain
    // (plain_text.hpp), from the text's start tag to its next markup: nearly
    // all of an export, at a fraction of the parser's cost. The pages are
    // the same. The parser never sees those bytes: the offsets given to the
    // child handler count them, but an error's line and column do not, so
    // a caller that needs those of a failure reads the same bytes again with
    // parse_bytes() on a new reader.
    [[nodiscard]] bool parse_bytes_taking_text(std::string_view bytes, bool last);

    // parse_bytes() in pieces of PARSER_FEED_SIZE.
    [[nodiscard]] bool parse_in_pieces(std::string_view bytes, bool last);

    [[nodiscard]] const ExportError& error() const { return error_; }
    [[nodiscard]] bool stopped() const;

    void set_child_handler(ChildHandler on_child);
    [[nodiscard]] bool stopped_at_child() const;

    // Whether the parser stands inside a page (after its start tag, before
    // its end tag), and the title taken from it so far: for naming a page
    // the parser could not hold.
    [[nodiscard]] bool inside_page() const;
    [[nodiscard]] std::string_view page_title() const;

private:
    void fail_with_parser_error();

    std::unique_ptr<ExportParser> parser_;
    ExportError error_;
    bool failed_ = false;
};

}  // namespace wiki_filter
