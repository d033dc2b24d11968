// File: export_reader.cpp
//
// The export read through expat's callbacks; see export_reader.hpp for what
// a page is and what is refused.

#include "wiki_filter_dump/export_reader.hpp"

#include <expat.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "text_streams/line_buffer.hpp"
#include "wiki_filter_dump/dump_platform.hpp"
#include "wiki_filter_dump/escaped_text.hpp"
#include "wiki_filter_dump/plain_text.hpp"

namespace wiki_filter {
namespace {

// What one parser has taken of its EXPORT_PARSER_MEMORY bytes. A reader is
// used by one thread at a time.
struct ParserBudget {
    std::size_t used = 0;
};

// Each parser's memory, as malloc gives it (what a block really takes, not
// what was asked for), so that no parser can take more than
// EXPORT_PARSER_MEMORY, and one parser's use never fails another's. expat's
// allocation calls carry no pointer of the caller's: the reader names its
// budget in `current_budget` while it calls expat (BudgetInUse), and each
// block carries its size and its budget in front of it, so that it is given
// back to the right one.
thread_local ParserBudget* current_budget = nullptr;
constexpr std::size_t BLOCK_HEADER = alignof(std::max_align_t);
static_assert(BLOCK_HEADER >= sizeof(std::size_t) + sizeof(ParserBudget*));

// Counts `size` more bytes, if the budget has room for them.
bool reserve_parser_memory(ParserBudget& budget, std::size_t size) {
    if (size > EXPORT_PARSER_MEMORY - budget.used) {
        return false;
    }
    budget.used += size;
    return true;
}

void* counted_block(void* raw, ParserBudget* budget) {
    const std::size_t size = allocated_size(raw);
    std::memcpy(raw, &size, sizeof size);
    std::memcpy(static_cast<char*>(raw) + sizeof size, &budget, sizeof budget);
    return static_cast<char*>(raw) + BLOCK_HEADER;
}

std::size_t block_size(void* block) {
    std::size_t size = 0;
    std::memcpy(&size, static_cast<char*>(block) - BLOCK_HEADER, sizeof size);
    return size;
}

ParserBudget* block_budget(void* block) {
    ParserBudget* budget = nullptr;
    std::memcpy(&budget, static_cast<char*>(block) - BLOCK_HEADER + sizeof(std::size_t), sizeof budget);
    return budget;
}

void* parser_malloc(std::size_t size) {
    ParserBudget* budget = current_budget;
    if (budget == nullptr || size > EXPORT_PARSER_MEMORY) {
        return nullptr;  // no reader's call (none is made without), or more than any budget
    }
    void* raw = std::malloc(BLOCK_HEADER + size);
    if (raw == nullptr || !reserve_parser_memory(*budget, allocated_size(raw))) {
        std::free(raw);
        return nullptr;
    }
    return counted_block(raw, budget);
}

void parser_free(void* block) {
    if (block != nullptr) {
        block_budget(block)->used -= block_size(block);
        std::free(static_cast<char*>(block) - BLOCK_HEADER);
    }
}

void* parser_realloc(void* block, std::size_t size) {
    if (block == nullptr) {
        return parser_malloc(size);
    }
    // A new block, the old one's bytes copied, the old one freed: so that the
    // budget is never passed, not even for a moment.
    void* grown = parser_malloc(size);
    if (grown == nullptr) {
        return nullptr;  // the old block stays, and stays counted
    }
    std::memcpy(grown, block, std::min(size, block_size(block) - BLOCK_HEADER));
    parser_free(block);
    return grown;
}

// Names a reader's budget as the one expat's calls take from, for as long
// as it lives (one call into expat); the one named before comes back after.
class BudgetInUse {
public:
    explicit BudgetInUse(ParserBudget& budget) : before_(current_budget) { current_budget = &budget; }
    ~BudgetInUse() { current_budget = before_; }
    BudgetInUse(const BudgetInUse&) = delete;
    BudgetInUse& operator=(const BudgetInUse&) = delete;

private:
    ParserBudget* before_;
};

const XML_Memory_Handling_Suite PARSER_MEMORY = {parser_malloc, parser_realloc, parser_free};

// Where the parser is, as far as the pages are concerned. Elements are
// recognised by their place and their local name in the export's namespace
// only: a <text> counts only as the child of a <revision> of a <page> of the
// <mediawiki> root, whatever prefix each is written with.
enum class Place : std::uint8_t {
    document,  // before the root
    root,
    page,
    title,
    ns,
    revision,
    text,
    other,  // an element the pages do not take anything from, and all inside it
};

constexpr int DEPTH_OF_TEXT = 4;  // mediawiki, page, revision, text

// expat hands out an element's name as its namespace, this byte and its
// local name (the local name alone for an element of no namespace). No XML
// 1.0 document may hold the byte, so neither part can.
constexpr char NAMESPACE_SEPARATOR = '\x01';

// Open elements beyond this many are named as the cause when the parser's
// memory runs out; an export's deepest element is a few levels down.
constexpr int DEEP_NESTING = 1000;

// A number in <ns> has at most this many bytes; more is no namespace number.
constexpr std::size_t MAX_NS_LENGTH = 20;

// Character data being taken: the title, the text or the ns of a page, up to
// `limit` bytes, with line breaks turned into spaces. The room grows as it
// is needed, so that a reader of short pages stays small.
struct Taken {
    explicit Taken(std::size_t most) : limit(most) {}

    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0;
    std::size_t length = 0;
    std::size_t limit;
    bool too_long = false;
    bool after_carriage_return = false;  // the last byte taken was a CR, now a space

