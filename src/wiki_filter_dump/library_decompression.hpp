// File: library_decompression.hpp
//
// A dump unpacked inside this process, by the formats' own libraries
// (libbz2, zlib, liblzma, libzstd), for a system where no decompressor is
// started as a child (Windows; see runs_decompressors() in
// dump_platform.hpp). It gives the unpacked bytes as the child's pipe does:
// a thread of its own reads the dump file through the handle it is given
// (so the file's offset tells how far it has read, as with a child), unpacks
// it, and writes into a pipe, which the caller reads with read_some() and
// the filter's line reader alike.
//
// Every format is read as its own program reads it:
//   bzip2  one stream after another (the public dumps are many streams, one
//          after the other), as `bzip2 -dc` reads them; bytes after a stream
//          that do not start another one are ignored, as bzip2 ignores them
//          ("trailing garbage");
//   gzip   one member after another, and zeros after the last ignored, as
//          `gzip -dc` does; anything else after a member is a failure;
//   xz     every stream of the file and the padding between them
//          (LZMA_CONCATENATED), on `threads` threads where the file has
//          blocks to share;
//   zstd   every frame, skippable ones (pzstd's) passed over.
// A dump that ends inside a stream, or whose data is damaged, fails with
// one message in the manner of a decompressor's: "bzip2 data is damaged:
// the data ends inside a stream".
//
// Cost: one pass over the dump on one thread (xz: up to `threads`), beside
// the reader's, and a copy through the pipe, as with a child; memory is the
// library's state and two buffers (READ_BUFFER_SIZE, UNPACKED_BUFFER_SIZE).
//
// Example (a test row):
//   LibraryDecompression unpacking;
//   ASSERT_TRUE(unpacking.start(Compression::gzip, file, 1, failure));
//   ... read_some(unpacking.output(), ...) gives what gzip -dc gives ...
//   EXPECT_EQ(unpacking.finish(false), "");

#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "text_streams/platform.hpp"
#include "text_streams/platform.hpp"
#include "wiki_filter_dump/dump_source.hpp"

namespace wiki_filter {

// The dump is read in blocks of this size, and unpacked into one of this.
inline constexpr std::size_t READ_BUFFER_SIZE = 1024 * 1024;
inline constexpr std::size_t UNPACKED_BUFFER_SIZE = 256 * 1024;

// unpacks_in_process()
//
// Whether LibraryDecompression reads this format: bzip2, gzip, xz and zstd,
// not 7z (whose archives 7-Zip reads by seeking about in them).
[[nodiscard]] bool unpacks_in_process(Compression compression);

// LibraryDecompression
//
// One unpacking of a dump file: its thread, its library state and the pipe.
// Move-only in effect (neither copied nor moved: it lives where it was
// made). The destructor ends it as finish(true) does, so that no way out
// leaves its thread running.
class LibraryDecompression {
public:
    LibraryDecompression() = default;
    ~LibraryDecompression();
    LibraryDecompression(const LibraryDecompression&) = delete;
    LibraryDecompression& operator=(const LibraryDecompression&) = delete;

    // Starts unpacking the open dump file `dump` (read from where its offset
    // stands, and not closed here: the caller keeps it until finish()),
    // compressed as `compression` (unpacks_in_process), with up to `threads`
    // threads where the format can use them. False with a message when the
    // pipe or the thread cannot be made.
    [[nodiscard]] bool start(Compression compression, FileHandle dump, unsigned threads, std::string& failure);

    // What to read: the pipe.
    [[nodiscard]] FileHandle output() const { return reading_.get(); }
    [[nodiscard]] bool started() const { return worker_.joinable(); }

    // Ends the unpacking: closes the pipe (a thread still writing into it
    // stops at once) and waits for the thread. Returns its failure in
    // words, or nothing when the dump was whole or when `stop` (the reading
    // stopped before the end: a failure found after that is no news).
    [[nodiscard]] std::string finish(bool stop);

private:
    OwnedHandle reading_;
    std::thread worker_;
    std::atomic<bool> stopping_{false};
    std::string failure_;  // the thread's, read once it has been joined
};

}  // namespace wiki_filter
