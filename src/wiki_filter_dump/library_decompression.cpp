// File: library_decompression.cpp
//
// Each format's unpacking loop over its library; see library_decompression.hpp.

#include "wiki_filter_dump/library_decompression.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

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
    std::string prefix;  // read from the file already, and served before what follows it

    [[nodiscard]] std::size_t left() const { return end - start; }
    [[nodiscard]] const char* next() const { return buffer.get() + start; }

    // Reads the next block once the last is used up; false on a read error
    // (`failure` says it). At the end of the file, `at_end`.
    bool refill() {
        if (left() > 0) {
            return true;
        }
        if (!prefix.empty()) {
            // Bytes taken from the file already, served first.
            end = std::min(prefix.size(), READ_BUFFER_SIZE);
            std::memcpy(buffer.get(), prefix.data(), end);
            prefix.erase(0, end);
            start = 0;
            return true;
        }
        if (at_end) {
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

// bzip2's streams in parallel. A stream starts at a byte ("BZh", the block
// size, then the first block's magic, or the end-of-stream marker of an
// empty stream); a multistream dump (the public dumps, pbzip2's) is cut at
// such starts into segments of about BZIP2_SEGMENT_SIZE, each unpacked whole
// by a worker into memory, and put out in order. A cut that the stream
// before it does not end exactly at (a start's bytes found by chance inside
// compressed data) is never trusted: from there on the rest is unpacked on
// one thread, as unpack_bzip2 does, so the bytes are always the same.
constexpr std::size_t BZIP2_SEGMENT_SIZE = 1024 * 1024;
constexpr std::string_view BZIP2_BLOCK_MAGIC = "1AY&SY";
constexpr std::string_view BZIP2_END_MAGIC = "\x17\x72\x45\x38\x50\x90";
constexpr std::size_t BZIP2_START_SIZE = 10;

// Where the next stream starts in `data` at or after `from`; npos for none.
std::size_t next_bzip2_start(std::string_view data, std::size_t from) {
    for (std::size_t at = data.find("BZh", from); at != std::string_view::npos; at = data.find("BZh", at + 1)) {
        if (at + BZIP2_START_SIZE > data.size()) {
            return std::string_view::npos;
        }
        const char level = data[at + 3];
        const std::string_view magic = data.substr(at + 4, 6);
        if (level >= '1' && level <= '9' && (magic == BZIP2_BLOCK_MAGIC || magic == BZIP2_END_MAGIC)) {
            return at;
        }
    }
    return std::string_view::npos;
}

// How a segment's unpacking ended.
struct SegmentEnd {
    bool whole = false;    // its last stream ended, at its end or before bytes that start none
    bool garbage = false;  // bytes after a stream that start none (then the rest is ignored)
    std::string failure;   // damaged data ("" when whole, or when it merely ends inside a stream)
};

// Unpacks the streams of `packed` into `unpacked`.
SegmentEnd unpack_bzip2_segment(const std::string& packed, std::string& unpacked) {
    SegmentEnd end;
    std::size_t at = 0;
    char block[UNPACKED_BUFFER_SIZE / 4];
    while (at < packed.size()) {
        // As bzip2 reads what follows a stream: bytes that do not start
        // with a stream's header are ignored; a header is read as a stream.
        const bool header = packed.compare(at, 3, "BZh") == 0 && at + 3 < packed.size() && packed[at + 3] >= '1' &&
                            packed[at + 3] <= '9';
        if (!header && at > 0) {
            end.whole = true;
            end.garbage = true;
            return end;
        }
        bz_stream stream{};
        if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) {
            end.failure = "bzip2: out of memory";
            return end;
        }
        const std::unique_ptr<bz_stream, int (*)(bz_stream*)> owner(&stream, BZ2_bzDecompressEnd);
        stream.next_in = const_cast<char*>(packed.data() + at);
        stream.avail_in = static_cast<unsigned>(packed.size() - at);
        int status = BZ_OK;
        while (status == BZ_OK) {
            stream.next_out = block;
            stream.avail_out = sizeof block;
            status = BZ2_bzDecompress(&stream);
            unpacked.append(block, sizeof block - stream.avail_out);
            if (status == BZ_OK && stream.avail_in == 0 && stream.avail_out != 0) {
                return end;  // the segment ends inside a stream
            }
        }
        if (status != BZ_STREAM_END) {
            end.failure = status == BZ_MEM_ERROR ? "bzip2: out of memory" : damaged("bzip2", "a block fails its check");
            return end;
        }
        at = packed.size() - stream.avail_in;
    }
    end.whole = true;
    return end;
}

struct Segment {
    std::string packed;
    std::string unpacked;
    SegmentEnd end;
    bool done = false;  // under the pool's lock
};

// The workers and the segments in flight, oldest first.
struct SegmentPool {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::shared_ptr<Segment>> waiting;   // not yet taken by a worker
    std::deque<std::shared_ptr<Segment>> in_order;  // every segment not yet put out
    bool closing = false;
    std::vector<std::thread> workers;

    explicit SegmentPool(unsigned threads) {
        for (unsigned index = 0; index < threads; ++index) {
            workers.emplace_back([this] { work(); });
        }
    }
    ~SegmentPool() {
        {
            std::lock_guard held(lock);
            closing = true;
        }
        changed.notify_all();
        for (std::thread& worker : workers) {
            worker.join();
        }
    }
    SegmentPool(const SegmentPool&) = delete;
    SegmentPool& operator=(const SegmentPool&) = delete;

    void work() {
        for (;;) {
            std::shared_ptr<Segment> segment;
            {
                std::unique_lock held(lock);
                changed.wait(held, [&] { return closing || !waiting.empty(); });
                if (closing) {
                    return;
                }
                segment = waiting.front();
                waiting.pop_front();
            }
            segment->end = unpack_bzip2_segment(segment->packed, segment->unpacked);
            {
                std::lock_guard held(lock);
                segment->done = true;
            }
            changed.notify_all();
        }
    }

    void add(std::string packed) {
        auto segment = std::make_shared<Segment>();
        segment->packed = std::move(packed);
        {
            std::lock_guard held(lock);
            waiting.push_back(segment);
            in_order.push_back(segment);
        }
        changed.notify_all();
    }
};

std::string unpack_bzip2_parallel(Source& source, Sink& sink, unsigned threads) {
    // The first block read tells whether the dump is cut into streams close
    // enough together; else it is one stream (or few), on one thread.
    if (!source.refill()) {
        return source.failure;
    }
    std::string pending(source.next(), source.left());
    source.start = source.end;
    if (source.at_end || next_bzip2_start(pending, 0) != 0 || next_bzip2_start(pending, 1) == std::string::npos) {
        source.prefix = std::move(pending);
        return unpack_bzip2(source, sink);
    }
    SegmentPool pool(threads);
    // Each segment in flight holds its packed and its unpacked bytes: about
    // six times BZIP2_SEGMENT_SIZE for the text of a wiki.
    const std::size_t most_in_flight = static_cast<std::size_t>(threads) + 1;
    bool file_done = false;
    std::size_t searched = 1;  // where the search for the next start goes on in `pending`
    for (;;) {
        // Segments are cut and handed out while fewer than the bound are in flight.
        for (;;) {
            {
                std::lock_guard held(pool.lock);
                if (pool.in_order.size() >= most_in_flight) {
                    break;
                }
            }
            std::size_t cut = std::string::npos;
            while (!file_done) {
                const std::size_t start = next_bzip2_start(pending, searched);
                if (start != std::string::npos && start >= BZIP2_SEGMENT_SIZE) {
                    cut = start;
                    break;
                }
                if (start != std::string::npos) {
                    searched = start + 1;
                    continue;
                }
                searched = pending.size() > BZIP2_START_SIZE ? pending.size() - BZIP2_START_SIZE : 1;
                if (!source.refill()) {
                    return source.failure;
                }
                if (source.at_end) {
                    file_done = true;
                    break;
                }
                pending.append(source.next(), source.left());
                source.start = source.end;
            }
            if (cut == std::string::npos) {
                if (!pending.empty()) {
                    pool.add(std::move(pending));
                    pending.clear();
                }
                break;
            }
            pool.add(pending.substr(0, cut));
            pending.erase(0, cut);
            searched = 1;
        }
        // The oldest segment, once unpacked, is put out.
        std::shared_ptr<Segment> oldest;
        bool last = false;
        {
            std::unique_lock held(pool.lock);
            if (pool.in_order.empty()) {
                return "";
            }
            oldest = pool.in_order.front();
            pool.changed.wait(held, [&] { return oldest->done; });
            pool.in_order.pop_front();
            last = pool.in_order.empty() && file_done && pending.empty();
        }
        if (!oldest->end.whole && oldest->end.failure.empty() && !last) {
            // The stream goes on past the cut: the cut was no stream's
            // start. From this segment's start (where the stream before it
            // ended), all that is left on one thread.
            std::lock_guard held(pool.lock);
            source.prefix = std::move(oldest->packed);
            for (const auto& segment : pool.in_order) {
                source.prefix += segment->packed;
            }
            source.prefix += pending;
        }
        if (!source.prefix.empty()) {
            return unpack_bzip2(source, sink);
        }
        const std::size_t size = oldest->unpacked.size();
        for (std::size_t at = 0; at < size; at += UNPACKED_BUFFER_SIZE) {
            const std::size_t piece = std::min(UNPACKED_BUFFER_SIZE, size - at);
            std::memcpy(sink.buffer.get(), oldest->unpacked.data() + at, piece);
            if (!sink.put(piece)) {
                return "";
            }
        }
        if (!oldest->end.failure.empty()) {
            return oldest->end.failure;
        }
        if (oldest->end.garbage) {
            return "";  // bytes that start no stream: the rest is ignored, as bzip2 ignores it
        }
        if (!oldest->end.whole) {
            return damaged("bzip2", ENDS_INSIDE);  // the last segment
        }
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
                failure_ = threads > 1 ? unpack_bzip2_parallel(source, sink, threads) : unpack_bzip2(source, sink);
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