    void clear() {
        length = 0;
        too_long = false;
        after_carriage_return = false;
    }
};

// The least room a Taken grows to at once.
constexpr std::size_t FIRST_ROOM = 4096;

}  // namespace

struct ExportParser {
    // First, so that it outlives the parser, whose blocks point to it.
    ParserBudget budget;
    XML_Parser parser = nullptr;
    ExportReader::PageHandler on_page;
    ExportReader::ChildHandler on_child;
    ExportError* error = nullptr;

    // The place of each open element down to a page's text; deeper elements
    // are all `other`.
    Place places[DEPTH_OF_TEXT + 1] = {Place::document};
    int depth = 0;
    // The namespace of the root element (empty for none): the export's.
    // Only elements of it count; those of another are like unknown ones.
    std::string export_namespace;

    Taken title{MAX_LINE_LENGTH};
    Taken text{MAX_LINE_LENGTH};
    Taken ns{MAX_NS_LENGTH};
    // Each page's first <title> and <ns> count, and each revision's first <text>.
    bool title_seen = false;
    bool ns_seen = false;
    bool text_seen = false;
    bool redirect = false;
    bool stopped_by_handler = false;
    bool stopped_at_child = false;
    // Character data goes here while the parser is directly inside the
    // element at `taking_depth`.
    Taken* taking = nullptr;
    int taking_depth = 0;

    // The bytes given to expat, and those of texts taken without it
    // (parse_bytes_taking_text), which expat's offsets do not count.
    std::int64_t given = 0;
    std::int64_t taken_directly = 0;
    // Where the start tag of the last text taken lies: expat's offset of
    // its '<'.
    std::int64_t text_tag = -1;

