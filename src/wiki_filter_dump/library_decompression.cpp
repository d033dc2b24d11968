// File: library_decompression.cpp
//
// Each format's unpacking loop over its library; see library_decompression.hpp.

#include "wiki_filter_dump/library_decompression.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "wiki_filter_dump/dump_platform.hpp"

namespace wiki_filter {
namespace {

// The compressed bytes as they are read from the dump, a block at a time.
struct Source {
    FileHandle file = INVALID_FILE_HANDLE;
    std::unique_ptr<char[]> buffer{new char[READ_BUFFER_SIZE]};
    std::size_t start = 0;  // the first byte not yet given to the library
    std::size_t end = 0;
    bool at_end = false;  // the file has nothing more
    std::string failure;

    [[nodiscard]] std::size_t left() const { return end - start; }
    [[nodiscard]] const char* next() const { return buffer.get() + start; }

    // Reads the next block once the last is used up; false on a read error
    // (`failure` says it). At the end of the file, `at_end`.
    bool refill() {
        if (left() > 0 || at_end) {
            return true;
        }
        SystemError error = 0;
        const std::ptrdiff_t got = read_some(file, buffer.get(), READ_BUFFER_SIZE, error);
        if (got < 0) {
            failure = "cannot read the dump: " + system_error_text(error);
            return false;
        }
        start = 0;
        end = static_cast<std::size_t>(got);
        at_end = got == 0;
        return true;
    }

    // Whether nothing but zero bytes is left in the file (read to its end).
    bool only_zeros_left() {
        for (;;) {
            if (!refill()) {
                return false;
            }
            if (at_end) {
                return true;
            }
            if (std::any_of(next(), next() + left(), [](char byte) { return byte != '\0'; })) {
                return false;
            }
            start = end;
        }
    }
};

// The unpacked bytes, written into the pipe as each buffer fills.
struct Sink {
    FileHandle pipe = INVALID_FILE_HANDLE;
    const std::atomic<bool>* stopping = nullptr;
    std::unique_ptr<char[]> buffer{new char[UNPACKED_BUFFER_SIZE]};

