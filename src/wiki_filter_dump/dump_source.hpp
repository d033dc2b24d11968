// File: dump_source.hpp
//
// A dump's bytes as they unpack. The dump is a file, plain or compressed with
// bzip2, gzip, xz or zstd (found by a frame or by the skippable frame that
// pzstd writes first), or a 7-Zip archive of one file; the kind is found from
// its first bytes, never from its name. A zip archive and the other formats
// of UNREAD_FORMATS (dump_kind.hpp) are refused by name. A compressed dump is unpacked by the fastest decompressor
// found on PATH for its format (DECOMPRESSORS), started as a child process that reads the dump file and writes into a
// pipe that this process reads: the unpacked dump never touches the disk. No shell is involved: the program is started
// by its path with fixed arguments. 7-Zip reads an archive by seeking in it, never from a pipe: it is given the dump
// file as /dev/stdin, which it opens anew, so that how far it has read cannot be seen (the progress line has no share
// of it until it ends).
//
// Example:
//   EXPECT_EQ(compression_of("BZh91AY&SY"), Compression::bzip2);
//
// A dump is checked first (check_dump: it opens, its kind is known, its
// decompressor is installed), before the run makes anything, and opened
// again only when its turn comes (DumpStream), so that a run holds open
// only the dumps it reads. Each DumpStream owns its file and its
// Decompression, which owns the pipe, the child and what the child writes to
// its standard error: however a stream is left, its child is ended and
// reaped. What a decompressor writes to its standard error is kept, and its
// first line goes into the message when it fails.

#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "text_streams/platform.hpp"
#include "text_streams/platform.hpp"
#include "wiki_filter_dump/dump_platform.hpp"

namespace wiki_filter {

class LibraryDecompression;

enum class Compression {
    none,
    bzip2,
    gzip,
    xz,
    zstd,
    seven_zip,
};

// The kind of a dump from its first bytes (at least the first six, where the
// file has them).
[[nodiscard]] Compression compression_of(std::string_view first_bytes);

// The format's name, as a user knows it ("bzip2").
[[nodiscard]] std::string_view compression_name(Compression compression);

// A program that unpacks one format to its standard output, and the Debian
// package it comes in. A program that unpacks on several threads is told
// how many it may use by `threads_option` and the number: in one word
// ("-p4") when `threads_joined`, else as two ("-n", "4").
struct Decompressor {
    Compression compression;
    std::string_view program;
    std::array<std::string_view, 4> arguments;  // an empty one is left out
    std::string_view package;
    std::string_view threads_option;  // empty: one thread
    bool threads_joined = false;
    bool uses_every_processor = false;  // so parts it unpacks are best taken one at a time
};

// Best first, within each format: those that use every processor before
// those that use one.
// 7-Zip writes the archive's one file (or each in turn) to its standard
// output with `e -so`; -bd keeps its percentages off its standard error.
inline constexpr std::array<Decompressor, 10> DECOMPRESSORS{{
    {Compression::bzip2, "lbzip2", {"-dc"}, "lbzip2", "-n", false, true},
    {Compression::bzip2, "pbzip2", {"-dc"}, "pbzip2", "-p", true, true},
    {Compression::bzip2, "bzip2", {"-dc"}, "bzip2", "", false, false},
    {Compression::gzip, "pigz", {"-dc"}, "pigz", "-p", false, false},
    {Compression::gzip, "gzip", {"-dc"}, "gzip", "", false, false},
    {Compression::xz, "xz", {"-dc"}, "xz-utils", "-T", true, true},
    {Compression::zstd, "zstd", {"-dc"}, "zstd", "-T", true, true},
    {Compression::seven_zip, "7z", {"e", "-so", "-bd", "/dev/stdin"}, "p7zip-full", "", false, false},
    {Compression::seven_zip, "7za", {"e", "-so", "-bd", "/dev/stdin"}, "p7zip-full", "", false, false},
    {Compression::seven_zip, "7zz", {"e", "-so", "-bd", "/dev/stdin"}, "7zip", "", false, false},
}};

// The name that stands for the standard input among the dumps.
inline constexpr std::string_view STANDARD_INPUT_NAME = "-";

// What a dump is, learned by check_dump before the run makes anything.
struct DumpFacts {
    std::string name;  // as the user gave it, for messages
    FileFacts file;
    std::int64_t size = 0;  // on disk; 0 for a pipe
    Compression compression = Compression::none;
    const Decompressor* decompressor = nullptr;
    std::string decompressor_path;
    bool in_process = false;  // unpacked by the formats' libraries (runs_decompressors() is false)
    // A dump that is no regular file (a pipe) is kept open from its check,
    // as what is in it can be read once only.
    OwnedHandle held;
};

// check_dump()
//
// Opens the dump (STANDARD_INPUT_NAME: the standard input), learns its size
// and kind, finds its decompressor, and closes it again (a pipe, and the
// standard input, stay open in `facts.held`), without starting anything: so
// that a mistyped name, a directory or a missing decompressor fails the run
// before any output is made. A pipe's kind is learned when its turn comes,
// from its first bytes, looked at without taking them. On failure returns
// false with a message (without the program's name).
[[nodiscard]] bool check_dump(const std::string& name, DumpFacts& facts, std::string& failure);

// Decompression
//
// One run of a decompressor over a dump file: its child process, the pipe
// it writes into, and the capture of its standard error. The destructor
// kills a child that still runs and reaps it, so no way out leaves one.
class Decompression {
public:
    Decompression() = default;
    ~Decompression();
    Decompression(Decompression&& other) noexcept;
    Decompression& operator=(Decompression&& other) noexcept;
    Decompression(const Decompression&) = delete;
    Decompression& operator=(const Decompression&) = delete;