    ~ExportParser() {
        if (parser != nullptr) {
            XML_ParserFree(parser);
        }
    }
};

namespace {

// Stops the parser at the current event with a reason of the reader's own.
void refuse(ExportParser& state, std::string what) {
    if (state.error->what.empty()) {
        state.error->what = std::move(what);
        state.error->line = XML_GetCurrentLineNumber(state.parser);
        state.error->column = XML_GetCurrentColumnNumber(state.parser) + 1;
    }
    XML_StopParser(state.parser, XML_FALSE);
}

// Whether a run of character data holds a CR or an LF: eight bytes at a time,
// looking for any byte below 0x0E (which also finds a few control bytes that
// are no line break; the slow path sorts them out). Most runs hold none: the
// parser hands out each line break of the document as a run of its own.
bool may_hold_line_break(const char* data, std::size_t size) {
    constexpr std::uint64_t ONES = 0x0101010101010101u;
    constexpr std::uint64_t HIGHS = 0x8080808080808080u;
    std::size_t at = 0;
    for (; at + 8 <= size; at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, data + at, 8);
        if (((word - ONES * 0x0E) & ~word & HIGHS) != 0) {
            return true;
        }
    }
    for (; at < size; ++at) {
        if (static_cast<unsigned char>(data[at]) < 0x0E) {
            return true;
        }
    }
    return false;
}

// Gives `taken` room for at least `needed` bytes (at most its limit).
void grow(Taken& taken, std::size_t needed) {
    const std::size_t capacity = std::min(taken.limit, std::max({needed, 2 * taken.capacity, FIRST_ROOM}));
    std::unique_ptr<char[]> bytes(new char[capacity]);
    if (taken.length > 0) {
        std::memcpy(bytes.get(), taken.bytes.get(), taken.length);
    }
    taken.bytes = std::move(bytes);
    taken.capacity = capacity;
}

// Adds a run of character data to what is being taken, each CR LF pair, and
// each CR or LF left, as one space. expat has turned each literal CR LF and
// lone CR into an LF already; a CR reaches the reader only from "&#13;",
// which expat hands out as a run of its own. So a CR is always the last
// byte of its run, and the LF of its pair, if one follows, the first byte
// of the next run: that is the one place a pair is joined.
void take(Taken& taken, const char* data, std::size_t size) {
    if (taken.too_long || size == 0) {
        return;
    }
    if (taken.after_carriage_return && data[0] == '\n') {
        // The LF of a CR LF pair whose space is written already: it takes
        // no room, so it is dropped before the room is counted.
        taken.after_carriage_return = false;
        ++data;
        if (--size == 0) {
            return;
        }
    }
    if (size > taken.capacity - taken.length) {
        if (size > taken.limit - taken.length) {
            taken.too_long = true;
            return;
        }
        grow(taken, taken.length + size);
    }
    char* out = taken.bytes.get() + taken.length;
    if (!may_hold_line_break(data, size)) {
        std::memcpy(out, data, size);
        taken.length += size;
        taken.after_carriage_return = false;
        return;
    }
    for (std::size_t at = 0; at < size; ++at) {
        const char byte = data[at];
        *out++ = byte == '\r' || byte == '\n' ? ' ' : byte;
    }
    taken.length += size;
    taken.after_carriage_return = data[size - 1] == '\r';
}

void start_taking(ExportParser& state, Taken& taken) {
    taken.clear();
    state.taking = &taken;
    state.taking_depth = state.depth;
}

bool has_attribute(const XML_Char** attributes, std::string_view name) {
    for (; *attributes != nullptr; attributes += 2) {
        if (name == *attributes) {
            return true;
        }
    }
    return false;
}

// The place of a new element at `depth`, a child of an element at `parent`.
Place place_of(Place parent, std::string_view name) {
    switch (parent) {
        case Place::root:
            return name == "page" ? Place::page : Place::other;
        case Place::page:
            if (name == "title") {
                return Place::title;
            }
            if (name == "ns") {
                return Place::ns;
            }
            return name == "revision" ? Place::revision : Place::other;
        case Place::revision:
            return name == "text" ? Place::text : Place::other;
        default:
            return Place::other;
    }
}

// An element's name as expat hands it out, split into its namespace ("" for
// none) and its local name.
struct ElementName {
    std::string_view space;
    std::string_view local;
};

ElementName split_name(std::string_view name) {
    const std::size_t separator = name.rfind(NAMESPACE_SEPARATOR);
    if (separator == std::string_view::npos) {
        return {{}, name};
    }
    return {name.substr(0, separator), name.substr(separator + 1)};
}

void XMLCALL on_start(void* user, const XML_Char* name_text, const XML_Char** attributes) {
    ExportParser& state = *static_cast<ExportParser*>(user);
    const int depth = ++state.depth;
    if (depth > DEPTH_OF_TEXT) {
        return;
    }
    const ElementName name = split_name(name_text);
    if (depth == 1) {
        if (name.local != EXPORT_ROOT) {
            refuse(state, "not a MediaWiki export: its first element is <" + escaped_text(name.local) + ">, not <" +
                              std::string(EXPORT_ROOT) + ">");
            return;
        }
        state.export_namespace.assign(name.space);
        state.places[1] = Place::root;
        return;
    }
    if (depth == 2 && state.on_child &&
        !state.on_child(static_cast<std::int64_t>(XML_GetCurrentByteIndex(state.parser)) + state.taken_directly)) {
        state.stopped_at_child = true;
        state.places[2] = Place::other;
        XML_StopParser(state.parser, XML_FALSE);
        return;
    }
    const Place place =
        name.space == state.export_namespace ? place_of(state.places[depth - 1], name.local) : Place::other;
    state.places[depth] = place;
    switch (place) {
        case Place::page:
            state.title.clear();
            state.text.clear();
            state.ns.clear();
            state.title_seen = state.ns_seen = state.text_seen = state.redirect = false;
            break;
        case Place::title:
            if (!state.title_seen) {
                state.title_seen = true;
                start_taking(state, state.title);
            }
            break;
        case Place::ns:
            if (!state.ns_seen) {
                state.ns_seen = true;
                start_taking(state, state.ns);
            }
            break;
        case Place::revision:
            state.text.clear();  // only the last revision's text counts
            state.text_seen = false;
            break;
        case Place::text:
            if (!state.text_seen) {
                state.text_seen = true;
                if (!has_attribute(attributes, "deleted")) {
                    start_taking(state, state.text);
                    state.text_tag = static_cast<std::int64_t>(XML_GetCurrentByteIndex(state.parser));
                }
            }
            break;
        case Place::other:
            if (state.places[depth - 1] == Place::page && name.local == "redirect" &&
                name.space == state.export_namespace) {
                state.redirect = true;
            }
            break;
        default:
            break;
    }
}

std::optional<std::int64_t> ns_number(const Taken& ns) {
    std::int64_t number = 0;
    const char* start = ns.bytes.get();
    const char* end = start + ns.length;
    auto [stop, failure] = std::from_chars(start, end, number);
    if (ns.length == 0 || ns.too_long || failure != std::errc() || stop != end) {
        return std::nullopt;
    }
    return number;
}

void XMLCALL on_end(void* user, const XML_Char*) {
    ExportParser& state = *static_cast<ExportParser*>(user);
    const int depth = state.depth--;
    if (state.taking != nullptr && depth == state.taking_depth) {
        state.taking = nullptr;
    }
    if (depth == 2 && state.places[2] == Place::page) {
        ExportPage page;
        page.title = std::string_view(state.title.bytes.get(), state.title.length);
        page.text = Line{state.text.bytes.get(), state.text.length};
        page.ns = state.ns_seen ? ns_number(state.ns) : std::nullopt;
        page.redirect = state.redirect;
        page.too_long = state.title.too_long || state.text.too_long;
        if (!state.on_page(page)) {
            state.stopped_by_handler = true;
            XML_StopParser(state.parser, XML_FALSE);
        }
    }
}

void XMLCALL on_characters(void* user, const XML_Char* data, int size) {
    ExportParser& state = *static_cast<ExportParser*>(user);
    if (state.taking != nullptr && state.depth == state.taking_depth) {
        take(*state.taking, data, static_cast<std::size_t>(size));
    }
}

void XMLCALL on_document_type(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    refuse(*static_cast<ExportParser*>(user),
           "a document type declaration (<!DOCTYPE>), which no MediaWiki export has: refused, so that no "
           "entity is expanded and no other file is read");
}

// Why the parser's memory ran out, in words: where (the page, by its title
// once that is read) and what was too large.
std::string memory_limit_reached(const ExportParser& state) {
    std::string where;
    if (state.depth >= 2 && state.places[2] == Place::page) {
        where =
            state.title_seen && state.taking != &state.title
                ? " in the page \"" + escaped_text(std::string_view(state.title.bytes.get(), state.title.length)) + "\""
                : " in a page whose title is not read yet";
    } else {
        where = state.depth >= 1 ? " outside the pages" : " before the export's first element";
    }
    // A deep nesting takes many small blocks; a long tag, name or comment
    // one large buffer, since the parser holds each piece of markup whole.
    const std::string what = state.depth > DEEP_NESTING ? "elements nested " + std::to_string(state.depth) + " deep"
                                                        : "a tag, a name or a comment too long to hold whole";
    return "the parser's memory limit (" + std::to_string(EXPORT_PARSER_MEMORY >> 20) + " MiB) is reached" + where +
           ": " + what + ", far beyond any export's";
}

// Where the start tag of an element named "text" (of any prefix) that
// begins at or after `from` lies in `bytes`: from its '<' to one past its
// '>'. Found by its name; the parser decides whether it is one, and which.
struct TextTag {
    std::size_t start = 0;
    std::size_t end = 0;
};

// Where the tag whose name ends before `at` ends: one past its '>', or 0
// where a '<' comes first (no tag), or npos where `bytes` end first.
// Attribute values are quoted, and only they may hold a '>'.
std::size_t tag_end(std::string_view bytes, std::size_t at) {
    char quote = 0;
    for (; at < bytes.size(); ++at) {
        const char byte = bytes[at];
        if (quote != 0) {
            quote = byte == quote ? 0 : quote;
        } else if (byte == '"' || byte == '\'') {
            quote = byte;
        } else if (byte == '>') {
            return at + 1;
        } else if (byte == '<') {
            return 0;
        }
    }
    return std::string_view::npos;
}

bool ends_name(char byte) {
    return byte == '>' || byte == '/' || byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r';
}

std::optional<TextTag> next_text_tag(std::string_view bytes, std::size_t from) {
    constexpr std::string_view NAME = "text";
    for (std::size_t at = bytes.find(NAME, from); at != std::string_view::npos; at = bytes.find(NAME, at + 1)) {
        if (at == 0 || at + NAME.size() >= bytes.size() || !ends_name(bytes[at + NAME.size()])) {
            continue;
        }
        std::size_t start = at - 1;
        if (bytes[start] == ':') {  // a prefix: back to the '<' in front of it
            while (start > from && bytes[start - 1] != '<' && !ends_name(bytes[start - 1])) {
                --start;
            }
            if (start == from || bytes[start - 1] != '<') {
                continue;
            }
            --start;
        }
        if (start < from || bytes[start] != '<') {
            continue;
        }
        const std::size_t end = tag_end(bytes, at + NAME.size());
        if (end == std::string_view::npos) {
            return std::nullopt;  // cut off: the parser takes the rest
        }
        if (end != 0) {
            return TextTag{start, end};
        }
    }
    return std::nullopt;
}

// Takes `content` into the text being taken without the parser, if it is
// plain (plain_text.hpp) and leaves the text within its limit.
bool take_plain_text(Taken& text, std::string_view content) {
    if (content.size() > text.limit - text.length) {
        return false;
    }
    if (content.size() > text.capacity - text.length) {
        grow(text, text.length + content.size());
    }
    const std::optional<PlainText> plain = decode_plain_text(content, text.bytes.get() + text.length);
    if (!plain) {
        return false;
    }
    text.length += plain->written;
    text.after_carriage_return = plain->after_carriage_return;
    return true;
}

}  // namespace

