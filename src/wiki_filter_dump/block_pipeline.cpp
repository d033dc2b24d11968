// File: block_pipeline.cpp
//
// An export read in blocks by many workers; see block_pipeline.hpp.

#include "wiki_filter_dump/block_pipeline.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wiki_filter_dump/dump_part.hpp"
#include "wiki_filter_dump/dump_platform.hpp"
#include "wiki_filter_dump/page_cut.hpp"

namespace wiki_filter {
namespace {

// Each read from the export: the most that is copied again when a block is
// cut off behind it.
constexpr std::size_t READ_SIZE = 64 * 1024;

// A worker is woken when this many blocks wait (give_block()).
constexpr std::size_t BLOCKS_PER_WAKE = 2;

// A cut whose start tag is longer than this is passed over.
constexpr std::size_t MAX_PROOF = 64 * 1024;

// Each block in flight is charged its bytes and as many again for its
// records (which are never longer than the XML they come from).
constexpr std::size_t CHARGE_PER_BYTE = 2;

// A block longer than this (a long page) has its buffers, and what the
// threads' allocators hold free, given back to the system once it is parsed.
constexpr std::size_t LONG_BLOCK = 1024 * 1024;

// The most buffers of blocks put out a part keeps for its next blocks.
constexpr std::size_t MOST_SPARES = 2;

// The room a block's bytes are read into: a block is cut at a cut found in
// its last read, or grows (a long page).
std::size_t filling_room(std::size_t block_size, std::size_t kept) {
    return std::max(kept, block_size) + 2 * READ_SIZE;
}

constexpr std::string_view BLOCK_SIZE_VARIABLE = "WIKI_FILTER_DUMP_BLOCK_SIZE";

// Bytes of the export, in a buffer that is not cleared before it is read
// into (a std::string would be).
struct Bytes {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::size_t capacity = 0;

    [[nodiscard]] std::string_view view() const { return {data.get(), size}; }
};

// Gives `bytes` room for `more` bytes behind what it holds.
void make_room(Bytes& bytes, std::size_t more) {
    if (bytes.capacity - bytes.size >= more) {
        return;
    }
    // By half again, so that a long page's block is never twice its size.
    const std::size_t capacity = std::max(bytes.size + more, bytes.capacity + bytes.capacity / 2);
    std::unique_ptr<char[]> grown(new char[capacity]);
    if (bytes.size > 0) {
        std::memcpy(grown.get(), bytes.data.get(), bytes.size);
    }
    bytes.data = std::move(grown);
    bytes.capacity = capacity;
}

enum class BlockEnd : std::uint8_t {
    proven,    // its end is a cut, seen by its parser
    ended,     // the export's last block, parsed to the end
    unproven,  // parsed, but the cut at its end was not seen
    failed,    // the parser failed (out of memory, or the document is broken)
};

struct Reading;

// One block: a stretch of the export from one cut to the next.
struct Block {
    Reading* owner = nullptr;  // the reading of its part
    std::int64_t start = 0;    // where it lies in the unpacked export
    Bytes bytes;
    std::string proof;   // the start tag right after the block; none for the last block
    bool first = false;  // it starts the document: no root tag in front of it
    bool last = false;
    std::shared_ptr<const std::string> prefix;  // the root's start tag and a line feed
    const PageSelection* selection = nullptr;
    OutputForm form = OutputForm::filtered;
    std::size_t charge = 0;

