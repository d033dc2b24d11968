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
// A child does not outlive the program: stop_all_decompressors() kills every
// child at once (on a signal or a failure), and a child whose program was
// killed outright ends at its next write, on the broken pipe.
// What a decompressor writes to its standard error is kept, and its first
// line goes into the message when it fails.

#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "text_streams/platform.hpp"

namespace wiki_filter {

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
// package it comes in.
struct Decompressor {
    Compression compression;
    std::string_view program;
    std::array<std::string_view, 4> arguments;  // an empty one is left out
    std::string_view package;
};

// Best first, within each format: those that use every processor before
// those that use one.
// 7-Zip writes the archive's one file (or each in turn) to its standard
// output with `e -so`; -bd keeps its percentages off its standard error.
inline constexpr std::array<Decompressor, 10> DECOMPRESSORS{{
    {Compression::bzip2, "lbzip2", {"-dc"}, "lbzip2"},
    {Compression::bzip2, "pbzip2", {"-dc"}, "pbzip2"},
    {Compression::bzip2, "bzip2", {"-dc"}, "bzip2"},
    {Compression::gzip, "pigz", {"-dc"}, "pigz"},
    {Compression::gzip, "gzip", {"-dc"}, "gzip"},
    {Compression::xz, "xz", {"-dc", "-T0"}, "xz-utils"},
    {Compression::zstd, "zstd", {"-dc", "-T0"}, "zstd"},
    {Compression::seven_zip, "7z", {"e", "-so", "-bd", "/dev/stdin"}, "p7zip-full"},
    {Compression::seven_zip, "7za", {"e", "-so", "-bd", "/dev/stdin"}, "p7zip-full"},
    {Compression::seven_zip, "7zz", {"e", "-so", "-bd", "/dev/stdin"}, "7zip"},
}};

// One dump being read.
struct DumpSource {
    std::string name;  // as the user gave it, for messages
    FileHandle file = INVALID_FILE_HANDLE;
    std::int64_t size = 0;  // on disk
    Compression compression = Compression::none;
    const Decompressor* decompressor = nullptr;
    std::string decompressor_path;
    // What to read: the pipe from the decompressor, or the file itself.
    FileHandle stream = INVALID_FILE_HANDLE;
    pid_t child = -1;
    int child_errors = -1;  // what the child writes to its standard error
};

// open_dump()
//
// Opens the dump, learns its size and kind, and finds its decompressor,
// without starting anything: so that a mistyped name, a directory or a
// missing decompressor fails the run before any output is made. On failure
// returns false with a message (without the program's name).
[[nodiscard]] bool open_dump(DumpSource& source, std::string& failure);

// start_dump()
//
// Starts the decompressor of a compressed dump (a plain dump is read as it
// is). Returns false with a message when it cannot be started.
[[nodiscard]] bool start_dump(DumpSource& source, std::string& failure);

// read_dump()
//
// Reads the next unpacked bytes: read_some() on the stream.
[[nodiscard]] std::ptrdiff_t read_dump(DumpSource& source, char* destination, std::size_t size, SystemError& error);

// finish_dump()
//
// Waits for the decompressor to end; `stop` kills it first (when the reading
// stopped before the end of its output). Returns its failure in words
// ("bzip2 -dc failed (exit status 2): bzip2: Compressed file ends
// unexpectedly;"), or nothing when it succeeded or was killed by this
// program. Closes the stream and the file.
[[nodiscard]] std::string finish_dump(DumpSource& source, bool stop);

// dump_position()
//
// How far the dump file has been read, in bytes on disk: the child shares
// the file's offset with this process. -1 when that cannot be learned.
[[nodiscard]] std::int64_t dump_position(const DumpSource& source);

// stop_all_decompressors()
//
// Kills every decompressor still running, and lets no other start (the run
// is ending). Safe to call from any thread, at any time.
void stop_all_decompressors();

}  // namespace wiki_filter