ExportReader::ExportReader(PageHandler on_page) : parser_(std::make_unique<ExportParser>()) {
    parser_->on_page = std::move(on_page);
    // Room from the start, so that even an empty title or text points somewhere.
    for (Taken* taken : {&parser_->title, &parser_->text, &parser_->ns}) {
        grow(*taken, 1);
    }
    parser_->error = &error_;
    const BudgetInUse budget(parser_->budget);
    const XML_Char separator[] = {NAMESPACE_SEPARATOR, '\0'};
    parser_->parser = XML_ParserCreate_MM(nullptr, &PARSER_MEMORY, separator);
    if (parser_->parser == nullptr) {
        failed_ = true;
        error_.what = "out of memory";
        return;
    }
    XML_SetUserData(parser_->parser, parser_.get());
    XML_SetElementHandler(parser_->parser, on_start, on_end);
    XML_SetCharacterDataHandler(parser_->parser, on_characters);
    XML_SetStartDoctypeDeclHandler(parser_->parser, on_document_type);
    // Never read a file the document names: parameter entities and the
    // external subset are not parsed (expat's default, made explicit).
    XML_SetParamEntityParsing(parser_->parser, XML_PARAM_ENTITY_PARSING_NEVER);
}

ExportReader::~ExportReader() = default;  // each block goes back to the budget it names

