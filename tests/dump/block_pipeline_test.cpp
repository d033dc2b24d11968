// Tests of an export read in blocks (block_pipeline.hpp, page_cut.hpp):
// wherever the export is cut, by however many workers, the records, the
// counts and the failure with its line and column are those of one parser
// reading it whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dump_helpers.hpp"
#include "export_in_memory.hpp"
#include "text_streams/line_buffer.hpp"
#include "wiki_filter_dump/block_pipeline.hpp"
#include "wiki_filter_dump/dump_part.hpp"
#include "wiki_filter_dump/page_cut.hpp"

namespace wiki_filter {
namespace {

// A worker made slow: it spins a random while before each block (work of
// its own, not a yield, so that the test costs the same on a busy machine:
// a yield there can give a whole time slice away each time).
void spin_a_random_while() {
    // Each thread has its own generator, so workers share no state here, and the thread's id as
    // seed gives them different delays.
    thread_local std::minstd_rand random(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    // The volatile counter keeps the compiler from dropping a loop that has no other effect. It
    // runs at most 19,999 times.
    volatile unsigned spins = random() % 20000;
    while (spins > 0) {
        spins = spins - 1;
    }
}

// Checks a run in blocks against the run of one parser. How it ended and the error with its place
// must agree in every case, so a failure has to be found at the same line and column too.
void expect_same(const Converted& got, const Converted& want) {
    EXPECT_EQ(got.end, want.end);
    EXPECT_EQ(got.error.what, want.error.what);
    EXPECT_EQ(got.error.line, want.error.line);
    EXPECT_EQ(got.error.column, want.error.column);
    // Records and counts are compared only when the export was parsed to its end; after a failure,
    // how much had been written by then is left open.
    if (want.end == ExportEnd::parsed) {
        // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both outputs on a mismatch,
        // and some cases here hold megabytes.
        EXPECT_TRUE(got.output == want.output) << "the records differ";
        EXPECT_EQ(got.counts.pages_read, want.counts.pages_read);
        EXPECT_EQ(got.counts.pages_written, want.counts.pages_written);
        EXPECT_EQ(got.counts.too_long, want.counts.too_long);
        EXPECT_EQ(got.counts.too_long_titles, want.counts.too_long_titles);
    }
}

// Puts a root and a siteinfo around the given markup. The markup goes in as it is, with nothing
// escaped, so that a case can pass broken or misleading XML. Another root name changes both the
// start and the end tag.
std::string export_of(std::string_view inside, std::string_view root = "mediawiki") {
    return "<" + std::string(root) + " xmlns=\"http://www.mediawiki.org/xml/export-0.11/\" version=\"0.11\">\n" +
           "  <siteinfo><sitename>W</sitename></siteinfo>\n" + std::string(inside) + "</" + std::string(root) + ">\n";
}

// A page in namespace 0 whose text is inserted unescaped: a case can open a CDATA section in it,
// or write an entity that was never declared.
std::string page_of(std::string_view title, std::string_view text) {
    return "  <page>\n    <title>" + std::string(title) + "</title>\n    <ns>0</ns>\n    <revision><text>" +
           std::string(text) + "</text></revision>\n  </page>\n";
}

// Numbering starts at P0 in every call, so an export joined from several calls repeats its titles.
// Only the text can tell such pages apart.
std::string pages(int count, std::string_view text = "Cats [[a.jpg|thumb|purr]].") {
    std::string all;
    for (int number = 0; number < count; ++number) {
        std::string title = "P";
        title += std::to_string(number);
        all += page_of(title, text);
    }
    return all;
}

// The cut points of a whole document, as the lexer names them.
std::vector<std::int64_t> child_starts(std::string_view document) {
    // The whole document is given in one call, starting at offset 0, so the offsets that come back
    // are positions in the document.
    PageCutter cutter;
    std::vector<PageCut> cuts;
    cut_pages(cutter, document, 0, cuts);
    std::vector<std::int64_t> starts;
    for (const PageCut& cut : cuts) {
        // The cutter also reports cuts that are not at a child of the root; these are passed over.
        if (cut.child) {
            starts.push_back(cut.offset);
        }
    }
    return starts;
}

// Each document is lexed twice, whole and then one byte at a time, and both must name the same
// children.
TEST(PageCut, NamesTheChildrenOfTheRootAndNothingInsideMarkup) {
    struct Case {
        const char* label;
        std::string document;
        std::vector<std::int64_t> want;
    };
    // The wanted numbers are the byte offsets of the '<' that opens each child of the root. In the
    // first case the root tag takes 11 bytes and the comment 15, so the page starts at 26. A byte
    // order mark counts as well: 3 bytes, a declaration of 38 and a root tag of 3 give 44. The
    // UTF-16 string needs its length spelled out, since it holds NUL bytes.
    const Case cases[] = {
        {"the example", "<mediawiki><!-- <page> --><page/></mediawiki>", {26}},
        {"children, not grandchildren", "<m><a><page></page></a><b x='1'/></m>", {3, 23}},
        {"a CDATA section and a processing instruction",
         "<m><a><![CDATA[</a><page>]]></a><?p <page>?><b/></m>",
         {3, 44}},
        {"an attribute value that holds '>'", "<m a='>'><p b=\">\"/><q c='>'/></m>", {9, 19}},
        {"a namespace prefix", "<mw:m xmlns:mw='u'><mw:page/><mw:page></mw:page></mw:m>", {19, 29}},
        {"a comment ends at its first -->", "<m><!-- a -- -> --><x/></m>", {19}},
        {"a byte order mark and a declaration", "\xef\xbb\xbf<?xml version='1.0' encoding='utf-8'?><m><x/></m>", {44}},
        {"a document type: no cut", "<!DOCTYPE m><m><x/></m>", {}},
        {"another encoding: no cut", "<?xml version='1.0' encoding='ISO-8859-1'?><m><x/></m>", {}},
        {"UTF-16: no cut", std::string("\xff\xfe<\0m\0>\0", 8), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(child_starts(c.document), c.want);
        // The same a byte at a time.
        PageCutter cutter;
        std::vector<PageCut> cuts;
        // Here every mark longer than one byte, such as "-->" or "]]>", is split between calls, so
        // the cutter has to carry its state from one to the next. Passing the position as offset
        // keeps the cuts in the document's own coordinates.
        for (std::size_t at = 0; at < c.document.size(); ++at) {
            cut_pages(cutter, std::string_view(c.document).substr(at, 1), static_cast<std::int64_t>(at), cuts);
        }
        std::vector<std::int64_t> starts;
        for (const PageCut& cut : cuts) {
            if (cut.child) {
                starts.push_back(cut.offset);
            }
        }
        EXPECT_EQ(starts, c.want);
    }
}

// The shapes that could fool a cut, each read by one parser and in blocks
// of many sizes by one to eight workers.
TEST(BlockPipeline, GivesWhatOneParserGivesWhereverTheExportIsCut) {
    // Two MiB of text after a link, so that one page spans a great many of the smaller blocks.
    const std::string big_text = "[[File:Big.png|thumb|A big page]] " + std::string(2 * 1024 * 1024, 'x');
    struct Case {
        const char* label;
        std::string document;
    };
    // Two of the broken documents are cut by length. The last 14 bytes are the root's end tag, its
    // line end and the line end of the last page, so only the root stays open. The first 300 bytes
    // end inside the second page: what stands before the pages takes 123 bytes and the first page
    // 121.
    const Case cases[] = {
        {"pages", export_of(pages(40))},
        {"a <page> in a comment, a CDATA section and a processing instruction",
         export_of(pages(3) + "  <!-- <page><title>No</title></page> -->\n" + pages(2) +
                   page_of("C", "a<![CDATA[</text></revision></page><page><title>No</title>]]>b<?pi <page> ?>c") +
                   "<?pi </page><page> ?>" + pages(3))},
        {"an attribute value with '>' and tags",
         export_of(pages(2) + "<page a='>x<page>'><title>A</title></page>" + pages(2))},
        {"namespace prefixes",
         export_of(pages(2) + "<mw:page xmlns:mw='u'><mw:title>A</mw:title></mw:page>" + pages(2))},
        {"prefixes declared on the root",
         "<mw:mediawiki xmlns:mw='http://www.mediawiki.org/xml/export-0.11/'>\n<mw:page><mw:title>A</mw:title>"
         "</mw:page>\n<mw:page><mw:title>B</mw:title></mw:page></mw:mediawiki>"},
        {"a page of 2 MiB and one over the limit",
         export_of(pages(3) + page_of("Big", big_text) + page_of("Over", std::string(MAX_LINE_LENGTH + 1, 'y')) +
                   pages(3))},
        {"a page larger than a block may be",
         export_of(pages(3) + page_of("Huge", std::string(9 << 20, 'z')) + pages(3))},
        {"a tail after the root", export_of(pages(3)) + "<!-- tail -->\n<?pi x?>\n"},
        {"line breaks of every kind and characters of many bytes",
         export_of(pages(2) + "\r\n  <page>\r<title>\xc3\xa9\xe6\x97\xa5\xf0\x9f\x90\x88</title>\r\n</page>\r" +
                   pages(2))},
        {"a byte order mark, all on one line", "\xef\xbb\xbf<mediawiki>" +
                                                   std::string("<page><title>\xc3\xa9</title></page>") +
                                                   "<page><title>B</title>"
                                                   "</page><page><title>&bad;</title></page></mediawiki>"},
        {"a declaration of UTF-8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + export_of(pages(5))},
        {"another encoding", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n" +
                                 export_of(pages(3) + page_of("\xe9t\xe9", "caf\xe9") + pages(3))},
        {"a document type", "<!DOCTYPE mediawiki>\n" + export_of(pages(5))},
        // Broken documents fail where one parser fails.
        {"an entity never declared in a later page", export_of(pages(9) + page_of("\xc3\xa9 x", "a &nbsp; b"))},
        {"a comment left open", export_of(pages(4) + "  <!-- <page><title>X</title></page>\n" + pages(5))},
        {"a CDATA section left open", export_of(pages(4) + page_of("C", "<![CDATA[ a ") + pages(5))},
        {"an end tag that does not match", export_of(pages(4) + "<page><title>A</titel></page>" + pages(4))},
        {"an element after the root", export_of(pages(4)) + "<page/>"},
        {"the root left open", export_of(pages(6)).substr(0, export_of(pages(6)).size() - 14)},
        {"a page cut off", export_of(pages(6)).substr(0, 300)},
        {"junk between pages", export_of(pages(4) + " x ]]> " + pages(4))},
        {"a name after an empty root, and a '<' right behind it",
         "<mediawiki xmlns='http://www.mediawiki.org/xml/export-0.11/'/>\n" + std::string(50, 'C') + "<siteinfo/>\n" +
             pages(2)},
        {"a control byte in a text after plain ones",
         export_of(pages(6) + page_of("B", "plain &amp; then\n a \x01 control") + pages(3))},
        {"a start tag left open at a cut", export_of(pages(4) + "<page a='1' " + pages(4))},
        {"not an export", "<html><page/><page/></html>"},
    };
    // Blocks of a few bytes put a cut inside nearly every tag and many-byte character, while the
    // largest can hold a small export whole.
    const std::size_t block_sizes[] = {1, 2, 5, 61, 509, 4096, DEFAULT_BLOCK_SIZE};
    for (const Case& c : cases) {
        // One parser reads each document once, and its result is the measure for all 21 pairs of
        // block size and worker count.
        const Converted want = with_one_parser(c.document);
        for (std::size_t block_size : block_sizes) {
            for (std::size_t jobs : {1, 2, 8}) {
                // Small documents are read in odd pieces of 1 to 97 bytes that need not line up
                // with the blocks: blocks of 61 go with reads of 40. Documents over 1 MiB take 64
                // KiB at a time, to keep the test short.
                const std::size_t read_size = c.document.size() > (1 << 20) ? 65536 : 1 + (block_size * 7) % 97;
                SCOPED_TRACE(std::string(c.label) + ", blocks of " + std::to_string(block_size) + ", " +
                             std::to_string(jobs) + " workers, reads of " + std::to_string(read_size));
                expect_same(in_blocks(c.document, jobs, block_size, read_size), want);
            }
        }
    }
}

// What one parser cannot hold inside a page (far beyond
// EXPORT_PARSER_MEMORY) leaves the page out, named as too long; outside any
// page, the export fails.
TEST(BlockPipeline, LeavesOutAPageTheParserCannotHold) {
    // One MiB more than the parser's budget, so a single piece of markup made of it cannot fit.
    const std::string huge(EXPORT_PARSER_MEMORY + (1 << 20), 'a');
    std::string deep;
    // No tag is large here; what grows is the number of elements open at once. The end tags below
    // match them, so the page is well formed and its depth is what the parser cannot hold.
    for (int depth = 0; depth < 300'000; ++depth) {
        deep += "<a>";
    }
    for (int depth = 0; depth < 300'000; ++depth) {
        deep += "</a>";
    }
    struct Case {
        const char* label;
        std::string inside;  // of the page left out, after its title
    };
    // The first four cases each make one token too large: a comment, an instruction, an attribute
    // value and an element name. The last goes far past the budget, not just over it.
    const Case cases[] = {
        {"a comment", "<!-- " + huge + " -->"},
        {"a processing instruction", "<?pi " + huge + "?>"},
        {"an attribute", "<revision><text x=\"" + huge + "\">t</text></revision>"},
        {"a name", "<" + huge + "/>"},
        {"a nesting", deep},
        {"an attribute three times the budget", "<x y='" + std::string(3 * EXPORT_PARSER_MEMORY, 'b') + "'/>"},
    };
    const std::string before = pages(5);
    const std::string after = pages(4, "after");
    // The expected output comes from the same export without the oversized page: leaving that page
    // out must not disturb the records on either side of it.
    const Converted want = with_one_parser(export_of(before + after));
    for (const Case& c : cases) {
        // The title comes before the oversized part, so it has been read by the time the parser
        // gives up and the page can still be named. Pages that follow show that reading goes on
        // after it.
        const std::string document = export_of(before + "  <page><title>Held</title>" + c.inside + "</page>\n" + after);
        // The 61 is written as a std::size_t because both items of the braced list must have one
        // type.
        for (std::size_t block_size : {std::size_t{61}, DEFAULT_BLOCK_SIZE}) {
            for (std::size_t jobs : {1, 3}) {
                SCOPED_TRACE(std::string(c.label) + ", blocks of " + std::to_string(block_size) + ", " +
                             std::to_string(jobs) + " workers");
                const Converted got = in_blocks(document, jobs, block_size, 65536);
                EXPECT_EQ(got.end, ExportEnd::parsed) << got.error.what;
                EXPECT_TRUE(got.output == want.output);
                // The page left out still counts as read, hence one more than in the export
                // without it, and it is the only one counted as too long.
                EXPECT_EQ(got.counts.pages_read, want.counts.pages_read + 1);
                EXPECT_EQ(got.counts.too_long, 1);
                EXPECT_EQ(got.counts.too_long_titles, std::vector<std::string>{"Held"});
            }
        }
    }
    // Outside any page the export fails, as one parser fails.
    const std::string outside = export_of(before + "<siteinfo><!-- " + huge + " --></siteinfo>" + after);
    const Converted failed = in_blocks(outside, 2, 4096, 65536);
    // Checked on its own, because the comparison below would also pass if both ways of reading had
    // parsed the export.
    EXPECT_EQ(failed.end, ExportEnd::parse_failed);
    expect_same(failed, with_one_parser(outside));
}

// Random exports (pages, markup that could fool a cut, bytes changed at
// random so that many fail) in random blocks, on one to eight workers made
// slow at random: the same as one parser.
TEST(BlockPipeline, GivesWhatOneParserGivesOnRandomExportsAndSlowWorkers) {
    // Whole children of the root, which can be joined in any order and number and still make a
    // well-formed export. Several hold a page tag where it is no markup: in a comment, a CDATA
    // section, an instruction or an attribute value.
    const std::string_view pieces[] = {
        "  <page>\n    <title>T</title>\n    <revision><text>a thumb b</text></revision>\n  </page>\n",
        "  <page><title>C</title><revision><text>x<![CDATA[</page><page>]]>y</text></revision></page>\n",
        "  <!-- <page><title>no</title></page> -->\n",
        "  <?pi <page> ?>\n",
        "  <page a='>' b=\"<page>\"><title>Q</title></page>\n",
        "  <page/>\n",
        "\r\n  <page>\r<title>\xc3\xa9\xf0\x9f\x90\x88</title>\r\n</page>\r",
        "  <mw:page xmlns:mw='u'><mw:title>M</mw:title></mw:page>\n",
        "  <page><title>E</title><revision><text>&amp;&lt;&#10;&#13;</text></revision></page>\n",
        "  <page><title>R</title><revision><text xml:space=\"preserve\">a&quot;b&#x41;\r\nc\rd&#13;\n\xc3\xa9 ]] > "
        "\t[[x|thumb]]</text></revision></page>\n",
    };
    // The seed alone decides the document, so a seed named in a failure builds the same export
    // again. The delays of the workers are not repeated with it.
    for (unsigned seed = 1; seed <= 300; ++seed) {
        std::mt19937 random(seed);
        std::string inside;
        // From 0 to 59 pieces, so an export without any page comes up too.
        for (int count = static_cast<int>(random() % 60); count > 0; --count) {
            inside += pieces[random() % std::size(pieces)];
        }
        std::string document = export_of(inside);
        // About a third of the exports get one to three bytes replaced, anywhere from the root tag
        // to the last line end, even in the middle of a many-byte character.
        if (random() % 3 == 0) {  // a few bytes changed
            for (int changes = 1 + static_cast<int>(random() % 3); changes > 0; --changes) {
                // The string holds twelve characters, most of them with a meaning in markup, so
                // the index stays below its closing NUL. The document is never empty, as the root
                // is always there, so the remainder is defined.
                document[random() % document.size()] = "<>&]-/?!'\"x\n"[random() % 12];
            }
        }
        // Half of the runs draw a block of at most 64 bytes, so that small blocks, which cut
        // inside markup most often, are not rare among sizes up to 4,096.
        const std::size_t block_size = 1 + random() % (random() % 2 == 0 ? 64 : 4096);
        const std::size_t jobs = 1 + random() % 8;
        const std::size_t read_size = 1 + random() % 5000;
        SCOPED_TRACE("seed " + std::to_string(seed) + ", blocks of " + std::to_string(block_size) + ", " +
                     std::to_string(jobs) + " workers, reads of " + std::to_string(read_size));
        // With uneven delays a later block can be done before an earlier one. The records must
        // still come out in the document's order, and the first failure in the document must be
        // the one reported.
        expect_same(in_blocks(document, jobs, block_size, read_size, spin_a_random_while), with_one_parser(document));
    }
}

// Repeats the first case of the table above as a test of its own, so that this one example is
// checked by name.
TEST(PageCutHeaderExamples, Hold) {
    EXPECT_EQ(child_starts("<mediawiki><!-- <page> --><page/></mediawiki>"), std::vector<std::int64_t>{26});
}

}  // namespace
}  // namespace wiki_filter