    // The worker's results, complete once `done` (under the shared lock).
    bool done = false;
    bool written = false;  // put out (under the shared lock)
    BlockEnd end = BlockEnd::failed;
    ExportError error;
    std::string output;
    PartCounts counts;
    // How far its bytes move a position (proven only): where the next block
    // starts, from its own start counted as line 1, column 0.
    TextPosition motion;
};

// Where a parser's bytes begin in the export: its positions are moved back
// by this.
struct Origin {
    bool first = true;               // at the document's start: nothing in front
    std::uint64_t prefix_lines = 0;  // line breaks of the prefix in front
    TextPosition position;
};

ExportError in_export(ExportError error, const Origin& origin) {
    if (origin.first) {
        return error;
    }
    const std::uint64_t line_in_stretch = error.line - (1 + origin.prefix_lines);
    if (line_in_stretch == 0) {
        error.column += origin.position.column;
    }
    error.line = origin.position.line + line_in_stretch;
    return error;
}

std::uint64_t line_breaks(std::string_view bytes) {
    TextPosition at;
    advance_position(at, bytes);
    return at.line - 1;
}

}  // namespace

struct BlockWorkers::Shared {
    std::mutex lock;
    std::condition_variable work;     // a block to parse, or the end
    std::condition_variable changed;  // a block parsed, or budget given back
    std::deque<std::shared_ptr<Block>> queue;
    // A block was queued and no worker told (give_block()).
    bool untold = false;
    bool ending = false;
    std::size_t workers = 0;
    std::size_t block_size = DEFAULT_BLOCK_SIZE;
    std::size_t budget = 0;
    std::size_t charged = 0;
    std::function<void()> before_block;
    std::vector<std::thread> threads;
};

namespace {

// A worker's parse of one block: the block's bytes, after the root's start
// tag, then the start tag that follows it, which its parser must see start
// a child of the root exactly where the block ends. `records` is the
// worker's own, kept from block to block. With `taking_text`, the texts
// are taken without the parser where they are plain, and the parser's own
// places do not count them.
BlockEnd parse_block_once(Block& block, PageOutput& records, bool taking_text) {
    records.memory = &block.output;
    records.form = block.form;
    const std::size_t prefix_size = block.first ? 0 : block.prefix->size();
    const auto end_at = static_cast<std::int64_t>(prefix_size + block.bytes.size);
    bool proven = false;
    ExportReader reader(
        [&](ExportPage& page) { return take_export_page(page, *block.selection, records, block.counts); });
    if (!block.last) {
        reader.set_child_handler([&](std::int64_t offset) {
            if (offset != end_at) {
                return true;
            }
            proven = true;
            return false;
        });
    }
    bool parsed = block.first || reader.parse_bytes(*block.prefix, false);
    const std::string_view bytes = block.bytes.view();
    if (parsed) {
        parsed =
            taking_text ? reader.parse_bytes_taking_text(bytes, block.last) : reader.parse_in_pieces(bytes, block.last);
    }
    if (!block.last && parsed) {
        parsed = reader.parse_bytes(block.proof, false);
    }
    block.error = reader.error();
    records.memory = nullptr;
    if (block.last) {
        return parsed ? BlockEnd::ended : BlockEnd::failed;
    }
    return proven ? BlockEnd::proven : (parsed ? BlockEnd::unproven : BlockEnd::failed);
}

void parse_block(Block& block, PageOutput& records) {
    block.output.reserve(std::min(block.bytes.size, 2 * DEFAULT_BLOCK_SIZE));
    block.end = parse_block_once(block, records, true);
    if (block.end == BlockEnd::failed) {
        // Again on the parser alone, for the failure's own place.
        block.output.clear();
        block.counts = PartCounts{};
        block.end = parse_block_once(block, records, false);
    }
    if (block.end == BlockEnd::proven) {
        block.motion = TextPosition{};
        advance_position(block.motion, block.bytes.view());
    }
}

bool claim_writing(Reading& reading);
void write_in_order(Reading& reading);

void work_on_blocks(BlockWorkers::Shared& shared) {
    PageOutput records;
    for (;;) {
        std::shared_ptr<Block> block;
        bool more = false;
        {
            std::unique_lock lock(shared.lock);
            shared.work.wait(lock, [&] { return shared.ending || !shared.queue.empty(); });
            if (shared.queue.empty()) {
                return;
            }
            block = std::move(shared.queue.front());
            shared.queue.pop_front();
            more = !shared.queue.empty();
        }
        if (more) {
            shared.work.notify_one();  // the next worker, for what is left
        }
        if (shared.before_block) {
            shared.before_block();
        }
        parse_block(*block, records);
        if (block->bytes.size > LONG_BLOCK) {
            return_free_memory();
        }
        Reading& owner = *block->owner;
        bool writes = false;
        {
            std::lock_guard lock(shared.lock);
            block->done = true;
            // Done and writing taken on in one step: once every block of a
            // part is done and no one writes, nothing touches its reading.
            writes = claim_writing(owner);
        }
        shared.changed.notify_all();
        if (writes) {
            write_in_order(owner);
        }
    }
}

// What the next step of the reading is.
enum class Step : std::uint8_t {
    go_on,
    alone,  // read on one parser from the oldest block in flight, or from the block being filled
    over,   // the outcome is set
};

// One export's reading in blocks, on the part's thread.
struct Reading {
    Reading(BlockWorkers::Shared& workers, ExportJob& export_job) : shared(workers), job(export_job) {}