char* ExportReader::buffer(std::size_t size) {
    if (failed_) {
        return nullptr;
    }
    const BudgetInUse budget(parser_->budget);
    void* room = XML_GetBuffer(parser_->parser, static_cast<int>(size));
    if (room == nullptr) {
        fail_with_parser_error();
    }
    return static_cast<char*>(room);
}

bool ExportReader::parse(std::size_t size, bool last) {
    if (failed_) {
        return false;
    }
    const BudgetInUse budget(parser_->budget);
    parser_->given += static_cast<std::int64_t>(size);
    if (XML_ParseBuffer(parser_->parser, static_cast<int>(size), last ? XML_TRUE : XML_FALSE) == XML_STATUS_OK) {
        return true;
    }
    fail_with_parser_error();
    return false;
}

void ExportReader::fail_with_parser_error() {
    failed_ = true;
    if (!error_.what.empty() || parser_->stopped_by_handler || parser_->stopped_at_child) {
        return;  // stopped by the reader or its caller, who said why
    }
    const XML_Error code = XML_GetErrorCode(parser_->parser);
    error_.out_of_memory = code == XML_ERROR_NO_MEMORY;
    error_.what = code == XML_ERROR_NO_MEMORY
                      ? memory_limit_reached(*parser_)
                      : (XML_ErrorString(code) != nullptr ? XML_ErrorString(code) : "unknown parser error");
    error_.line = XML_GetCurrentLineNumber(parser_->parser);
    error_.column = XML_GetCurrentColumnNumber(parser_->parser) + 1;
}

