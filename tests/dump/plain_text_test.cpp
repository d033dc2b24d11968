// Tests of the texts read without the parser (plain_text.hpp and
// ExportReader::parse_bytes_taking_text): what they take, they take as
// expat and the reader would, and what expat refuses they leave to it.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dump_helpers.hpp"
#include "text_streams/line_buffer.hpp"
#include "wiki_filter_dump/plain_text.hpp"

using namespace std::string_literals;

namespace wiki_filter {
namespace {

// The content goes in as it stands, unescaped, so markup or a bare ampersand in it reaches expat
// as such. One page with one revision is the least that gives read_export() a text to return.
std::string export_with_text(std::string_view content) {
    return "<mediawiki><page><title>T</title><revision><text>" + std::string(content) +
           "</text></revision></page></mediawiki>";
}

// The page's text as expat and the reader give it, or nullopt where expat
// refuses the document.
std::optional<std::string> parsers_text(std::string_view content) {
    const ExportRead read = read_export(export_with_text(content));
    if (!read.parsed) {
        return std::nullopt;
    }
    // at(0) throws if a document parsed without giving a page, so a broken wrapper shows as a test
    // failure and not as a read outside the vector.
    return read.pages.at(0).text;
}

std::optional<std::string> decoded(std::string_view content) {
    // The buffer is as long as the source because decoding never lengthens a text: &lt; shrinks
    // from four bytes to one, and &#x10FFFF; from ten to the four bytes of its UTF-8.
    std::string out(content.size(), '\0');
    const std::optional<PlainText> plain = decode_plain_text(content, out.data());
    if (!plain) {
        return std::nullopt;
    }
    // Cuts off the zero bytes the buffer was filled with. Left in place, they would make each text
    // that shrank differ from the parser's.
    out.resize(plain->written);
    return out;
}

// What decode_plain_text() takes, expat takes to the same bytes; and the
// reader taking texts gives expat's page or expat's refusal.
void expect_as_the_parser(std::string_view content) {
    const std::optional<std::string> want = parsers_text(content);
    const std::optional<std::string> got = decoded(content);
    // The check runs one way only. A text that is not taken but that expat accepts, such as
    // &#0000000065;, is no failure here, since the reader can still hand it to the parser.
    if (got) {
        ASSERT_TRUE(want.has_value()) << "taken, but the parser refuses it";
        EXPECT_EQ(*got, *want);
    }
    // A block of 1 MiB holds the short documents of these cases whole, and the last argument turns
    // on the taking of texts. Whether a text is taken or left, the outcome must be the one plain
    // parsing gave.
    const ExportRead taking = read_export(export_with_text(content), 1 << 20, true);
    // A fatal assertion leaves only this function, so the caller's loop goes on to its next case.
    // It also keeps at(0) below from being reached when the two disagree about a refusal.
    ASSERT_EQ(taking.parsed, want.has_value());
    if (want) {
        EXPECT_EQ(taking.pages.at(0).text, *want);
    }
}

TEST(PlainText, TakesWhatTheParserTakesAsItDoesAndLeavesTheRestToIt) {
    struct Case {
        std::string content;
        // What decode_plain_text() alone must answer, not what expat does: the two rows with long
        // runs of zeros are false although the parser takes them.
        bool taken;
    };
    // The row for the zero byte needs its s suffix: a string made from a plain literal would end
    // before that byte and hold nothing to refuse.
    const Case cases[] = {
        {"", true},
        {"[[File:A.png|thumb|left]] words, {{template}} 'quoted' \"too\"", true},
        {"a\nb\n\n\tc", true},
        {"a\r\nb\rc\r", true},
        {"&lt;ref&gt;&amp;&quot;&apos;", true},
        {"&#65;&#x41;&#xe9;&#233;&#x20AC;&#x10FFFF;&#9;&#xD7FF;&#xE000;&#xFFFD;&#x10000;", true},
        {"&#13;&#10;|&#13;\n|&#13;\r\n|&#13;\r|&#13;&#13;\n|x&#13;", true},
        {"&#10;&#13;", true},
        {"]] ]>] ]]&gt; ]&#93;>", true},
        {"\x7f\xc2\x85\xef\xbf\xbd\xf0\x9f\x90\x88\xe6\x97\xa5", true},
        // Refused by the parser.
        {"]]>", false},
        {"a]]>b", false},
        {"&nbsp;", false},
        {"&LT;", false},
        {"&#X41;", false},
        {"&#;", false},
        {"&#x;", false},
        {"&#0;", false},
        {"&#31;", false},
        {"&#xD800;", false},
        {"&#xFFFE;", false},
        {"&#x110000;", false},
        {"&amp", false},
        {"a & b", false},
        {"\x01", false},
        {"\x0b", false},
        {"\xff", false},
        {"\xc0\x80", false},
        {"\xed\xa0\x80", false},
        {"\xef\xbf\xbe", false},
        {"\xf4\x90\x80\x80", false},
        {"\xe2\x82", false},
        {"\x00"s, false},
        // Taken by the parser, but with more digits than a character needs.
        {"&#0000000065;", false},
        {"&#x0000000041;", false},
    };
    for (const Case& c : cases) {
        // At every place of a 16-byte step, after ordinary bytes and line breaks.
        for (std::size_t offset = 0; offset <= 33; ++offset) {
            std::string before(offset, 'a');
            // Line breaks stand at 5, 12, 19 and 26, as far as the prefix reaches. With offsets 6,
            // 13, 20 and 27 the case therefore comes straight after a line break, with the others
            // after a letter.
            for (std::size_t at = 5; at < before.size(); at += 7) {
                before[at] = '\n';
            }
            // The twenty letters behind keep the case away from the end of the text, so an
            // unfinished "&amp" or a cut UTF-8 sequence is met by ordinary bytes and not by the
            // end.
            const std::string content = before + c.content + std::string(20, 'b');
            SCOPED_TRACE("\"" + c.content + "\" after " + std::to_string(offset) + " bytes");
            EXPECT_EQ(decoded(content).has_value(), c.taken);
            expect_as_the_parser(content);
        }
    }
}

// Every byte, and every sequence that starts UTF-8 (the continuation bytes
// around their range's ends): taken exactly where expat takes it, as it.
TEST(PlainText, TakesUtf8WhereTheParserDoes) {
    std::vector<std::string> sequences;
    for (int lead = 0; lead < 0x100; ++lead) {
        // A '<' would open a tag in the document and no longer be character data, so the two sides
        // would not be reading the same text.
        if (lead != '<') {
            sequences.push_back(std::string(1, static_cast<char>(lead)));
        }
    }
    // Continuation bytes run from 0x80 to 0xbf, so 0x7f and 0xc0 lie just outside. 0xbe and 0xbf
    // also end ef bf be and ef bf bf, the noncharacters U+FFFE and U+FFFF.
    const int thirds[] = {0x7f, 0x80, 0xbe, 0xbf, 0xc0};
    for (int lead = 0xc0; lead < 0x100; ++lead) {
        // The second byte takes every value but '<', because its valid range depends on the lead:
        // e0 needs at least a0, ed at most 9f, f0 at least 90 and f4 at most 8f.
        for (int second = 0; second < 0x100; ++second) {
            std::string sequence = {static_cast<char>(lead), static_cast<char>(second)};
            if (second == '<') {
                continue;
            }
            if (lead < 0xe0) {
                sequences.push_back(sequence);
                continue;
            }
            for (int third : thirds) {
                std::string longer = sequence + static_cast<char>(third);
                // Leads from e0 to ef get three bytes. The rest get four, including f5 to ff,
                // which start no valid sequence and must be refused.
                if (lead < 0xf0) {
                    sequences.push_back(longer);
                    continue;
                }
                for (int fourth : {0x7f, 0x80, 0xbf}) {
                    sequences.push_back(longer + static_cast<char>(fourth));
                }
            }
        }
    }
    int differ = 0;
    for (const std::string& sequence : sequences) {
        const std::string content = "ab" + sequence + "cd";
        const std::optional<std::string> want = parsers_text(content);
        const std::optional<std::string> got = decoded(content);
        // Stricter than expect_as_the_parser(): leaving a sequence that expat accepts counts as a
        // difference too. The count rises before it is compared with 10, so only ten of the
        // roughly 90,000 sequences are reported while the total stays exact.
        if (got != want && ++differ <= 10) {
            ADD_FAILURE() << "bytes " << testing::PrintToString(sequence) << ": taken as "
                          << testing::PrintToString(got) << ", by the parser as " << testing::PrintToString(want);
        }
    }
    EXPECT_EQ(differ, 0);
}

// The reader that takes texts itself gives the pages of the one that does
// not, whatever the tags around the texts, in blocks of any size.
TEST(ExportReader, TakingTextsGivesThePagesOfTheParser) {
    const std::string long_text = [] {
        std::string text;
        // Longer than three feeds of the parser, with references and a two-byte character in each
        // line, so that the text cannot go through in one piece.
        while (text.size() < 3 * PARSER_FEED_SIZE) {
            text += "A line with &lt;ref&gt; and &#233;\xc3\xa9 in it.\n";
        }
        return text;
    }();
    // The page "Over" decodes to MAX_LINE_LENGTH + 1 bytes, as its three references give one byte
    // each; page B after it would show anything carried over. The last two documents are refused,
    // one for a control character and one for a wrong end tag.
    const std::string documents[] = {
        "<mediawiki><page><title>A</title><!-- <text>no</text> --><revision><text>yes &amp; more</text>"
        "</revision></page></mediawiki>",
        "<mediawiki><page><title>text</title><revision><text note='a>b' other=\"c'd\" xml:space=\"preserve\">x &lt; "
        "y\n</text></revision></page></mediawiki>",
        "<mw:mediawiki xmlns:mw='http://www.mediawiki.org/xml/export-0.11/'><mw:page><mw:title>A</mw:title>"
        "<mw:revision><mw:text>x &lt; y</mw:text></mw:revision></mw:page></mw:mediawiki>",
        "<mediawiki><page><title>A</title><revision><x:text xmlns:x='other'>not it</x:text><text>it</text>"
        "</revision></page></mediawiki>",
        "<mediawiki><page><title>A</title><revision><text/></revision></page><page><title>B</title><revision>"
        "<text deleted=\"deleted\"/></revision></page><page><title>C</title><revision><text></text></revision>"
        "</page></mediawiki>",
        "<mediawiki><page><title>A</title><revision><text><!-- <text> -->real &amp; more</text></revision></page>"
        "</mediawiki>",
        "<mediawiki><page><title>A</title><revision><text>old</text></revision><revision><text>new</text>"
        "</revision></page></mediawiki>",
        "<mediawiki><page><title>A</title><revision><text>a<!-- c -->b&amp;<![CDATA[<x>]]>c&#13;</text>"
        "</revision></page></mediawiki>",
        "<mediawiki><page><title>A</title><revision><content><text>slot</text></content><text>main</text>"
        "</revision></page></mediawiki>",
        "<mediawiki><page><title>A</title><revision><textx>no</textx><text2>no</text2><text>yes</text>"
        "</revision></page></mediawiki>",
        "<mediawiki><page><title>Long</title><revision><text>" + long_text + "</text></revision></page></mediawiki>",
        "<mediawiki><page><title>Over</title><revision><text>" + std::string(MAX_LINE_LENGTH - 2, 'x') +
            "&amp;&amp;&amp;</text></revision></page><page><title>B</title></page></mediawiki>",
        "<mediawiki><page><title>Bad</title><revision><text>a\x01</text></revision></page></mediawiki>",
        "<mediawiki><page><title>Bad</title><revision><text>a</txet></revision></page></mediawiki>",
    };
    for (const std::string& document : documents) {
        const ExportRead want = read_export(document);
        std::vector<std::size_t> block_sizes = {std::size_t{1} << 20};
        // Documents under 1000 bytes are cut at each size from 1 to 80, longer ones only at 1 and
        // 2, which keeps the number of passes over them small.
        for (std::size_t size = 1; size <= (document.size() < 1000 ? 80 : 2); ++size) {
            block_sizes.push_back(size);
        }
        for (std::size_t block_size : block_sizes) {
            SCOPED_TRACE(document.substr(0, 120) + ", in blocks of " + std::to_string(block_size));
            const ExportRead got = read_export(document, block_size, true);
            ASSERT_EQ(got.parsed, want.parsed);
            EXPECT_EQ(got.error.what, want.error.what);
            // Checked for refused documents too: the pages given before the error must be as many.
            // Being fatal, it also guards the indexing below.
            ASSERT_EQ(got.pages.size(), want.pages.size());
            for (std::size_t at = 0; at < want.pages.size(); ++at) {
                EXPECT_EQ(got.pages[at].title, want.pages[at].title);
                // Compared inside EXPECT_TRUE so that a failure does not print two texts that may
                // be very long.
                EXPECT_TRUE(got.pages[at].text == want.pages[at].text) << "page " << at << "'s text differs";
                EXPECT_EQ(got.pages[at].too_long, want.pages[at].too_long);
            }
        }
    }
}

TEST(PlainTextHeaderExamples, Hold) {
    char room[32];
    const std::optional<PlainText> taken = decode_plain_text("a &lt; b\r\nc&#13;\n", room);
    ASSERT_TRUE(taken.has_value());
    // The \r\n gives one space, and so does the &#13; with the \n behind it, which makes 8 bytes
    // out of 17.
    EXPECT_EQ(std::string_view(room, taken->written), "a < b c ");
    EXPECT_FALSE(taken->after_carriage_return);
}

}  // namespace
}  // namespace wiki_filter
