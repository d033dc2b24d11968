// Tests of wiki_filter_dump's pieces: reading an export, writing records,
// the command line, the texts it shows and the kinds of dump.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dump_helpers.hpp"
#include "wiki_filter_dump/dump_platform.hpp"
#include "text_streams/line_buffer.hpp"
#include "wiki_filter_dump/dump_kind.hpp"
#include "wiki_filter_dump/dump_source.hpp"
#include "wiki_filter_dump/escaped_text.hpp"
#include "wiki_filter_dump/progress.hpp"
#include "wiki_filter_dump/quoted.hpp"

using namespace std::string_literals;

namespace wiki_filter {
namespace {

// Every export of these tests is read whole, and in blocks this small, so
// that each piece of character data, and each CR LF pair, is cut somewhere.
const std::size_t BLOCK_SIZES[] = {1, 2, 7, 1 << 20};

std::string in_export(std::string_view pages) {
    return "<mediawiki xmlns=\"http://www.mediawiki.org/xml/export-0.11/\" version=\"0.11\">\n"
           "<siteinfo><sitename>W</sitename></siteinfo>\n" +
           std::string(pages) + "</mediawiki>\n";
}

// Closes each page with a line break, so a page given without line breaks of its own takes one
// line of the export.
std::string page(std::string_view inside) {
    return "<page>" + std::string(inside) + "</page>\n";
}

// Each case is read in all four block sizes and must give the same pages. The cases fix which
// elements count: children of the expected parent only, the last revision, and the first title, ns
// and text within their parent.
TEST(ExportReader, TakesTheTitleAndTheMainSlotOfTheLastRevision) {
    struct Case {
        const char* label;
        std::string pages;
        // Written in PageSeen's order: title, text, ns, redirect, too_long. Fields left off keep
        // their defaults, so {"A", ""} also demands that there is no ns and no redirect.
        std::vector<PageSeen> want;
    };
    // In the line break case a CR followed by an LF is one break, whether either is literal or a
    // character reference, and any other CR or LF is one by itself. So 5&#13;&#13;&#10;6 gives two
    // spaces, a lone CR and then a pair, while 2&#13; with a literal line feed after it gives one.
    // In the ns case " 1" counts as no number, since the leading space is not skipped, but "-1" is
    // read.
    const Case cases[] = {
        {"a page",
         page("<title>Cat</title><ns>0</ns><revision><text>Cats purr.</text></revision>"),
         {{"Cat", "Cats purr.", 0}}},
        {"pages in file order",
         page("<title>A</title><revision><text>a</text></revision>") +
             page("<title>B</title><revision><text>b</text></revision>"),
         {{"A", "a"}, {"B", "b"}}},
        {"the last revision counts",
         page("<title>A</title><revision><text>old</text></revision><revision><text>new</text></revision>"),
         {{"A", "new"}}},
        {"a last revision without a text has none",
         page("<title>A</title><revision><text>old</text></revision><revision><id>2</id></revision>"),
         {{"A", ""}}},
        {"a deleted text is empty",
         page("<title>A</title><revision><text deleted=\"deleted\" /></revision>"),
         {{"A", ""}}},
        {"a page without revision", page("<title>A</title><ns>2</ns>"), {{"A", "", 2}}},
        {"another slot's text is not the page's",
         page("<title>A</title><revision><text>main</text><content><role>mediainfo</role><text>slot</text>"
              "</content></revision>"),
         {{"A", "main"}}},
        {"another slot's text alone is no text",
         page("<title>A</title><revision><content><text>slot</text></content></revision>"),
         {{"A", ""}}},
        {"a log item's and an upload's texts are not a page's",
         "<logitem><text>log</text></logitem>" +
             page("<title>A</title><upload><text>up</text></upload><revision><text>t</text></revision>"),
         {{"A", "t"}}},
        {"a comment's text is not the page's",
         page("<title>A</title><revision><comment>thumb</comment><text>t</text></revision>"),
         {{"A", "t"}}},
        {"entities and character references are decoded",
         page("<title>A &amp; B &lt;&gt; &quot;&apos;</title><revision><text>&#233;&#x65E5;&#128008;&lt;ref&gt;"
              "</text></revision>"),
         {{"A & B <> \"'", "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x90\x88<ref>"}}},
        {"every line break is one space",
         page("<title>a\nb&#10;c&#13;d&#13;&#10;e\r\nf\rg</title><revision><text>1\n2&#13;\n3\r\r4&#10;&#10;5"
              "&#13;&#13;&#10;6&#xD;&#xa;7</text></revision>"),
         {{"a b c d e f g", "1 2 3  4  5  6 7"}}},
        {"CDATA and comments inside the text",
         page("<title>A</title><revision><text>a<![CDATA[<b> & \r\n]]>c<!-- x -->d</text></revision>"),
         {{"A", "a<b> &  cd"}}},
        {"only the text directly inside, around an element",
         page("<title>A</title><revision><text>a<b>inner</b>c</text></revision>"),
         {{"A", "ac"}}},
        {"the first title, ns and text count",
         page("<title>A</title><ns>1</ns><title>B</title><ns>2</ns><revision><text>a</text><text>b</text>"
              "</revision>"),
         {{"A", "a", 1}}},
        {"a redirect",
         page("<title>A</title><redirect title=\"B\" /><revision><text>#R</text></revision>"),
         {{"A", "#R", std::nullopt, true}}},
        {"an ns that is no number",
         page("<title>A</title><ns>x</ns>") + page("<title>B</title><ns>-1</ns>") + page("<title>C</title><ns> 1</ns>"),
         {{"A", ""}, {"B", "", -1}, {"C", ""}}},
        {"no title", page("<revision><text>t</text></revision>"), {{"", "t"}}},
        {"pages are the root's children only", "<siteinfo>" + page("<title>A</title>") + "</siteinfo>", {}},
    };
    for (const Case& c : cases) {
        for (std::size_t block_size : BLOCK_SIZES) {
            SCOPED_TRACE(std::string(c.label) + ", blocks of " + std::to_string(block_size));
            // The export is built afresh for each size; with blocks of one byte, every tag, entity
            // and multi-byte character is split between calls.
            ExportRead read = read_export(in_export(c.pages), block_size);
            EXPECT_TRUE(read.parsed) << read.error.what;
            // Ends the test at once when the counts differ, because the loop below indexes
            // read.pages by the wanted count.
            ASSERT_EQ(read.pages.size(), c.want.size());
            for (std::size_t at = 0; at < c.want.size(); ++at) {
                EXPECT_EQ(read.pages[at].title, c.want[at].title);
                EXPECT_EQ(read.pages[at].text, c.want[at].text);
                EXPECT_EQ(read.pages[at].ns, c.want[at].ns);
                EXPECT_EQ(read.pages[at].redirect, c.want[at].redirect);
                EXPECT_FALSE(read.pages[at].too_long);
            }
        }
    }
    // A byte order mark and an XML declaration may stand before the root. pages_of() gives no
    // pages when the parse fails, so a size of 1 also shows that the parse succeeded.
    EXPECT_EQ(pages_of("\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + in_export(page("<title>A</title>")))
                  .size(),
              1u);
}

// The pages of `document` as the reader hands them out, in each block size;
// a document that fails to parse fails the test.
std::vector<PageSeen> pages_in_blocks(const std::string& document) {
    // Holds the result for the first block size, one byte, which the other sizes are compared with
    // and which the caller gets.
    std::vector<PageSeen> first;
    for (std::size_t block_size : BLOCK_SIZES) {
        SCOPED_TRACE("blocks of " + std::to_string(block_size));
        ExportRead read = read_export(document, block_size);
        // EXPECT and not ASSERT, since GoogleTest's fatal assertions return without a value and so
        // can't stand in a function that returns a vector.
        EXPECT_TRUE(read.parsed) << read.error.what;
        if (block_size == BLOCK_SIZES[0]) {
            first = read.pages;
        }
        EXPECT_EQ(read.pages.size(), first.size());
        // The smaller of the two sizes bounds the loop, because the failed count check above it
        // does not stop the function.
        for (std::size_t at = 0; at < std::min(first.size(), read.pages.size()); ++at) {
            EXPECT_EQ(read.pages[at].title, first[at].title);
            EXPECT_EQ(read.pages[at].text, first[at].text);
        }
    }
    return first;
}

// What counts is the root's own namespace: an element is known when its local name fits and its
// namespace is the one the root has. Two prefixes bound to the same namespace are therefore equal,
// while a page without a namespace under a root that has one is ignored.
TEST(ExportReader, KnowsTheExportsElementsByTheirNamespaceWhateverTheirPrefix) {
    const std::string schema = "\"http://www.mediawiki.org/xml/export-0.11/\"";
    struct Case {
        const char* label;
        std::string document;
        std::vector<PageSeen> want;
    };
    // An unknown element hides what is inside it: the text within x:revision is in the export's
    // namespace, yet it does not count because its parent is not a known revision. The last two
    // cases show the rule from both sides, as a root without a namespace refuses a page that has
    // the export schema's, and a root in urn:m takes only the pages in urn:m.
    const Case cases[] = {
        {"every element with a prefix",
         "<mw:mediawiki xmlns:mw=" + schema +
             " version=\"0.11\"><mw:page><mw:title>A</mw:title><mw:ns>0</mw:ns>"
             "<mw:redirect title=\"B\"/><mw:revision><mw:text>t</mw:text></mw:revision></mw:page></mw:mediawiki>",
         {{"A", "t", 0, true}}},
        {"pages with a prefix under a root without",
         "<mediawiki xmlns=" + schema + " xmlns:mw=" + schema +
             "><mw:page><title>A</title><mw:revision><text>t</text></mw:revision></mw:page>"
             "<page><mw:title>B</mw:title></page></mediawiki>",
         {{"A", "t"}, {"B", ""}}},
        {"a namespace given again on a child",
         "<mediawiki xmlns=" + schema + "><page xmlns=" + schema + "><title>A</title></page></mediawiki>",
         {{"A", ""}}},
        {"elements of another namespace inside a page are unknown ones",
         "<mediawiki xmlns=" + schema +
             " xmlns:x=\"urn:x\"><page><x:title>X</x:title><title>A</title>"
             "<x:redirect/><x:revision><text>no</text></x:revision><revision><x:text>no</x:text><text>t</text>"
             "</revision></page></mediawiki>",
         {{"A", "t"}}},
        {"a page of another namespace is none",
         "<mediawiki xmlns=" + schema +
             "><page xmlns=\"urn:x\"><title>X</title></page><page><title>A</title>"
             "</page></mediawiki>",
         {{"A", ""}}},
        {"a root of no namespace, and elements of none",
         "<mediawiki><page><title>A</title><revision><text>t</text></revision></page>"
         "<page xmlns=" +
             schema + "><title>X</title></page></mediawiki>",
         {{"A", "t"}}},
        {"a root of another namespace is still a root named so",
         "<m:mediawiki xmlns:m=\"urn:m\"><m:page><m:title>A</m:title></m:page><page><title>X</title></page>"
         "</m:mediawiki>",
         {{"A", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<PageSeen> pages = pages_in_blocks(c.document);
        ASSERT_EQ(pages.size(), c.want.size());
        for (std::size_t at = 0; at < c.want.size(); ++at) {
            EXPECT_EQ(pages[at].title, c.want[at].title);
            EXPECT_EQ(pages[at].text, c.want[at].text);
            EXPECT_EQ(pages[at].ns, c.want[at].ns);
            EXPECT_EQ(pages[at].redirect, c.want[at].redirect);
        }
    }
    // A prefix that is declared nowhere is an error of the whole document, unlike an element of a
    // foreign namespace, which is merely passed over.
    ExportRead unbound = read_export("<mw:mediawiki><mw:page/></mw:mediawiki>");
    EXPECT_FALSE(unbound.parsed) << "a prefix bound to no namespace";
    EXPECT_EQ(unbound.error.what, "unbound prefix");
}

// `utf8` as UTF-16 of that byte order, after its byte order mark if `mark`.
std::string utf16_of(std::string_view utf8, bool little_endian, bool mark) {
    // Expects well-formed UTF-8: the length of a character is taken from its first byte alone, and
    // the bytes after it are read without a check against the end.
    std::string out;
    // Appends one 16-bit unit as two bytes in the chosen order. They go in as a std::string of two
    // characters, so zero bytes are kept; in little endian "A" becomes 0x41 0x00.
    const auto unit = [&](unsigned value) {
        const char high = static_cast<char>(value >> 8);
        const char low = static_cast<char>(value & 0xFF);
        out += little_endian ? std::string{low, high} : std::string{high, low};
    };
    if (mark) {
        unit(0xFEFF);
    }
    for (std::size_t at = 0; at < utf8.size();) {
        const unsigned char first = static_cast<unsigned char>(utf8[at]);
        const std::size_t length = first < 0x80 ? 1 : first < 0xE0 ? 2 : first < 0xF0 ? 3 : 4;
        // The shifted mask clears the length bits of the first byte: 0x1F for two bytes, 0x0F for
        // three, 0x07 for four. For \xc3\xa9 that leaves 3, and the loop makes it (3 << 6) | 0x29
        // = 0xE9.
        unsigned code = length == 1 ? first : first & (0x7F >> length);
        for (std::size_t next = 1; next < length; ++next) {
            code = (code << 6) | (static_cast<unsigned char>(utf8[at + next]) & 0x3F);
        }
        at += length;
        // Code points past 0xFFFF don't fit one unit and become a surrogate pair. U+1F408 less
        // 0x10000 is 0xF408; its upper bits, 0x3D, give 0xD83D and its lower ten bits, 8, give
        // 0xDC08.
        if (code >= 0x10000) {
            unit(0xD800 + ((code - 0x10000) >> 10));
            unit(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            unit(code);
        }
    }
    return out;
}

// The UTF-8 reading of the same pages is the yardstick, so this test rests on the UTF-8 cases
// above being right. The title has characters of two, three and four UTF-8 bytes, the last of
// which needs a surrogate pair that small blocks cut in two.
TEST(ExportReader, ReadsAUtf16ExportAsItsUtf8Twin) {
    const std::string pages =
        page(
            "<title>Caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x90\x88</title><ns>0</ns><revision><text>a\r\nb&#13;&#10;c"
            "&#x1F408;\xc2\x9b<![CDATA[<x>]]></text></revision>") +
        page("<title>B</title><redirect/>");
    const std::vector<PageSeen> want = pages_of(in_export(pages));
    // Guards against a vacuous pass: if the UTF-8 export failed to parse, want would be empty and
    // an equally empty UTF-16 result would match it.
    ASSERT_EQ(want.size(), 2u);
    for (bool little_endian : {true, false}) {
        for (bool mark : {true, false}) {
            // Without both the mark and the declaration, only the zero bytes beside the ASCII
            // characters tell the encoding and its byte order.
            for (const char* declaration : {"", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"}) {
                SCOPED_TRACE(std::string(little_endian ? "little" : "big") + " endian, " + (mark ? "with" : "without") +
                             " its mark, " + (*declaration ? "declared" : "undeclared"));
                const std::string document = utf16_of(declaration + in_export(pages), little_endian, mark);
                // The first 64 bytes, 32 units of UTF-16, must be enough to recognise the export,
                // for each mix of byte order, mark and declaration.
                EXPECT_TRUE(is_export(document.substr(0, 64)));
                const std::vector<PageSeen> read = pages_in_blocks(document);
                ASSERT_EQ(read.size(), want.size());
                for (std::size_t at = 0; at < want.size(); ++at) {
                    EXPECT_EQ(read[at].title, want[at].title);
                    EXPECT_EQ(read[at].text, want[at].text);
                    EXPECT_EQ(read[at].ns, want[at].ns);
                    EXPECT_EQ(read[at].redirect, want[at].redirect);
                }
            }
        }
    }
}

// Lines and columns count from 1 and must not depend on how the input was cut into blocks.
TEST(ExportReader, RefusesWhatIsNoExportWithTheParsersLineAndColumn) {
    struct Case {
        const char* label;
        std::string document;
        std::string_view what;  // the start of the reason
        std::uint64_t line;
        std::uint64_t column;
    };
    const Case cases[] = {
        {"an external entity",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE mediawiki [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>\n"
         "<mediawiki>&x;</mediawiki>",
         "a document type declaration", 2, 21},
        {"an entity bomb",
         "<!DOCTYPE m [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><m>&b;</m>",
         "a document type declaration", 1, 13},
        {"an external document type", "<!DOCTYPE mediawiki SYSTEM \"http://example.org/x.dtd\"><mediawiki/>",
         "a document type declaration", 1, 54},
        {"an entity never declared", in_export(page("<title>&nbsp;</title>")), "undefined entity", 3, 14},
        {"another document", "<html><body>x</body></html>", "not a MediaWiki export: its first element is <html>", 1,
         1},
        {"cut off inside the document", in_export(page("<title>A</title>")).substr(0, 120), "no element found", 2, 44},
        {"cut off inside its first tag", in_export("").substr(0, 80), "unclosed token", 2, 1},
        {"no XML at all", "A title\nA text\n\n", "syntax error", 1, 1},
        {"a character no XML may hold", in_export(page("<title>&#0;</title>")), "reference to invalid character", 3,
         14},
        {"something after the document", in_export("") + "<mediawiki/>", "junk after document element", 4, 1},
    };
    for (const Case& c : cases) {
        for (std::size_t block_size : BLOCK_SIZES) {
            SCOPED_TRACE(std::string(c.label) + ", blocks of " + std::to_string(block_size));
            ExportRead read = read_export(c.document, block_size);
            EXPECT_FALSE(read.parsed);
            // A page that is broken off by the error must not be handed out; none of these
            // documents completes a page before its error that the reader would accept.
            EXPECT_TRUE(read.pages.empty());
            // Compares only as much as the case gives, so the rest of a message may say more, and
            // prints the whole reason when the start differs.
            EXPECT_EQ(read.error.what.substr(0, c.what.size()), c.what) << read.error.what;
            EXPECT_EQ(read.error.line, c.line);
            EXPECT_EQ(read.error.column, c.column);
        }
    }
}

// Two limits are tested here: a title or text longer than MAX_LINE_LENGTH marks its page too_long
// and reading goes on, whereas using up the parser's memory ends the whole read with an error.
TEST(ExportReader, KeepsAtMostALineOfTitleAndTextAndBoundsTheParsersMemory) {
    const std::string longest(MAX_LINE_LENGTH, 'x');
    // Left open after <text>, so that each page below can add its own content and closing tags.
    const std::string text_page = "<title>A</title><revision><text>";
    // Six pages around the limit. The fourth has a line break and then the longest line, one byte
    // too many once the break is a space. The sixth has one byte less than the limit and then a CR
    // LF pair, which comes to exactly the limit only if the pair counts as a single space.
    std::vector<PageSeen> pages = pages_of(
        in_export(page(text_page + longest + "</text></revision>") + page(text_page + longest + "y</text></revision>") +
                  page("<title>" + longest + "y</title>") + page(text_page + "&#10;" + longest + "</text></revision>") +
                  page(text_page + "ok</text></revision>") +
                  page(text_page + longest.substr(1) + "&#13;&#10;</text></revision>")));
    ASSERT_EQ(pages.size(), 6u);
    EXPECT_FALSE(pages[0].too_long) << "exactly the longest line";
    EXPECT_EQ(pages[0].text.size(), MAX_LINE_LENGTH);
    EXPECT_TRUE(pages[1].too_long) << "one byte over";
    EXPECT_TRUE(pages[2].too_long) << "a title one byte over";
    EXPECT_TRUE(pages[3].too_long) << "a line break counts as its space";
    EXPECT_FALSE(pages[4].too_long) << "the next page starts anew";
    EXPECT_EQ(pages[4].text, "ok");
    EXPECT_FALSE(pages[5].too_long) << "a CR LF pair is one space, also at the limit";
    EXPECT_EQ(pages[5].text.size(), MAX_LINE_LENGTH);

    // Elements nested far deeper than any export's, and a name larger than
    // the whole budget: each refused with the page and what was too large.
    std::string deep;
    // The elements are not closed, so the </page> that follows would be a mismatched tag. The
    // expected reason shows that the memory limit is met before the parser gets that far.
    for (int depth = 0; depth < 300'000; ++depth) {
        deep += "<a>";
    }
    // The shift by 20 turns the limit from bytes into MiB, so the expected message follows the
    // constant when that changes.
    const std::string limit =
        "the parser's memory limit (" + std::to_string(EXPORT_PARSER_MEMORY >> 20) + " MiB) is reached ";
    // The reason depends on where the parser stood: in a page with no title yet, in a page with a
    // known title, or outside the pages. The second title holds the control character U+009B,
    // which must come out in the message as \xc2\x9b, since the title is the document's own text
    // and is shown to the user.
    const std::pair<std::string, std::string> hostile[] = {
        {in_export(page("<title " + std::string(3 * EXPORT_PARSER_MEMORY, 'a') + "=\"x\">A</title>")),
         "in a page whose title is not read yet: a tag, a name or a comment too long to hold whole"},
        {in_export(page("<title>Deep &#x9b;[2J</title>" + deep)),
         "in the page \"Deep \\xc2\\x9b[2J\": elements nested "},
        {in_export("<siteinfo " + std::string(3 * EXPORT_PARSER_MEMORY, 'a') + "=\"x\"/>"),
         "outside the pages: a tag, a name or a comment too long"},
    };
    for (const auto& [document, why] : hostile) {
        // Blocks far smaller than the oversized tags, so that a tag has to be gathered over many
        // calls before it is complete.
        ExportRead read = read_export(document, 64 * 1024);
        EXPECT_FALSE(read.parsed);
        EXPECT_EQ(read.error.what.substr(0, limit.size() + why.size()), limit + why) << read.error.what;
    }
}

TEST(ExportReader, EachParserHasABudgetOfItsOwn) {
    // Sixteen readers at once, each with a read's room taken, as sixteen
    // parts read at once are: none runs short, whatever the others hold.
    constexpr std::size_t READERS = 16;
    constexpr std::size_t READ_SIZE = 256 * 1024;  // the room dump_part.cpp takes for each read
    // The text alone fills READ_SIZE, so with the tags around it the document is longer than that.
    // The first READ_SIZE bytes end inside the text, and the page is completed only by the second
    // call.
    const std::string document =
        in_export(page("<title>A</title><revision><text>" + std::string(READ_SIZE, 't') + "</text></revision>"));
    // Declared before the readers, whose callbacks hold a reference to it, so that it outlives
    // them.
    std::size_t pages = 0;
    std::vector<std::unique_ptr<ExportReader>> readers;
    for (std::size_t at = 0; at < READERS; ++at) {
        readers.push_back(std::make_unique<ExportReader>([&pages](ExportPage&) { return ++pages > 0; }));
        // buffer() and parse() work as a pair: the caller fills the room it was given and then
        // tells parse() how many bytes are in it. A null pointer means that no room could be had,
        // with the reason in error().
        char* room = readers.back()->buffer(READ_SIZE);
        ASSERT_NE(room, nullptr) << "reader " << at << ": " << readers.back()->error().what;
        std::memcpy(room, document.data(), READ_SIZE);
        ASSERT_TRUE(readers.back()->parse(READ_SIZE, false)) << readers.back()->error().what;
    }
    // Starts only once all sixteen readers have parsed their first part, so they are alive
    // together, each in the middle of a document. The rest goes in through parse_bytes(), which
    // shows that the two ways of feeding a reader can follow each other.
    for (auto& reader : readers) {
        EXPECT_TRUE(reader->parse_bytes(std::string_view(document).substr(READ_SIZE), true)) << reader->error().what;
    }
    EXPECT_EQ(pages, READERS);
}

// The filtered form cleans the text, ends lines with CR LF and drops records whose head is over
// 250 bytes; the records form leaves all this alone and ends lines with LF.
TEST(PageOutput, WritesRecordsAsTheFilterOrAsTheyAre) {
    const std::string long_head(251, 'h');
    // Three output blocks long, so a single line can't fit in one block and has to arrive whole
    // and in order all the same.
    const std::string big(3 * OUTPUT_BLOCK_SIZE, 'b');
    struct Case {
        const char* label;
        std::vector<RecordLines> records;
        std::string filtered;
        std::string records_form;
    };
    // In the first case the thumb inside the link becomes () while the one outside it is removed.
    // The third sets the number of lines: 2 leaves out the closing line and 1 the text as well,
    // whereas an empty closing line with the full 3 is still written as a line break.
    const Case cases[] = {
        {"a record, cleaned",
         {{"Cat", "[[a.jpg|thumb|A cat]] thumb.", ""}},
         "Cat\r\n[[a.jpg|()|A cat]] .\r\n\r\n",
         "Cat\n[[a.jpg|thumb|A cat]] thumb.\n\n"},
        {"a head of 251 bytes drops its record in the filtered form",
         {{long_head, "t", "c"}, {"B", "b", "c"}},
         "B\r\nb\r\nc\r\n",
         long_head + "\nt\nc\nB\nb\nc\n"},
        {"records cut short", {{"A", "a", "", 2}, {"B", "", "", 1}}, "A\r\na\r\nB\r\n", "A\na\nB\n"},
        {"lines longer than the buffer",
         {{"A", big, big}},
         "A\r\n" + big + "\r\n" + big + "\r\n",
         "A\n" + big + "\n" + big + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // written_as() takes the records by value, so the second call starts from the untouched
        // lines even though the record it builds points into the copy's text.
        EXPECT_EQ(written_as(OutputForm::filtered, c.records), c.filtered);
        EXPECT_EQ(written_as(OutputForm::records, c.records), c.records_form);
    }
}

TEST(DumpOptions, ReadsTheCommandLine) {
    struct Case {
        std::vector<std::string_view> words;
        OptionsAction action;
        std::string_view failure;  // its start, for usage errors
    };
    // Help and version need no dump. A value may follow a long option after "=" or as the next
    // word; an empty word counts as a value that was given, and for --output it is refused as a
    // file name.
    const Case cases[] = {
        {{"a.xml"}, OptionsAction::run, ""},
        {{"--help", "a.xml"}, OptionsAction::help, ""},
        {{"-V"}, OptionsAction::version, ""},
        {{}, OptionsAction::usage_error, "no dump given"},
        {{"--jobs", "0", "a"}, OptionsAction::usage_error, "--jobs needs a number from 1 to 256, not \"0\""},
        {{"-j", "x", "a"}, OptionsAction::usage_error, "--jobs needs a number"},
        {{"--jobs=257", "a"}, OptionsAction::usage_error, "--jobs needs a number"},
        {{"--namespace=main", "a"}, OptionsAction::usage_error, "--namespace needs a namespace number"},
        {{"-n"}, OptionsAction::usage_error, "--namespace needs a value"},
        {{"--records", "-o", "x", "a"}, OptionsAction::usage_error, "--records writes to the standard output"},
        {{"--quiet=yes", "a"}, OptionsAction::usage_error, "--quiet takes no value"},
        {{"--frobnicate", "a"}, OptionsAction::usage_error, "unknown option \"--frobnicate\""},
        {{"-qx", "a"}, OptionsAction::usage_error, "unknown option \"-qx\""},
        {{"--output", "", "a"}, OptionsAction::usage_error, "--output needs a file name"},
    };
    for (const Case& c : cases) {
        std::string words;
        for (std::string_view word : c.words) {
            words += " [" + std::string(word) + "]";
        }
        SCOPED_TRACE(words);
        ParsedOptions parsed = parse_dump_options(c.words);
        EXPECT_EQ(parsed.action, c.action);
        // Only the start of the message is compared, so several cases can stop before the part
        // that quotes the user's value.
        EXPECT_EQ(parsed.failure.substr(0, c.failure.size()), c.failure) << parsed.failure;
    }
    // Mixes the ways to give a value: the next word, joined as in -j4, and after "=". Namespaces
    // add up in the order given, a dump may stand between options, and after "--" even words with
    // a dash are dumps.
    DumpOptions all = options_of(
        {"-o", "out.txt", "-j4", "--namespace=0", "-n", "14", "--skip-redirects", "-q", "a", "--", "-b", "--c"});
    EXPECT_EQ(all.output, "out.txt");
    EXPECT_EQ(all.jobs, 4u);
    EXPECT_EQ(all.selection.namespaces, (std::vector<std::int64_t>{0, 14}));
    EXPECT_TRUE(all.selection.skip_redirects);
    EXPECT_TRUE(all.quiet);
    EXPECT_EQ(all.dumps, (std::vector<std::string>{"a", "-b", "--c"}));
    EXPECT_EQ(all.form, OutputForm::filtered);
    // A lone "-" is a dump and not an option, and an option still counts when it comes after the
    // dump.
    DumpOptions plain = options_of({"-", "--records"});
    EXPECT_EQ(plain.dumps, (std::vector<std::string>{"-"}));
    EXPECT_EQ(plain.form, OutputForm::records);
    EXPECT_EQ(options_of({"a"}).output, "wiki_filtered.txt");
}

TEST(Progress, WritesFiguresAsAUserReadsThem) {
    const std::pair<std::int64_t, std::string_view> counts[] = {
        {0, "0"}, {999, "999"}, {1000, "1,000"}, {-1234567, "-1,234,567"}, {1000000000000, "1,000,000,000,000"}};
    for (const auto& [number, text] : counts) {
        EXPECT_EQ(grouped(number), text);
    }
    // The unit is chosen after rounding: 999,949 bytes round to 999.9 kB, but 999,950 would round
    // to 1000.0 kB and so move up to 1.0 MB.
    const std::pair<std::int64_t, std::string_view> sizes[] = {{0, "0 B"},          {999, "999 B"},
                                                               {1000, "1.0 kB"},    {999'949, "999.9 kB"},
                                                               {999'950, "1.0 MB"}, {2'500'000'000, "2.5 GB"}};
    for (const auto& [bytes, text] : sizes) {
        EXPECT_EQ(size_text(bytes), text);
    }
    EXPECT_EQ(duration_text(0), "0:00:00");
    // 3725.4 seconds are one hour, two minutes and five seconds, with the fraction dropped. A
    // negative time is shown as zero.
    EXPECT_EQ(duration_text(3725.4), "1:02:05");
    EXPECT_EQ(duration_text(-1), "0:00:00");
    // The fields are bytes read, total bytes, pages written and seconds. A total of 0 means that
    // it is unknown, so there is no percentage and no time left, and zero seconds give a speed of
    // 0.0 rather than a division by zero.
    EXPECT_EQ(progress_line({1'000'000, 0, 1, 0}),
              "1.0 MB read, 0.0 MB/s, 1 page written, 0:00:00 gone, time left unknown");
    EXPECT_EQ(summary_line({2, 2, 0, 0, 0, 0, {}, 10, 20, 1}),
              "2 pages read, 2 written; 10 B read, 20 B written in 0:00:01");
    // Reasons with a count of zero are not listed. Four pages were too long but only three titles
    // are given, hence the "..." after them.
    EXPECT_EQ(
        summary_line({9, 0, 0, 0, 5, 4, {"A", "B", "C"}, 0, 0, 0}),
        "9 pages read, 0 written, 9 left out (5 with a title over 250 bytes, 4 too long: \"A\", \"B\", \"C\", ...); "
        "0 B read, 0 B written in 0:00:00");
}

TEST(DumpSource, KnowsEachCompressionByItsFirstBytes) {
    // The s suffix keeps zero bytes that would otherwise end the string. "\xfd" stands in a
    // literal of its own because the 7 after it would be read as a further hex digit. A signature
    // cut short is no match, bzip2's level must be a digit other than 0, and zstd's skippable
    // frames start with a byte from 0x50 to 0x5F, so 0x4F and 0x60 are the neighbours just
    // outside.
    const std::pair<std::string, Compression> cases[] = {
        {"BZh91AY&SY", Compression::bzip2},
        {"BZh0", Compression::none},
        {"BZh", Compression::none},
        {"\x1f\x8b\x08", Compression::gzip},
        {"\xfd"
         "7zXZ\0\0"s,
         Compression::xz},
        {"\xfd"
         "7zXZ",
         Compression::none},
        {"\x28\xb5\x2f\xfd", Compression::zstd},
        {"\x50\x2a\x4d\x18\x04\0\0\0"s, Compression::zstd},  // a skippable frame first, as pzstd writes
        {"\x5f\x2a\x4d\x18", Compression::zstd},
        {"\x4f\x2a\x4d\x18", Compression::none},
        {"\x60\x2a\x4d\x18", Compression::none},
        {"\x50\x2a\x4d", Compression::none},
        {"7z\xbc\xaf\x27\x1c\0\x04"s, Compression::seven_zip},
        {"7z\xbc\xaf\x27", Compression::none},
        {"<mediawiki", Compression::none},
        {"", Compression::none},
    };
    for (const auto& [bytes, want] : cases) {
        EXPECT_EQ(compression_of(bytes), want) << escaped(bytes);
    }
    // Each format that can be recognised must also have a program to unpack it. The list is
    // written out by hand, so a new Compression value has to be added here to be covered.
    for (Compression compression :
         {Compression::bzip2, Compression::gzip, Compression::xz, Compression::zstd, Compression::seven_zip}) {
        EXPECT_TRUE(std::any_of(DECOMPRESSORS.begin(), DECOMPRESSORS.end(),
                                [&](const Decompressor& d) { return d.compression == compression; }))
            << "no decompressor for " << compression_name(compression);
    }
}

TEST(DumpKind, TellsAnExportFromRecordsAndNamesWhatItDoesNotRead) {
    struct Case {
        const char* label;
        std::string first_bytes;
        // The trailing underscore is needed because export is a C++ keyword.
        bool export_;
        std::string_view unread;
    };
    // What follows the "<" decides: a letter, "?" or "!" makes an export, while the digit in "<3"
    // makes a record's title. In the same way PK or LZIP alone may start a title, and only the
    // bytes after them tell an archive. The UTF-16 records are split into two literals because \0
    // followed by 3 would be read as the single octal escape \03.
    const Case cases[] = {
        {"an export", "<mediawiki xmlns=", true, ""},
        {"after a byte order mark and white space", "\xef\xbb\xbf \r\n\t<?xml version", true, ""},
        {"a comment first", "<!-- x --><mediawiki", true, ""},
        {"records", "Cat\r\n[[a.jpg|thumb]]\r\n\r\n", false, ""},
        {"records whose first title starts with <", "<3\r\nt\r\n\r\n", false, ""},
        {"records of one letter", "A", false, ""},
        {"nothing", "", false, ""},
        {"UTF-16, little endian, with its mark", "\xff\xfe<\0m\0"s, true, ""},
        {"UTF-16, big endian, with its mark", "\xfe\xff\0<\0m"s, true, ""},
        {"UTF-16, little endian, without", "<\0?\0x\0"s, true, ""},
        {"UTF-16, big endian, without", "\0<\0?\0x"s, true, ""},
        {"UTF-16 after white space", "\n\0 \0<\0m\0"s, true, ""},
        {"UTF-16, a non-ASCII name", "\xff\xfe<\0\xe9\0"s, true, ""},
        {"UTF-16 records",
         "\xff\xfe<\0"
         "3\0"s,
         false, ""},
        {"a zip archive", "PK\x03\x04\x14\0", false, "a zip archive"},
        {"an empty zip archive", "PK\x05\x06\0\0"s, false, "a zip archive"},
        {"records whose first title starts with PK", "PKW\r\ntext\r\n\r\n", false, ""},
        {"a RAR archive", "Rar!\x1a\x07\x01\0"s, false, "a RAR archive"},
        {"lz4", "\x04\x22\x4d\x18\x64\x40", false, "compressed with lz4"},
        {"lz4's older form", "\x02\x21\x4c\x18", false, "compressed with lz4"},
        {"lzip", "LZIP\x01\x0c", false, "compressed with lzip"},
        {"records of a page called LZIP", "LZIP\r\n", false, ""},
        {"lzop", "\x89LZO\0\r\n\x1a\n"s, false, "compressed with lzop"},
        {"compress", "\x1f\x9d\x90", false, "compressed with compress (.Z)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(is_export(c.first_bytes), c.export_) << escaped(c.first_bytes);
        EXPECT_EQ(unread_format_of(c.first_bytes), c.unread);
        // No sample here may pass for a format that gets unpacked; compress and gzip, for one,
        // share their first byte 0x1f and differ in the second.
        EXPECT_EQ(compression_of(c.first_bytes), Compression::none) << "a format that is read";
    }
}

TEST(EscapedText, WritesEveryControlAndEveryByteThatIsNoUtf8AsHex) {
    // C1 controls are valid UTF-8, \xc2\x80 to \xc2\x9f, and are still written as hex, while
    // \xc2\xa0 right after them stays. Of a broken sequence each byte is escaped and reading goes
    // on with the next character, so the x in "\xe6\x97x" is kept. As a backslash is not escaped,
    // the result can't be turned back into the original bytes without doubt.
    const std::pair<std::string, std::string_view> cases[] = {
        {"Cat", "Cat"},
        {"", ""},
        {"A \\ B", "A \\ B"},  // a backslash stays
        {"a\x1b[31mred", "a\\x1b[31mred"},
        {"\0\t\r\n\x1f"s, "\\x00\\x09\\x0d\\x0a\\x1f"},
        {"~\x7f", "~\\x7f"},
        {"C1 \xc2\x80 \xc2\x9b \xc2\x9d \xc2\x9f", "C1 \\xc2\\x80 \\xc2\\x9b \\xc2\\x9d \\xc2\\x9f"},
        {"\xc2\xa0\xc3\xa9\xe6\x97\xa5\xf0\x9f\x90\x88\xf4\x8f\xbf\xbf",
         "\xc2\xa0\xc3\xa9\xe6\x97\xa5\xf0\x9f\x90\x88\xf4\x8f\xbf\xbf"},
        {"\x9b[2J", "\\x9b[2J"},                                           // a C1 byte alone is no UTF-8
        {"\xc3", "\\xc3"},                                                 // cut short at the end
        {"\xe6\x97x", "\\xe6\\x97x"},                                      // cut short before another character
        {"\xc0\xaf \xe0\x80\xaf", "\\xc0\\xaf \\xe0\\x80\\xaf"},           // overlong forms
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                               // a surrogate
        {"\xf4\x90\x80\x80 \xf5\x80", "\\xf4\\x90\\x80\\x80 \\xf5\\x80"},  // past U+10FFFF
        {"\xff\xc3\xa9", "\\xff\xc3\xa9"},
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(escaped_text(text), want) << escaped(text);
    }
    // quoted() escapes in the same way and adds the quotes, so a file name with terminal control
    // sequences can be shown without their taking effect.
    EXPECT_EQ(quoted("wiki\x1b]0;owned\x07.xml"), "\"wiki\\x1b]0;owned\\x07.xml\"");
}

// Repeats the examples given in the headers' comments, so an example and its expectation here have
// to be changed together.
TEST(DumpHeaderExamples, Hold) {
    EXPECT_EQ(pages_of("<mediawiki><page><title>A &amp; B</title><revision><text>x&#13;&#10;y\nz</text>"
                       "</revision></page></mediawiki>")[0]
                  .text,
              "x y z");
    EXPECT_EQ(pages_of("<mediawiki><page><title>A</title></page></mediawiki>")[0].title, "A");
    EXPECT_EQ(written_as(OutputForm::filtered, {{"Cat", "[[a.jpg|thumb|A cat]]", ""}}),
              "Cat\r\n[[a.jpg|()|A cat]]\r\n\r\n");
    EXPECT_EQ(options_of({"--namespace", "0", "-n", "14", "a.xml.bz2"}).selection.namespaces,
              (std::vector<std::int64_t>{0, 14}));
    EXPECT_EQ(compression_of("BZh91AY&SY"), Compression::bzip2);
    // 500 MB in 100 seconds is 5.0 MB/s; the 1.5 GB still to read then take 300 seconds, shown as
    // 0:05:00.
    EXPECT_EQ(progress_line({500'000'000, 2'000'000'000, 12'345, 100.0}),
              "25.0% of 2.0 GB read, 5.0 MB/s, 12,345 pages written, 0:01:40 gone, 0:05:00 left");
    // The first six counts are pages read, written, in other namespaces, redirects, with a long
    // title and too long. The 3 left out are 1 + 1 + 0 + 1, which with the 7 written make up the
    // 10 read.
    EXPECT_EQ(summary_line({10, 7, 1, 1, 0, 1, {"Big"}, 2'500'000, 1'200'000, 61.0}),
              "10 pages read, 7 written, 3 left out (1 in other namespaces, 1 redirect, 1 too long: \"Big\"); "
              "2.5 MB read, 1.2 MB written in 0:01:01");
    EXPECT_EQ(quoted("wiki.xml.bz2"), "\"wiki.xml.bz2\"");
    EXPECT_EQ(quoted("a\x1b[2Jb"), "\"a\\x1b[2Jb\"");
    // The literal is split before the c, which would otherwise be taken as another hex digit of
    // \x9b.
    EXPECT_EQ(escaped_text("a\x1b[31mb\xc2\x9b"
                           "c\xff\xc3\xa9"),
              "a\\x1b[31mb\\xc2\\x9bc\\xff\xc3\xa9");
    // The length is given because the view would otherwise end at the first zero byte, after three
    // of the six bytes.
    EXPECT_TRUE(is_export(std::string_view("\xff\xfe<\0m\0", 6)));
    EXPECT_EQ(unread_format_of("PK\x03\x04"), "a zip archive");
}

}  // namespace
}  // namespace wiki_filter

namespace wiki_filter {
namespace {

// The result is quota divided by period, rounded up: 150000 / 100000 is 1.5 and gives 2, and half
// a processor still gives 1. 0 stands for no usable limit: "max", -1, a period of zero, or text
// that is empty or not wholly a number.
TEST(UsableProcessors, ReadsACpuLimitRoundedUp) {
    struct Case {
        const char* quota;
        const char* period;
        unsigned want;
    };
    const Case cases[] = {
        {"150000", "100000", 2},
        {"200000", "100000", 2},
        {"50000", "100000", 1},
        {"max", "100000", 0},
        {"-1", "100000", 0},
        {"100000", "0", 0},
        {"", "", 0},
        {"12x", "100000", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.quota) + " / " + c.period);
        EXPECT_EQ(processors_of_cpu_limit(c.quota, c.period), c.want);
    }
    // The real figure depends on the machine that runs the test, so only the lower bound can be
    // checked.
    EXPECT_GE(usable_processors(), 1u);
}

}  // namespace
}  // namespace wiki_filter