    BlockWorkers::Shared& shared;
    ExportJob& job;
    std::size_t most_in_flight = 0;

    PageCutter cutter;
    std::vector<PageCut> cuts;
    std::shared_ptr<const std::string> prefix;  // once the root's start tag is read
    std::uint64_t prefix_lines = 0;

    // Blocks given out, oldest first, and the one being filled.
    std::deque<std::shared_ptr<Block>> in_flight;
    Bytes filling;
    std::int64_t filling_start = 0;
    bool filling_first = true;
    TextPosition next_position;  // where the oldest block in flight (or the one being filled) starts
    // The buffers of blocks put out, for the next blocks: so that memory is
    // the blocks in flight, not what the allocator of each thread keeps.
    std::vector<Bytes> spare_bytes;
    std::vector<std::string> spare_outputs;
    bool ended = false;
    bool last_given = false;
    ExportOutcome outcome;
    // Whoever finishes the oldest block that is not out yet (a worker, or
    // the part's thread) puts out the blocks done in order, one thread at a
    // time (under the shared lock).
    bool writing = false;
    bool write_failed = false;
};

// Follows newly read bytes with the lexer.
void cut_new_bytes(Reading& reading, std::size_t from) {
    const bool had_root = reading.cutter.in_root;
    cut_pages(reading.cutter, reading.filling.view().substr(from),
              reading.filling_start + static_cast<std::int64_t>(from), reading.cuts);
    if (!had_root && reading.cutter.in_root && !reading.cutter.lost) {
        auto prefix = std::make_shared<std::string>(reading.cutter.root_tag + "\n");
        reading.prefix_lines = line_breaks(*prefix);
        reading.prefix = std::move(prefix);
    }
}

std::shared_ptr<Block> new_block(Reading& reading) {
    auto block = std::make_shared<Block>();
    if (!reading.spare_outputs.empty()) {
        block->output = std::move(reading.spare_outputs.back());
        reading.spare_outputs.pop_back();
        block->output.clear();
    }
    block->start = reading.filling_start;
    block->first = reading.filling_first;
    block->prefix = reading.prefix;
    block->selection = &reading.job.selection;
    block->form = reading.job.output.form;
    return block;
}

// Whether the part must wait for its oldest block before it reads on: it
// has its share of blocks in flight, or the blocks of all parts have taken
// the budget (a part with nothing in flight never waits).
bool must_wait(Reading& reading) {
    std::lock_guard lock(reading.shared.lock);
    return !reading.in_flight.empty() &&
           (reading.in_flight.size() >= reading.most_in_flight || reading.shared.charged > reading.shared.budget);
}

// Queues a block. A worker is woken once two blocks wait, and wakes the
// next itself while more are queued: so that the one thread that reads and
// cuts, which waking a sleeping worker costs a system call and an interrupt
// of another processor, does that for every other block at most. A block
// left waiting alone is told of before the part's thread waits for anything
// (tell_workers()), so that none is ever left untold.
void give_block(Reading& reading, std::shared_ptr<Block> block) {
    block->charge = CHARGE_PER_BYTE * (block->bytes.size + block->proof.size());
    block->owner = &reading;
    bool wake = false;
    {
        std::lock_guard lock(reading.shared.lock);
        reading.in_flight.push_back(block);
        reading.shared.charged += block->charge;
        reading.shared.queue.push_back(std::move(block));
        wake = reading.shared.queue.size() >= BLOCKS_PER_WAKE;
        reading.shared.untold = !wake;
    }
    if (wake) {
        reading.shared.work.notify_one();
    }
}

// Wakes a worker for a block queued untold, before the part's thread waits.
void tell_workers(BlockWorkers::Shared& shared) {
    bool wake = false;
    {
        std::lock_guard lock(shared.lock);
        wake = shared.untold && !shared.queue.empty();
        shared.untold = false;
    }
    if (wake) {
        shared.work.notify_one();
    }
}

// Makes a block of the bytes being filled up to `cut`; the rest stays.
void cut_block_at(Reading& reading, const PageCut& cut) {
    std::shared_ptr<Block> block = new_block(reading);
    const auto at = static_cast<std::size_t>(cut.offset - reading.filling_start);
    Bytes rest;
    if (!reading.spare_bytes.empty()) {
        rest = std::move(reading.spare_bytes.back());
        reading.spare_bytes.pop_back();
        rest.size = 0;
    }
    make_room(rest, filling_room(reading.shared.block_size, reading.filling.size - at));
    rest.size = reading.filling.size - at;
    std::memcpy(rest.data.get(), reading.filling.data.get() + at, rest.size);
    block->bytes = std::move(reading.filling);
    block->bytes.size = at;
    block->proof.assign(rest.view().substr(0, static_cast<std::size_t>(cut.tag_end - cut.offset)));
    reading.filling = std::move(rest);
    reading.filling_start = cut.offset;
    reading.filling_first = false;
    give_block(reading, std::move(block));
}

// Cuts the bytes being filled into blocks: at the last cut between one and
// two blocks' sizes into them (so that little is left to copy behind the
// cut, the start of the last page read), or, where there is none, at the
// first cut beyond.
void cut_blocks(Reading& reading) {
    const auto block_size = static_cast<std::int64_t>(reading.shared.block_size);
    std::optional<PageCut> chosen;
    for (std::size_t index = 0; index < reading.cuts.size();) {
        const PageCut& cut = reading.cuts[index];
        const std::int64_t into = cut.offset - reading.filling_start;
        if (!cut.child || reading.prefix == nullptr || into < block_size ||
            static_cast<std::size_t>(cut.tag_end - cut.offset) > MAX_PROOF) {
            ++index;
            continue;
        }
        if (into <= 2 * block_size) {
            chosen = cut;
            ++index;
            continue;
        }
        const PageCut at = chosen.value_or(cut);
        if (!chosen) {
            ++index;
        }
        chosen.reset();
        cut_block_at(reading, at);
    }
    if (chosen) {
        cut_block_at(reading, *chosen);
    }
    reading.cuts.clear();
}

// Puts out one block, by the thread that has the writing.
bool write_block(Reading& reading, const Block& block) {
    if (!write_output_bytes(reading.job.output, block.output)) {
        return false;
    }
    add_counts(reading.job.counts, block.counts);
    reading.job.pages_written.store(reading.job.counts.pages_written, std::memory_order_relaxed);
    if (!block.last) {
        // A block starts at a '<': no LF of a CR LF pair across the cut.
        TextPosition& next = reading.next_position;
        if (block.motion.line == 1) {
            next.column += block.motion.column;
        } else {
            next.line += block.motion.line - 1;
            next.column = block.motion.column;
        }
        next.after_carriage_return = block.motion.after_carriage_return;
    }
    return true;
}

bool may_be_written(const Block& block) {
    return block.done && (block.end == BlockEnd::proven || block.end == BlockEnd::ended);
}

// The oldest block not out yet (under the shared lock).
Block* oldest_unwritten(const Reading& reading) {
    for (const std::shared_ptr<Block>& block : reading.in_flight) {
        if (!block->written) {
            return block.get();
        }
    }
    return nullptr;
}

// Takes on the writing if no one has it and the oldest block not out yet
// may be put out (under the shared lock).
bool claim_writing(Reading& reading) {
    const Block* next = oldest_unwritten(reading);
    if (reading.writing || reading.write_failed || next == nullptr || !may_be_written(*next)) {
        return false;
    }
    reading.writing = true;
    return true;
}

// Puts out the blocks in order while the oldest not out yet is done and
// proven, then gives the writing up (claimed before).
void write_in_order(Reading& reading) {
    BlockWorkers::Shared& shared = reading.shared;
    std::unique_lock lock(shared.lock);
    for (;;) {
        Block* next = oldest_unwritten(reading);
        if (next == nullptr || reading.write_failed || !may_be_written(*next)) {
            break;
        }
        lock.unlock();
        const bool wrote = write_block(reading, *next);
        lock.lock();
        if (!wrote) {
            reading.write_failed = true;
            break;
        }
        next->written = true;
    }
    reading.writing = false;
    lock.unlock();
    shared.changed.notify_all();
}

// Takes the blocks put out off the list, and tells what the oldest block
// left asks for (`wait`: until none is in flight). A block whose cut was not
// proven, or which failed for want of memory, asks for the reading on one
// parser from its start.
Step put_out_blocks(Reading& reading, bool wait) {
    BlockWorkers::Shared& shared = reading.shared;
    if (wait) {
        tell_workers(shared);
    }
    std::unique_lock lock(shared.lock);
    for (;;) {
        if (reading.write_failed && !reading.writing) {
            reading.outcome.end = ExportEnd::write_failed;
            return Step::over;
        }
        if (reading.in_flight.empty()) {
            return Step::go_on;
        }
        const std::shared_ptr<Block> block = reading.in_flight.front();
        if (block->written) {
            reading.in_flight.pop_front();
            shared.charged -= block->charge;
            // Only the buffers of blocks of the usual size are kept: one
            // that a long page made large goes.
            const std::size_t usual = 2 * filling_room(shared.block_size, 0);
            if (reading.spare_bytes.size() < MOST_SPARES && block->bytes.capacity <= usual &&
                block->output.capacity() <= usual) {
                reading.spare_bytes.push_back(std::move(block->bytes));
                reading.spare_outputs.push_back(std::move(block->output));
            }
            continue;
        }
        if (!block->done || reading.writing) {
            if (!wait) {
                return Step::go_on;
            }
            shared.changed.wait(lock);
            continue;
        }
        if (claim_writing(reading)) {
            lock.unlock();
            write_in_order(reading);
            lock.lock();
            continue;
        }
        // Done, not proven, and no one writes.
        lock.unlock();
        if (block->end == BlockEnd::unproven || block->error.out_of_memory) {
            return Step::alone;
        }
        reading.outcome.end = ExportEnd::parse_failed;
        reading.outcome.error =
            in_export(block->error, Origin{block->first, reading.prefix_lines, reading.next_position});
        return Step::over;
    }
}

// Waits until the oldest block is out, or asks for something of the part's
// thread.
void wait_for_oldest(Reading& reading) {
    BlockWorkers::Shared& shared = reading.shared;
    tell_workers(shared);
    std::unique_lock lock(shared.lock);
    shared.changed.wait(lock, [&] {
        if (reading.in_flight.empty() || reading.write_failed) {
            return true;
        }
        const Block& oldest = *reading.in_flight.front();
        return oldest.written || (oldest.done && !reading.writing && !may_be_written(oldest));
    });
}

// Waits until every block given out is done and no one writes, drops their
// results, and gives back their bytes, oldest first.
std::vector<Bytes> drop_blocks(Reading& reading) {
    BlockWorkers::Shared& shared = reading.shared;
    tell_workers(shared);
    std::vector<Bytes> bytes;
    std::unique_lock lock(shared.lock);
    shared.changed.wait(lock, [&] {
        return !reading.writing && std::all_of(reading.in_flight.begin(), reading.in_flight.end(),
                                               [](const std::shared_ptr<Block>& block) { return block->done; });
    });
    for (const std::shared_ptr<Block>& block : reading.in_flight) {
        shared.charged -= block->charge;
        if (!block->written) {
            bytes.push_back(std::move(block->bytes));
        }
    }
    reading.in_flight.clear();
    lock.unlock();
    shared.changed.notify_all();
    return bytes;
}

// The reading on one parser, from the start of the oldest block in flight
// (or of the block being filled), which the blocks before have shown to be a
// cut (or the document's start); see block_pipeline.hpp.
struct AloneReading {
    explicit AloneReading(Reading& of) : reading(of) {}