    // Starts `decompressor` (found at `path`) on the open dump file `dump`,
    // with `threads` threads where it takes a number. Returns false with a
    // message when it cannot be started.
    [[nodiscard]] bool start(const Decompressor& decompressor, const std::string& path, FileHandle dump,
                             unsigned threads, std::string& failure);

    // What to read: the pipe from the child.
    [[nodiscard]] FileHandle output() const { return pipe_.get(); }
    [[nodiscard]] bool started() const { return child_ != NO_CHILD; }

    // Ends the run: closes the pipe, kills the child first when `stop` (the
    // reading stopped before the end of its output) and it still runs, and
    // reaps it. Returns its failure in words ("bzip2 -dc failed (exit status
    // 2): bzip2: Compressed file ends unexpectedly;"), or nothing when it
    // succeeded or was killed by this program.
    [[nodiscard]] std::string finish(bool stop);

private:
    const Decompressor* decompressor_ = nullptr;
    ChildId child_ = NO_CHILD;
    OwnedHandle pipe_;
    OwnedHandle errors_;
};

// DumpStream
//
// A dump being read, from its opening to its end: its file and, when it is
// compressed, its Decompression (or its LibraryDecompression).
class DumpStream {
public:
    DumpStream();
    ~DumpStream();
    DumpStream(const DumpStream&) = delete;
    DumpStream& operator=(const DumpStream&) = delete;

    // Opens the dump checked as `facts` (or takes the pipe it holds), makes
    // sure it is still the file checked and is not the output (`output`, when
    // the output exists as a file), and starts its decompressor with
    // `threads` threads. Returns false with a message on failure.
    [[nodiscard]] bool open(DumpFacts& facts, const FileFacts* output, unsigned threads, std::string& failure);

    // Reads the next unpacked bytes: read_some() on the pipe or the file.
    [[nodiscard]] std::ptrdiff_t read(char* destination, std::size_t size, SystemError& error);

    // How far the dump file has been read, in bytes on disk (the child
    // shares the file's offset with this process); for a pipe, which has no
    // offset, the bytes read() has given so far.
    [[nodiscard]] std::int64_t position() const;

    [[nodiscard]] bool compressed() const;

    // What read() reads, for a reader of its own (the filter's line reader).
    [[nodiscard]] FileHandle handle() const;

    // Ends the stream: Decompression::finish(stop), and the file closed.
    [[nodiscard]] std::string finish(bool stop);

private:
    OwnedHandle file_;
    std::int64_t given_ = 0;  // by read()
    Decompression decompression_;
    std::unique_ptr<LibraryDecompression> library_;  // ended before file_ closes
};

}  // namespace wiki_filter
