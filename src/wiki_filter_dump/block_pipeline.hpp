// File: block_pipeline.hpp
//
// One export read on many processors, with the bytes one parser gives.
//
// The part's own thread reads the unpacked export and cuts it into blocks of
// about `block_size` bytes where a child of the root starts (page_cut.hpp).
// Each block goes to a worker of the run's BlockWorkers, which parses it on
// a parser of its own, given first the root's start tag (so that the
// namespaces declared there hold), turns its pages into records and filters
// them into memory. Whoever finishes the oldest block not yet put out (a
// worker, or the part's thread) puts out the blocks done from there, in the
// export's order, one thread at a time; so the part's thread only reads and
// cuts.
//
// A cut is trusted only once it is proven: the parser of the block before it
// is given, after the block, the start tag that follows the cut, and must
// see a child of the root start exactly at the cut. So the context each
// block was parsed in is the one one parser had there, and every page,
// record and message is the same. Where that cannot be shown, the export is
// read on one parser (on the part's thread), from the start of the block that
// was not shown, on into the following bytes, as one parser reads it, until
// that parser itself sees a child of the root start in bytes just read; the
// blocks take up again there. The stretches that go to one parser so:
//   - a block whose end the parser did not see as a cut (a lexer fooled);
//   - a block that failed for want of the parser's memory (item below);
//   - whatever follows where the lexer gives up (a document type
//     declaration, an encoding other than UTF-8: there, the whole export);
//   - a page of more than MAX_BLOCK_BYTES (a full history of many
//     revisions), which streams through the one parser and is never held.
// A block that fails to parse fails the export, as one parser would, with
// its line and column moved back to where the block lies in the export.
//
// A page that the parser cannot hold (a comment, a processing instruction,
// an attribute, a name or a nesting far beyond EXPORT_PARSER_MEMORY) is left
// out, counted and named as a page too long (PartCounts), and the reading
// goes on at the next child of the root, as the lexer finds it; outside any
// page, or where the lexer has given up, the export fails as before.
//
// Memory: the blocks between the reader and the writer of all parts together
// are bounded by the BlockWorkers' budget (their bytes and their records),
// and each part has at most BLOCKS_AHEAD_PER_WORKER blocks per worker
// (and two more) begun; a block holds at most MAX_BLOCK_BYTES, and a page
// longer streams through one parser. So memory follows the workers, not the
// export, its parts or its pages.
//
// Cost: beside the parsing, the lexer (a memchr over character data), one
// copy of each block's bytes into its parser's buffer, and the root's start
// tag parsed again per block: on the real articles 1.273 times expat's
// instructions alone, where one parser reading the export took 1.196
// (tests/dump/dump_speed_guard.sh holds it).

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "text_streams/platform.hpp"
#include "wiki_filter_dump/dump_options.hpp"
#include "wiki_filter_dump/export_reader.hpp"
#include "wiki_filter_dump/page_output.hpp"

namespace wiki_filter {

struct PartCounts;

// The size of the blocks of an export, in bytes of XML: on up to two
// workers, and on more, where fewer blocks mean fewer hand-offs under the
// shared lock for the one thread that reads and cuts (1 GB of plain XML on
// 15 processors: 0.19 s in blocks of 128 KiB, 0.17 s in 192 KiB).
inline constexpr std::size_t DEFAULT_BLOCK_SIZE = 128 * 1024;
inline constexpr std::size_t MANY_WORKERS_BLOCK_SIZE = 192 * 1024;

// The most a block may hold: a page longer than this is read on one parser.
inline constexpr std::size_t MAX_BLOCK_BYTES = 8 * 1024 * 1024;

inline constexpr std::size_t BLOCKS_AHEAD_PER_WORKER = 2;

// block_size_of_run()
//
// DEFAULT_BLOCK_SIZE (MANY_WORKERS_BLOCK_SIZE for more than two workers), or
// the size in WIKI_FILTER_DUMP_BLOCK_SIZE (1 byte to MAX_BLOCK_BYTES), which
// the tests set to cut exports everywhere. Not for users: the output is the
// same for every size.
[[nodiscard]] std::size_t block_size_of_run(std::size_t workers);

// BlockWorkers
//
// The threads that parse blocks, shared by all the parts of a run, and the
// budget of the blocks in flight. The destructor ends and joins the threads;
// every part's reading has ended by then.
class BlockWorkers {
public:
    BlockWorkers(std::size_t workers, std::size_t block_size);
    ~BlockWorkers();
    BlockWorkers(const BlockWorkers&) = delete;
    BlockWorkers& operator=(const BlockWorkers&) = delete;

    // For the tests: called by a worker before it parses each block (to make
    // workers slow at random). Set before the first block is given.
    void set_before_block(std::function<void()> hook);

    struct Shared;
    [[nodiscard]] Shared& shared() { return *shared_; }

private:
    std::unique_ptr<Shared> shared_;
};

// How the reading of an export ended.
enum class ExportEnd {
    parsed,
    stopped,       // the run is stopping
    read_failed,   // `read_error`
    write_failed,  // the output's write failed (PageOutput::error)
    parse_failed,  // `error`, with its line and column in the export
};

struct ExportOutcome {
    ExportEnd end = ExportEnd::parsed;
    bool ended = false;  // the unpacked export was read to its end
    SystemError read_error = 0;
    ExportError error;
};

// Reads the next unpacked bytes of the export: as DumpStream::read().
using ReadExport = std::function<std::ptrdiff_t(char*, std::size_t, SystemError&)>;

// One export's reading: where its bytes come from, what is taken, where the
// records go and what is counted.
struct ExportJob {
    std::string_view first;  // its first bytes, read already
    bool ended = false;      // they are all of it
    ReadExport read;
    const PageSelection& selection;
    PageOutput& output;
    PartCounts& counts;
    std::atomic<std::int64_t>& pages_written;  // kept up to date for the progress line
    const std::atomic<bool>& stopping;
};

// read_export_in_blocks()
//
// Reads the export of `job` to its end, as above. Every block given to the
// workers has ended when it returns.
[[nodiscard]] ExportOutcome read_export_in_blocks(BlockWorkers& workers, ExportJob& job);

}  // namespace wiki_filter