    Reading& reading;
    std::unique_ptr<ExportReader> parser;
    Origin origin;
    std::int64_t origin_offset = 0;  // where the parser's first byte (after its prefix) lies
    std::size_t prefix_size = 0;
    // The blocks may take up again at a child the parser sees start at
    // this offset or after it, in the bytes being parsed, when the lexer
    // had not given up before the root (so that the root tag is known).
    std::int64_t take_up_from = INT64_MAX;
    std::int64_t piece_start = 0;
    std::optional<std::int64_t> taken_up_at;
    std::int64_t last_child = -1;  // where the last child the parser saw starts
    PageCutter cutter;             // for the next child after a page the parser could not hold
    std::vector<PageCut> cuts;
};

void start_parser(AloneReading& alone, std::int64_t offset, const Origin& origin) {
    Reading& reading = alone.reading;
    alone.origin = origin;
    alone.origin_offset = offset;
    alone.prefix_size = origin.first ? 0 : reading.prefix->size();
    alone.parser.reset();  // first, so that its memory is given back before the next is made
    alone.parser = std::make_unique<ExportReader>([&reading](ExportPage& page) {
        if (!take_export_page(page, reading.job.selection, reading.job.output, reading.job.counts)) {
            return false;
        }
        reading.job.pages_written.store(reading.job.counts.pages_written, std::memory_order_relaxed);
        return true;
    });
    alone.parser->set_child_handler([&alone](std::int64_t at) {
        const std::int64_t child = alone.origin_offset + at - static_cast<std::int64_t>(alone.prefix_size);
        alone.last_child = child;
        if (child >= alone.take_up_from && child >= alone.piece_start) {
            alone.taken_up_at = child;
            return false;
        }
        return true;
    });
}

// The first place after the page the parser could not hold where the
// root's content goes on, as the lexer found it.
std::optional<PageCut> next_place(const AloneReading& alone) {
    for (const PageCut& cut : alone.cuts) {
        if (cut.offset > alone.last_child) {
            return cut;
        }
    }
    return std::nullopt;
}

// A new parser at `next`, where the root's content goes on after a page the
// parser could not hold, given the root's start tag: `before` are the bytes
// from `position` to it. False, with the outcome set, when that fails.
bool parse_from(AloneReading& alone, const PageCut& next, std::string_view before, TextPosition position) {
    Reading& reading = alone.reading;
    advance_position(position, before);
    alone.last_child = next.offset;
    start_parser(alone, next.offset, Origin{false, reading.prefix_lines, position});
    if (!alone.parser->parse_bytes(*reading.prefix, false)) {
        reading.outcome.end = ExportEnd::parse_failed;
        reading.outcome.error = in_export(alone.parser->error(), alone.origin);
        return false;
    }
    return true;
}

// What became of a piece given to the parser alone.
enum class PieceEnd : std::uint8_t {
    parsed,
    taken_up,  // the blocks take up again at `taken_up_at`
    skipping,  // a page the parser could not hold is being passed over
    over,      // the outcome is set
};

// Gives the parser `piece`, which lies at `offset` and starts at
// `position`; the lexer has followed it.
PieceEnd parse_piece(AloneReading& alone, std::string_view piece, std::int64_t offset, const TextPosition& position,
                     bool last) {
    Reading& reading = alone.reading;
    alone.piece_start = offset;
    std::size_t at = 0;
    while (true) {
        // In pieces of PARSER_FEED_SIZE, so that the parser's buffer holds no more
        // than a token needs.
        const std::size_t size = std::min(PARSER_FEED_SIZE, piece.size() - at);
        if (alone.parser->parse_bytes(piece.substr(at, size), last && at + size == piece.size())) {
            at += size;
            if (at == piece.size()) {
                return PieceEnd::parsed;
            }
            continue;
        }
        if (alone.parser->stopped_at_child()) {
            return PieceEnd::taken_up;
        }
        if (alone.parser->stopped()) {
            reading.outcome.end = ExportEnd::write_failed;
            return PieceEnd::over;
        }
        const ExportError& error = alone.parser->error();
        if (!error.out_of_memory || !alone.parser->inside_page() || alone.cutter.lost) {
            reading.outcome.end = ExportEnd::parse_failed;
            reading.outcome.error = in_export(error, alone.origin);
            return PieceEnd::over;
        }
        // A page the parser cannot hold: left out, and the reading goes on
        // on a new parser where the root's content goes on after it.
        ++reading.job.counts.pages_read;
        note_too_long(reading.job.counts, alone.parser->page_title());
        const std::optional<PageCut> next = next_place(alone);
        if (!next) {
            return PieceEnd::skipping;
        }
        if (next->offset < offset) {
            reading.outcome.end = ExportEnd::parse_failed;
            reading.outcome.error = in_export(error, alone.origin);
            return PieceEnd::over;
        }
        at = static_cast<std::size_t>(next->offset - offset);
        if (!parse_from(alone, *next, piece.substr(0, at), position)) {
            return PieceEnd::over;
        }
    }
}

// Reads on one parser from the oldest block in flight, or the block being
// filled, until the blocks can take up again (Step::go_on) or the export
// ends (Step::over).
Step read_alone(Reading& reading) {
    const std::int64_t start = reading.in_flight.empty() ? reading.filling_start : reading.in_flight.front()->start;
    const bool first = reading.in_flight.empty() ? reading.filling_first : reading.in_flight.front()->first;
    // The bytes from `start` to the end of what was read.
    std::vector<Bytes> held = drop_blocks(reading);
    held.push_back(std::move(reading.filling));
    reading.filling = Bytes{};
    reading.cuts.clear();

    AloneReading alone(reading);
    if (first) {
        alone.cutter = PageCutter{};
    } else {
        resume_cutter(alone.cutter, reading.cutter.root_tag);
    }
    const bool may_take_up = reading.prefix != nullptr;
    start_parser(alone, start, Origin{first, reading.prefix_lines, reading.next_position});
    if (!first && !alone.parser->parse_bytes(*reading.prefix, false)) {
        reading.outcome.end = ExportEnd::parse_failed;
        reading.outcome.error = in_export(alone.parser->error(), alone.origin);
        return Step::over;
    }
    std::int64_t offset = start;
    TextPosition position = reading.next_position;
    bool skipping = false;
    Bytes piece;
    // The bytes held first, then the export's own, read a piece at a time.
    for (std::size_t index = 0;; ++index) {
        // The blocks' bytes as they were cut; then the bytes being filled and
        // the export's own, in whole pieces of READ_SIZE (or to the export's
        // end), however its reads come: expat tells some broken documents
        // apart by where its input is split (a name after the root element
        // is "junk after document element" where a piece ends in it, and
        // "not well-formed" at the '<' behind it where none does).
        const bool from_blocks = index + 1 < held.size();
        if (index < held.size()) {
            piece = std::move(held[index]);
        } else {
            piece.size = 0;
        }
        while (!from_blocks && piece.size < READ_SIZE && !reading.ended) {
            if (reading.job.stopping.load(std::memory_order_relaxed)) {
                reading.outcome.end = ExportEnd::stopped;
                return Step::over;
            }
            if (may_take_up && alone.take_up_from == INT64_MAX) {
                alone.take_up_from = offset + static_cast<std::int64_t>(piece.size);
            }
            make_room(piece, READ_SIZE - piece.size);
            const std::ptrdiff_t got =
                reading.job.read(piece.data.get() + piece.size, READ_SIZE - piece.size, reading.outcome.read_error);
            if (got < 0) {
                reading.outcome.end = ExportEnd::read_failed;
                return Step::over;
            }
            piece.size += static_cast<std::size_t>(got);
            reading.ended = got == 0;
        }
        const bool last = !from_blocks && reading.ended;
        const std::string_view bytes = piece.view();
        cut_pages(alone.cutter, bytes, offset, alone.cuts);
        PieceEnd end = PieceEnd::parsed;
        if (skipping) {
            if (const std::optional<PageCut> next = next_place(alone); next && next->offset >= offset) {
                const auto at = static_cast<std::size_t>(next->offset - offset);
                skipping = false;
                if (!parse_from(alone, *next, bytes.substr(0, at), position)) {
                    return Step::over;
                }
                end = parse_piece(alone, bytes.substr(at), next->offset, alone.origin.position, last);
            } else if (last) {
                reading.outcome.end = ExportEnd::parse_failed;
                reading.outcome.error = in_export(alone.parser->error(), alone.origin);
                return Step::over;
            } else {
                end = PieceEnd::skipping;
            }
        } else {
            end = parse_piece(alone, bytes, offset, position, last);
        }
        if (end == PieceEnd::over) {
            return Step::over;
        }
        if (end == PieceEnd::taken_up) {
            // The blocks take up again at the child the parser saw start.
            const auto at = static_cast<std::size_t>(*alone.taken_up_at - offset);
            advance_position(position, bytes.substr(0, at));
            reading.filling = Bytes{};
            make_room(reading.filling, filling_room(reading.shared.block_size, bytes.size() - at));
            reading.filling.size = bytes.size() - at;
            std::memcpy(reading.filling.data.get(), bytes.data() + at, reading.filling.size);
            reading.filling_start = *alone.taken_up_at;
            reading.filling_first = false;
            reading.next_position = position;
            resume_cutter(reading.cutter,
                          alone.cutter.root_tag.empty() ? reading.cutter.root_tag : alone.cutter.root_tag);
            reading.cuts.clear();
            cut_new_bytes(reading, 0);
            return Step::go_on;
        }
        skipping = end == PieceEnd::skipping;
        advance_position(position, bytes);
        offset += static_cast<std::int64_t>(bytes.size());
        // Only the places after the last child seen can still be wanted.
        std::erase_if(alone.cuts, [&](const PageCut& cut) { return cut.offset <= alone.last_child; });
        if (last) {
            if (skipping) {
                reading.outcome.end = ExportEnd::parse_failed;
                reading.outcome.error = in_export(alone.parser->error(), alone.origin);
            }
            reading.outcome.ended = true;
            return Step::over;
        }
    }
}

}  // namespace

std::size_t block_size_of_run(std::size_t workers) {
    const std::size_t usual = workers > 2 ? MANY_WORKERS_BLOCK_SIZE : DEFAULT_BLOCK_SIZE;
    const char* given = std::getenv(BLOCK_SIZE_VARIABLE.data());
    if (given == nullptr) {
        return usual;
    }
    std::size_t size = 0;
    const std::string_view text = given;
    const auto [stop, failure] = std::from_chars(text.data(), text.data() + text.size(), size);
    if (failure != std::errc() || stop != text.data() + text.size() || size == 0 || size > MAX_BLOCK_BYTES) {
        return usual;
    }
    return size;
}

BlockWorkers::BlockWorkers(std::size_t workers, std::size_t block_size) : shared_(std::make_unique<Shared>()) {
    shared_->workers = workers;
    shared_->block_size = block_size;
    shared_->budget = (BLOCKS_AHEAD_PER_WORKER * workers + 2) * DEFAULT_BLOCK_SIZE * CHARGE_PER_BYTE;
    for (std::size_t worker = 0; worker < workers; ++worker) {
        shared_->threads.emplace_back(work_on_blocks, std::ref(*shared_));
    }
}

void BlockWorkers::set_before_block(std::function<void()> hook) {
    std::lock_guard lock(shared_->lock);
    shared_->before_block = std::move(hook);
}

BlockWorkers::~BlockWorkers() {
    {
        std::lock_guard lock(shared_->lock);
        shared_->ending = true;
    }
    shared_->work.notify_all();
    for (std::thread& thread : shared_->threads) {
        thread.join();
    }
}

ExportOutcome read_export_in_blocks(BlockWorkers& workers, ExportJob& job) {
    Reading reading{workers.shared(), job};
    reading.most_in_flight = BLOCKS_AHEAD_PER_WORKER * reading.shared.workers + 2;
    make_room(reading.filling, filling_room(reading.shared.block_size, job.first.size()));
    reading.filling.size = job.first.size();
    if (!job.first.empty()) {
        std::memcpy(reading.filling.data.get(), job.first.data(), job.first.size());
    }
    reading.ended = job.ended;
    cut_new_bytes(reading, 0);
    for (;;) {
        cut_blocks(reading);
        if (reading.ended && !reading.last_given) {
            std::shared_ptr<Block> block = new_block(reading);
            block->bytes = std::move(reading.filling);
            block->last = true;
            reading.filling = Bytes{};
            reading.last_given = true;
            give_block(reading, std::move(block));
        }
        Step step = put_out_blocks(reading, reading.ended);
        if (step == Step::go_on && !reading.ended && (reading.cutter.lost || reading.filling.size > MAX_BLOCK_BYTES)) {
            // On one parser from the block being filled, once the blocks
            // before are out (or from the first of them not shown a cut).
            step = put_out_blocks(reading, true);
            if (step == Step::go_on) {
                step = Step::alone;
            }
        }
        if (step == Step::alone) {
            step = read_alone(reading);
            reading.last_given = false;
        }
        if (step == Step::over ||
            (step == Step::go_on && reading.ended && reading.in_flight.empty() && reading.last_given)) {
            break;
        }
        if (reading.ended) {
            continue;
        }
        if (must_wait(reading)) {
            wait_for_oldest(reading);
            continue;
        }
        if (job.stopping.load(std::memory_order_relaxed)) {
            reading.outcome.end = ExportEnd::stopped;
            break;
        }
        const std::size_t from = reading.filling.size;
        make_room(reading.filling, READ_SIZE);
        const std::ptrdiff_t got = job.read(reading.filling.data.get() + from, READ_SIZE, reading.outcome.read_error);
        if (got < 0) {
            reading.outcome.end = ExportEnd::read_failed;
            break;
        }
        reading.filling.size = from + static_cast<std::size_t>(got);
        reading.ended = got == 0;
        cut_new_bytes(reading, from);
    }
    reading.outcome.ended = reading.ended;
    (void)drop_blocks(reading);
    return reading.outcome;
}

}  // namespace wiki_filter