    // False when the reader has gone (the pipe closed by finish()) or the
    // reading stopped: the unpacking ends without a failure of its own.
    bool put(std::size_t size) {
        SystemError ignored = 0;
        return !stopping->load(std::memory_order_relaxed) &&
               (size == 0 || write_all(pipe, buffer.get(), size, ignored));
    }
};

std::string damaged(std::string_view format, std::string_view what) {
    return std::string(format) + " data is damaged: " + std::string(what);
}

constexpr std::string_view ENDS_INSIDE = "the data ends inside a stream";

// bzip2's streams, one after the other.
std::string unpack_bzip2(Source& source, Sink& sink) {
    bool streams_seen = false;
    for (;;) {
        if (!source.refill()) {
            return source.failure;
        }
        if (source.at_end) {
            return streams_seen ? "" : damaged("bzip2", ENDS_INSIDE);
        }
        bz_stream stream{};
        if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) {
            return "bzip2: out of memory";
        }
        const std::unique_ptr<bz_stream, int (*)(bz_stream*)> owner(&stream, BZ2_bzDecompressEnd);
        bool first = true;
        for (;;) {
            if (!source.refill()) {
                return source.failure;
            }
            if (source.at_end) {
                return damaged("bzip2", ENDS_INSIDE);
            }
            stream.next_in = const_cast<char*>(source.next());
            stream.avail_in = static_cast<unsigned>(source.left());
            stream.next_out = sink.buffer.get();
            stream.avail_out = static_cast<unsigned>(UNPACKED_BUFFER_SIZE);
            const int status = BZ2_bzDecompress(&stream);
            source.start = source.end - stream.avail_in;
            if (status == BZ_DATA_ERROR_MAGIC && first && streams_seen) {
                return "";  // no stream starts here: trailing garbage, which bzip2 ignores too
            }
            if (status != BZ_OK && status != BZ_STREAM_END) {
                return status == BZ_MEM_ERROR ? "bzip2: out of memory"
                                              : damaged("bzip2", status == BZ_DATA_ERROR_MAGIC
                                                                     ? "the data does not start with a bzip2 stream"
                                                                     : "a block fails its check");
            }
            first = false;
            if (!sink.put(UNPACKED_BUFFER_SIZE - stream.avail_out)) {
                return "";
            }
            if (status == BZ_STREAM_END) {
                break;
            }
        }
        streams_seen = true;
    }
}

// gzip's members, one after the other.
std::string unpack_gzip(Source& source, Sink& sink) {
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
        return "gzip: out of memory";
    }
    const std::unique_ptr<z_stream, int (*)(z_stream*)> owner(&stream, inflateEnd);
    bool inside = false;  // within a member
    for (;;) {
        if (!source.refill()) {
            return source.failure;
        }
        if (source.at_end) {
            return inside ? damaged("gzip", "the data ends inside a member") : "";
        }
        if (!inside && source.left() > 0 && source.next()[0] == '\0') {
            return source.only_zeros_left() ? "" : damaged("gzip", "bytes after the last member are no gzip data");
        }
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(source.next()));
        stream.avail_in = static_cast<uInt>(source.left());
        stream.next_out = reinterpret_cast<Bytef*>(sink.buffer.get());
        stream.avail_out = static_cast<uInt>(UNPACKED_BUFFER_SIZE);
        inside = true;
        const int status = inflate(&stream, Z_NO_FLUSH);
        source.start = source.end - stream.avail_in;
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
            return status == Z_MEM_ERROR ? "gzip: out of memory"
                                         : damaged("gzip", stream.msg != nullptr ? stream.msg : "inflate failed");
        }
        if (!sink.put(UNPACKED_BUFFER_SIZE - stream.avail_out)) {
            return "";
        }
        if (status == Z_STREAM_END) {
            inside = false;
            (void)inflateReset(&stream);
        }
    }
}

std::string_view lzma_failure(lzma_ret status) {
    switch (status) {
        case LZMA_FORMAT_ERROR:
            return "the data does not start with an xz stream";
        case LZMA_OPTIONS_ERROR:
            return "a stream has options this library does not read";
        case LZMA_DATA_ERROR:
            return "a block is corrupt";
        case LZMA_BUF_ERROR:
            return ENDS_INSIDE;
        default:
            return "liblzma failed";
    }
}

// xz's streams, with what lies between them, on up to `threads` threads.
std::string unpack_xz(Source& source, Sink& sink, unsigned threads) {
    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_mt options{};
    options.flags = LZMA_CONCATENATED;
    options.threads = std::max(1u, threads);
    options.memlimit_threading = lzma_physmem() / 4;
    options.memlimit_stop = UINT64_MAX;
    const lzma_ret made = options.threads > 1 ? lzma_stream_decoder_mt(&stream, &options)
                                              : lzma_stream_decoder(&stream, UINT64_MAX, LZMA_CONCATENATED);
    if (made != LZMA_OK) {
        return "xz: out of memory";
    }
    const std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> owner(&stream, lzma_end);
    for (;;) {
        if (!source.refill()) {
            return source.failure;
        }
        stream.next_in = reinterpret_cast<const std::uint8_t*>(source.next());
        stream.avail_in = source.left();
        stream.next_out = reinterpret_cast<std::uint8_t*>(sink.buffer.get());
        stream.avail_out = UNPACKED_BUFFER_SIZE;
        const lzma_ret status = lzma_code(&stream, source.at_end ? LZMA_FINISH : LZMA_RUN);
        source.start = source.end - stream.avail_in;
        if (status != LZMA_OK && status != LZMA_STREAM_END) {
            return status == LZMA_MEM_ERROR ? "xz: out of memory" : damaged("xz", lzma_failure(status));
        }
        if (!sink.put(UNPACKED_BUFFER_SIZE - stream.avail_out)) {
            return "";
        }
        if (status == LZMA_STREAM_END) {
            return "";
        }
    }
}

