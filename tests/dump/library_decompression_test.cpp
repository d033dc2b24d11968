// File: library_decompression_test.cpp
//
// LibraryDecompression against the formats' own programs: each row makes a
// file with bzip2, gzip, xz, zstd (and pbzip2, pzstd, cat, head, dd) through
// the shell, unpacks it in the process, and compares the bytes with what
// the format's program gives for the same file (`PROGRAM -dc`), or, for a
// damaged file, checks that both fail and what the message says.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "scratch_files.hpp"
#include "text_streams/platform.hpp"
#include "text_streams/platform.hpp"
#include "wiki_filter_dump/dump_source.hpp"
#include "wiki_filter_dump/library_decompression.hpp"

namespace wiki_filter {
namespace {

// Text of `size` bytes that compresses as real text does, the same on every run.
std::string sample_text(std::size_t size) {
    static constexpr std::string_view WORDS[] = {"thumb", "page", "the ", "wiki", "<title>", "\r\n", "Ä", "&amp;",
                                                 "dump",  "x",    "\n",   "of ",  "[[",      "]]",   " "};
    std::string text;
    std::uint32_t state = 12345;
    while (text.size() < size) {
        state = state * 1103515245u + 12345u;
        text += WORDS[(state >> 16) % std::size(WORDS)];
    }
    text.resize(size);
    return text;
}

struct Unpacked {
    std::string bytes;
    std::string failure;
};

Unpacked unpack_file(Compression compression, const std::string& path, unsigned threads, std::size_t read_at_most) {
    Unpacked result;
    FileHandle file = INVALID_FILE_HANDLE;
    SystemError error = 0;
    if (!open_input_file(path.c_str(), file, error)) {
        result.failure = "cannot open: " + system_error_text(error);
        return result;
    }
    const OwnedHandle owner(file);
    LibraryDecompression unpacking;
    if (!unpacking.start(compression, file, threads, result.failure)) {
        return result;
    }
    char block[7919];  // a prime, so that reads fall across every boundary of the library's buffers
    while (result.bytes.size() < read_at_most) {
        const std::ptrdiff_t got = read_some(unpacking.output(), block, sizeof block, error);
        if (got <= 0) {
            break;
        }
        result.bytes.append(block, static_cast<std::size_t>(got));
    }
    result.failure = unpacking.finish(result.bytes.size() >= read_at_most);
    return result;
}

int shell(const std::string& command) {
    return std::system(("set -e; " + command).c_str());
}

struct Row {
    std::string_view name;
    Compression compression;
    // Makes `packed` from `a` and `b` (two sample files) in the current folder.
    std::string_view make;
    std::string_view program;  // that unpacks it as the reference
    std::string_view failure;  // "" for a whole file; else the start of the message
};

TEST(LibraryDecompression, UnpacksAsTheFormatsOwnPrograms) {
    report_failed_writes();  // a closed pipe is an error for the thread, not a signal
    const std::vector<Row> rows = {
        {"bzip2, one stream", Compression::bzip2, "bzip2 -c a > packed", "bzip2", ""},
        {"bzip2, streams one after another", Compression::bzip2, "bzip2 -c a > packed; bzip2 -c b >> packed", "bzip2",
         ""},
        {"pbzip2, many streams", Compression::bzip2, "pbzip2 -c -b1 a > packed", "bzip2", ""},
        // Cut into many segments when unpacked on threads.
        {"pbzip2, many streams over many segments", Compression::bzip2, "pbzip2 -c -b1 -p4 c > packed", "bzip2", ""},
        {"pbzip2, many streams, bytes after one in the middle", Compression::bzip2,
         "pbzip2 -c -b1 c > packed; echo garbage >> packed; pbzip2 -c -b1 b >> packed", "bzip2", ""},
        {"pbzip2, many streams, cut short", Compression::bzip2,
         "pbzip2 -c -b1 c > whole; head -c $(($(stat -c %s whole) * 2 / 3)) whole > packed", "bzip2",
         "bzip2 data is damaged: the data ends inside a stream"},
        {"pbzip2, many streams, a byte changed far in", Compression::bzip2,
         "pbzip2 -c -b1 c > packed; printf 'Z' | dd of=packed bs=1 seek=$(($(stat -c %s packed) * 2 / 3)) conv=notrunc "
         "status=none",
         "bzip2", "bzip2 data is damaged: a block fails its check"},
        {"bzip2 and pbzip2 one after another", Compression::bzip2,
         "bzip2 -c a > packed; pbzip2 -c -b1 c >> packed; bzip2 -c b >> packed", "bzip2", ""},
        {"bzip2, bytes after the last stream", Compression::bzip2, "bzip2 -c a > packed; echo trailing >> packed",
         "bzip2", ""},
        {"bzip2, cut short", Compression::bzip2, "bzip2 -c a | head -c 20000 > packed", "bzip2",
         "bzip2 data is damaged: the data ends inside a stream"},
        {"bzip2, a byte changed", Compression::bzip2,
         "bzip2 -c a > packed; printf 'Z' | dd of=packed bs=1 seek=5000 conv=notrunc status=none", "bzip2",
         "bzip2 data is damaged: a block fails its check"},
        {"gzip, one member", Compression::gzip, "gzip -c a > packed", "gzip", ""},
        {"gzip, members one after another", Compression::gzip, "gzip -c a > packed; gzip -c b >> packed", "gzip", ""},
        {"gzip, zeros after the last member", Compression::gzip, "gzip -c a > packed; head -c 1000 /dev/zero >> packed",
         "gzip", ""},
        {"gzip, cut short", Compression::gzip, "gzip -c a | head -c 20000 > packed", "gzip",
         "gzip data is damaged: the data ends inside a member"},
        {"xz, one stream", Compression::xz, "xz -c a > packed", "xz", ""},
        {"xz, streams one after another", Compression::xz, "xz -c a > packed; xz -c b >> packed", "xz", ""},
        {"xz, blocks made on threads", Compression::xz, "xz -c -T4 --block-size=100000 a > packed", "xz", ""},
        {"xz, cut short", Compression::xz, "xz -c a | head -c 20000 > packed", "xz",
         "xz data is damaged: the data ends inside a stream"},
        {"zstd, one frame", Compression::zstd, "zstd -q -c a > packed", "zstd", ""},
        {"zstd, frames one after another", Compression::zstd, "zstd -q -c a > packed; zstd -q -c b >> packed", "zstd",
         ""},
        {"pzstd, a skippable frame first", Compression::zstd, "pzstd -q -p 2 -c a > packed", "zstd", ""},
        {"zstd, cut short", Compression::zstd, "zstd -q -c a | head -c 20000 > packed", "zstd",
         "zstd data is damaged: the data ends inside a frame"},
    };
    ScratchDir dir;
    write_file(dir / "a", sample_text(3 * 1024 * 1024 + 17));
    write_file(dir / "b", sample_text(70000));
    write_file(dir / "c", sample_text(16 * 1024 * 1024));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string in_dir = "cd '" + dir.path().string() + "'; ";
        ASSERT_EQ(shell(in_dir + "{ " + std::string(row.make) + "; } 2> /dev/null"), 0);
        const int reference_status =
            shell(in_dir + std::string(row.program) + " -dc < packed > reference 2> /dev/null");
        for (const unsigned threads : {1u, 4u}) {
            SCOPED_TRACE(threads);
            const Unpacked got = unpack_file(row.compression, (dir / "packed").string(), threads, SIZE_MAX);
            if (row.failure.empty()) {
                ASSERT_EQ(reference_status, 0);
                EXPECT_EQ(got.failure, "");
                EXPECT_TRUE(got.bytes == read_file(dir / "reference"))
                    << got.bytes.size() << " bytes against " << read_file(dir / "reference").size();
            } else {
                EXPECT_NE(reference_status, 0);
                EXPECT_EQ(got.failure.substr(0, row.failure.size()), row.failure) << got.failure;
                // What came before the damage is what the program gave too.
                const std::string reference = read_file(dir / "reference");
                EXPECT_EQ(got.bytes.substr(0, 1000), reference.substr(0, 1000));
            }
        }
    }
}

TEST(LibraryDecompression, StopsAtOnceWhenTheReadingStopsAndSaysNothing) {
    report_failed_writes();
    ScratchDir dir;
    write_file(dir / "a", sample_text(8 * 1024 * 1024));
    const std::string in_dir = "cd '" + dir.path().string() + "'; ";
    for (const auto& [compression, make] :
         std::vector<std::pair<Compression, std::string>>{{Compression::bzip2, "bzip2 -c a > packed"},
                                                          {Compression::gzip, "gzip -c a > packed"},
                                                          {Compression::xz, "xz -c a > packed"},
                                                          {Compression::zstd, "zstd -q -c a > packed"}}) {
        SCOPED_TRACE(make);
        ASSERT_EQ(shell(in_dir + make), 0);
        // The thread is blocked on the full pipe when the reading stops:
        // finish() returns only once it has ended.
        const Unpacked got = unpack_file(compression, (dir / "packed").string(), 1, 100000);
        EXPECT_GE(got.bytes.size(), 100000u);
        EXPECT_EQ(got.failure, "");
    }
}

TEST(LibraryDecompression, ReadsTheFourFormatsAndNot7z) {
    EXPECT_TRUE(unpacks_in_process(Compression::bzip2));
    EXPECT_TRUE(unpacks_in_process(Compression::gzip));
    EXPECT_TRUE(unpacks_in_process(Compression::xz));
    EXPECT_TRUE(unpacks_in_process(Compression::zstd));
    EXPECT_FALSE(unpacks_in_process(Compression::seven_zip));
    EXPECT_FALSE(unpacks_in_process(Compression::none));
}

}  // namespace
}  // namespace wiki_filter