bool ExportReader::stopped() const {
    return parser_->stopped_by_handler;
}

void ExportReader::set_child_handler(ChildHandler on_child) {
    parser_->on_child = std::move(on_child);
}

bool ExportReader::stopped_at_child() const {
    return parser_->stopped_at_child;
}

bool ExportReader::inside_page() const {
    return parser_->depth >= 2 && parser_->places[2] == Place::page;
}

std::string_view ExportReader::page_title() const {
    return parser_->title_seen ? std::string_view(parser_->title.bytes.get(), parser_->title.length)
                               : std::string_view();
}

bool ExportReader::parse_in_pieces(std::string_view bytes, bool last) {
    if (bytes.empty() && !last) {
        return true;
    }
    for (std::size_t at = 0;; at += PARSER_FEED_SIZE) {
        const std::string_view piece = bytes.substr(std::min(at, bytes.size()), PARSER_FEED_SIZE);
        const bool ends = at + PARSER_FEED_SIZE >= bytes.size();
        if (!parse_bytes(piece, last && ends)) {
            return false;
        }
        if (ends) {
            return true;
        }
    }
}

bool ExportReader::parse_bytes_taking_text(std::string_view bytes, bool last) {
    ExportParser& state = *parser_;
    std::size_t at = 0;
    for (;;) {
        const std::optional<TextTag> tag = next_text_tag(bytes, at);
        const std::size_t until = tag ? tag->end : bytes.size();
        // expat's offset of bytes[0], as far as it is given bytes[at] on.
        const std::int64_t origin = state.given - static_cast<std::int64_t>(at);
        if (!parse_in_pieces(bytes.substr(at, until - at), last && !tag)) {
            return false;
        }
        if (!tag) {
            return true;
        }
        at = until;
        // The parser has taken in this very tag as the start of the text it
        // takes, and nothing after it (it has been given nothing more).
        if (state.text_tag != origin + static_cast<std::int64_t>(tag->start) || state.taking != &state.text ||
            state.text.length != 0) {
            continue;
        }
        const std::size_t next_markup = bytes.find('<', at);
        if (next_markup == std::string_view::npos) {
            continue;
        }
        if (take_plain_text(state.text, bytes.substr(at, next_markup - at))) {
            state.taken_directly += static_cast<std::int64_t>(next_markup - at);
            at = next_markup;
        }
    }
}

bool ExportReader::parse_bytes(std::string_view bytes, bool last) {
    if (failed_) {
        return false;
    }
    const BudgetInUse budget(parser_->budget);
    parser_->given += static_cast<std::int64_t>(bytes.size());
    if (XML_Parse(parser_->parser, bytes.data(), static_cast<int>(bytes.size()), last ? XML_TRUE : XML_FALSE) ==
        XML_STATUS_OK) {
        return true;
    }
    fail_with_parser_error();
    return false;
}

}  // namespace wiki_filter