// zstd's frames, skippable ones passed over by the library itself.
std::string unpack_zstd(Source& source, Sink& sink) {
    const std::unique_ptr<ZSTD_DStream, std::size_t (*)(ZSTD_DStream*)> stream(ZSTD_createDStream(), ZSTD_freeDStream);
    if (stream == nullptr) {
        return "zstd: out of memory";
    }
    // Frames of up to 2 GiB windows, as `zstd -d --long=31` takes them.
    (void)ZSTD_DCtx_setParameter(stream.get(), ZSTD_d_windowLogMax, 31);
    std::size_t hint = 1;  // 0 once a frame has ended with nothing of the next begun
    for (;;) {
        if (!source.refill()) {
            return source.failure;
        }
        if (source.at_end) {
            return hint == 0 ? "" : damaged("zstd", "the data ends inside a frame");
        }
        ZSTD_inBuffer input{source.next(), source.left(), 0};
        ZSTD_outBuffer output{sink.buffer.get(), UNPACKED_BUFFER_SIZE, 0};
        hint = ZSTD_decompressStream(stream.get(), &output, &input);
        source.start += input.pos;
        if (ZSTD_isError(hint)) {
            return damaged("zstd", ZSTD_getErrorName(hint));
        }
        if (!sink.put(output.pos)) {
            return "";
        }
        // A full buffer may hold more of the frame back: it is asked again
        // before more input is read.
        while (output.pos == output.size) {
            output.pos = 0;
            ZSTD_inBuffer none{source.next(), 0, 0};
            hint = ZSTD_decompressStream(stream.get(), &output, &none);
            if (ZSTD_isError(hint)) {
                return damaged("zstd", ZSTD_getErrorName(hint));
            }
            if (!sink.put(output.pos)) {
                return "";
            }
        }
    }
}

}  // namespace

bool unpacks_in_process(Compression compression) {
    return compression == Compression::bzip2 || compression == Compression::gzip || compression == Compression::xz ||
           compression == Compression::zstd;
}

LibraryDecompression::~LibraryDecompression() {
    (void)finish(true);
}

bool LibraryDecompression::start(Compression compression, FileHandle dump, unsigned threads, std::string& failure) {
    OwnedHandle writing;
    SystemError error = 0;
    if (!make_pipe(reading_, writing, error)) {
        failure = "cannot make a pipe to unpack " + std::string(compression_name(compression)) +
                  " into: " + system_error_text(error);
        return false;
    }
    stopping_ = false;
    failure_.clear();
    // The thread owns the writing end: its end closes the pipe, which is
    // the end of the unpacked dump for the reader.
    worker_ = std::thread([this, compression, dump, threads, pipe = std::move(writing)]() mutable {
        Source source;
        source.file = dump;
        Sink sink;
        sink.pipe = pipe.get();
        sink.stopping = &stopping_;
        switch (compression) {
            case Compression::bzip2:
                failure_ = unpack_bzip2(source, sink);
                break;
            case Compression::gzip:
                failure_ = unpack_gzip(source, sink);
                break;
            case Compression::xz:
                failure_ = unpack_xz(source, sink, threads);
                break;
            case Compression::zstd:
                failure_ = unpack_zstd(source, sink);
                break;
            case Compression::none:
            case Compression::seven_zip:
                failure_ = std::string(compression_name(compression)) + " is not unpacked in this process";
                break;
        }
        pipe.reset();
    });
    return true;
}

std::string LibraryDecompression::finish(bool stop) {
    if (!worker_.joinable()) {
        reading_.reset();
        return {};
    }
    if (stop) {
        stopping_ = true;
    }
    reading_.reset();  // a write into the pipe fails now, and the thread ends
    worker_.join();
    return stop ? std::string() : std::exchange(failure_, std::string());
}

}  // namespace wiki_filter
