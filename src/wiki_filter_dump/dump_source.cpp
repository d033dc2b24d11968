// File: dump_source.cpp
//
// The dump's kind, its decompressor and the child process that runs it; see
// dump_source.hpp.

#include "wiki_filter_dump/quoted.hpp"
#include "wiki_filter_dump/dump_source.hpp"
#include "wiki_filter_dump/dump_kind.hpp"
#include "wiki_filter_dump/escaped_text.hpp"
#include "wiki_filter_dump/library_decompression.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace wiki_filter {
namespace {

// Recognises how a dump is packed from its leading bytes, then hands its reader a handle that
// yields unpacked bytes. check_dump fills a DumpFacts early and DumpStream::open later uses it, so
// the facts carry the verdict, the chosen program and the file's identity between the two. For a
// pipe the verdict is put off: open runs judge_dump again on bytes it peeks at. Reading then goes
// through handle(), which picks the library's output, the child's pipe or the file itself.
// finish() ends the unpacking before the file closes, and the destructors call it for streams left
// early.
constexpr std::string_view BZIP2_MAGIC = "BZh";
constexpr std::string_view GZIP_MAGIC = "\x1f\x8b";
// The literal is split because 7 is a hex digit and would otherwise be taken into the \xfd escape.
// The length is given because the signature ends in a zero byte, at which a view built from the
// bare literal would stop, one byte short.
constexpr std::string_view XZ_MAGIC{
    "\xfd"
    "7zXZ\0",
    6};
constexpr std::string_view ZSTD_MAGIC = "\x28\xb5\x2f\xfd";
// A skippable frame's magic is 0x184D2A50 to 0x184D2A5F, little endian: any
// first byte from 0x50 to 0x5F, then these three. zstd skips such frames.
constexpr std::string_view ZSTD_SKIPPABLE_MAGIC_END = "\x2a\x4d\x18";
constexpr std::string_view SEVEN_ZIP_MAGIC = "7z\xbc\xaf\x27\x1c";
// The longest signatures above, xz and 7z, have six bytes; both callers of judge_dump size their
// buffers by this.
constexpr std::size_t MAGIC_LENGTH = 6;

// The name under which a decompressor that cannot read a pipe is given the
// dump (the last of its arguments).
constexpr std::string_view INPUT_AS_NAMED = "/dev/stdin";

// How much of a decompressor's standard error is read for its message.
constexpr std::size_t ERRORS_READ = 4096;

// The command as messages show it: the program's name, not its path, and without the thread
// option. A child started as "xz -dc -T4" is reported as "xz -dc".
std::string command_text(const Decompressor& decompressor) {
    std::string text(decompressor.program);
    for (std::string_view argument : decompressor.arguments) {
        if (!argument.empty()) {
            text += " ";
            text += argument;
        }
    }
    return text;
}

// The first line with something on it of what the child wrote to its
// standard error, without surrounding blanks; and the next such line after
// it, where the first only names the input ("ERROR: /dev/stdin", as 7-Zip
// starts its report).
std::string first_error_line(FileHandle errors) {
    const std::string text = child_error_text(errors, ERRORS_READ);
    std::string said;
    std::size_t start = 0;
    while (start < text.size()) {
        // A last line without a newline runs to the end of the text; start then becomes size + 1,
        // which ends the loop.
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string_view line(text.data() + start, end - start);
        const std::size_t first = line.find_first_not_of(" \t\r");
        if (first != std::string_view::npos) {
            line.remove_prefix(first);
            // The line holds a non-blank character here, so the search cannot fail. For "abc \r"
            // the size is 5 and the last non-blank is at 2, so 5 - 1 - 2 = 2 characters go.
            line.remove_suffix(line.size() - 1 - line.find_last_not_of(" \t\r"));
            // A line that ends with the input's name is kept and the search goes on, so "ERROR:
            // /dev/stdin" followed by "Not an archive" gives "ERROR: /dev/stdin: Not an archive".
            said += (said.empty() ? "" : ": ") + std::string(line);
            if (!line.ends_with(INPUT_AS_NAMED)) {
                return said;
            }
        }
        start = end + 1;
    }
    return said;
}

}  // namespace

Compression compression_of(std::string_view first_bytes) {
    // substr() cuts at the end of the view, so a file shorter than a signature compares unequal
    // instead of being read past its end.
    const auto starts_with = [&](std::string_view magic) { return first_bytes.substr(0, magic.size()) == magic; };
    // The three letters could also begin plain text, so the block size digit after them must fit
    // too: "BZh9" is bzip2, while "BZh" alone or "BZhello" falls through to none.
    if (starts_with(BZIP2_MAGIC) && first_bytes.size() > BZIP2_MAGIC.size() && first_bytes[BZIP2_MAGIC.size()] >= '1' &&
        first_bytes[BZIP2_MAGIC.size()] <= '9') {
        return Compression::bzip2;
    }
    if (starts_with(GZIP_MAGIC)) {
        return Compression::gzip;
    }
    if (starts_with(XZ_MAGIC)) {
        return Compression::xz;
    }
    if (starts_with(ZSTD_MAGIC) ||
        (first_bytes.size() >= 4 && (static_cast<unsigned char>(first_bytes[0]) & 0xF0) == 0x50 &&
         first_bytes.substr(1, 3) == ZSTD_SKIPPABLE_MAGIC_END)) {
        return Compression::zstd;
    }
    if (starts_with(SEVEN_ZIP_MAGIC)) {
        return Compression::seven_zip;
    }
    return Compression::none;
}

std::string_view compression_name(Compression compression) {
    switch (compression) {
        case Compression::bzip2:
            return "bzip2";
        case Compression::gzip:
            return "gzip";
        case Compression::xz:
            return "xz";
        case Compression::zstd:
            return "zstd";
        case Compression::seven_zip:
            return "7z";
        case Compression::none:
            break;
    }
    return "none";
}

namespace {

// The dump's kind from its first bytes, and the decompressor of its
// compression found on PATH; false with a message for a format the program
// does not read, or one naming what to install when none of its
// decompressors is there.
bool judge_dump(DumpFacts& facts, std::string_view first_bytes, std::string& failure) {
    facts.compression = compression_of(first_bytes);
    // Asked before the test for none below: a format that compression_of() does not know comes out
    // as none and would otherwise be read as a plain dump.
    if (const std::string_view format = unread_format_of(first_bytes); !format.empty()) {
        failure = quoted(facts.name) + " is " + std::string(format) + std::string(UNREAD_FORMAT_ADVICE);
        return false;
    }
    if (facts.compression == Compression::none) {
        return true;
    }
    // Where no child processes are used, the verdict rests on the library alone and decompressor
    // stays null; DumpStream::open tests in_process first for that reason.
    if (!runs_decompressors()) {
        facts.in_process = unpacks_in_process(facts.compression);
        if (!facts.in_process) {
            failure = quoted(facts.name) + " is compressed with " + std::string(compression_name(facts.compression)) +
                      ", which this program does not unpack: unpack it with 7-Zip first";
        }
        return facts.in_process;
    }
    std::vector<const Decompressor*> candidates;
    // The table's order is the preference, so the first program found wins. The pointer kept in
    // facts leads into the table itself, which lives as long as the program. When the loop runs
    // out, candidates holds every program listed for this format.
    for (const Decompressor& decompressor : DECOMPRESSORS) {
        if (decompressor.compression != facts.compression) {
            continue;
        }
        facts.decompressor_path = find_on_path(decompressor.program);
        if (!facts.decompressor_path.empty()) {
            facts.decompressor = &decompressor;
            return true;
        }
        candidates.push_back(&decompressor);
    }
    failure = quoted(facts.name) + " is compressed with " + std::string(compression_name(facts.compression));
    if (candidates.size() == 1) {
        failure += ", and " + std::string(candidates[0]->program) + " is not on PATH: install it (Debian package " +
                   std::string(candidates[0]->package) + ")";
    } else {
        std::string programs;
        std::string packages;
        std::vector<std::string_view> named;  // 7z and 7za come in one package
        for (const Decompressor* candidate : candidates) {
            programs += (programs.empty() ? "" : ", ") + std::string(candidate->program);
            // For a 7z archive with nothing installed, three programs are named ("7z, 7za, 7zz")
            // but two packages ("p7zip-full, 7zip").
            if (std::find(named.begin(), named.end(), candidate->package) == named.end()) {
                packages += (packages.empty() ? "" : ", ") + std::string(candidate->package);
                named.push_back(candidate->package);
            }
        }
        // Each 7-Zip program unpacks on one processor; the others' first uses them all.
        failure += ", and none of " + programs + " is on PATH: install one (Debian packages " + packages +
                   (facts.compression == Compression::seven_zip ? ")" : "; the first is the fastest)");
    }
    return false;
}

}  // namespace

// Leaves in facts.file the identity that DumpStream::open compares when it opens the name again.
// Unless the handle is moved into facts.held, it closes on return, so many dumps can be checked
// without holding them all open.
bool check_dump(const std::string& name, DumpFacts& facts, std::string& failure) {
    SystemError error = 0;
    OwnedHandle file;
    if (name == STANDARD_INPUT_NAME) {
        facts.name = "standard input";
        file.reset(duplicate_standard_input(error));
        if (!file.is_open()) {
            failure = "cannot read the standard input: " + system_error_text(error);
            return false;
        }
    } else {
        facts.name = name;
        FileHandle opened = INVALID_FILE_HANDLE;
        if (!open_input_file(name.c_str(), opened, error)) {
            failure = "cannot open " + quoted(name) + ": " + system_error_text(error);
            return false;
        }
        file.reset(opened);
    }
    char first[MAGIC_LENGTH] = {};
    // A failure to learn the file's facts is turned into -1, so that it shares the message below
    // with a failed read; error holds the reason in both cases.
    std::ptrdiff_t got =
        facts_of_file(file.get(), facts.file, error) ? read_file_start(file.get(), first, sizeof first, error) : -1;
    if (got == NOT_SEEKABLE) {
        got = 0;  // a pipe: its first bytes are looked at when its turn comes (DumpStream::open)
    }
    if (got < 0) {
        failure = "cannot read " + quoted(facts.name) + ": " + system_error_text(error);
        return false;
    }
    facts.size = facts.file.size;
    // What cannot be opened again by its name stays open.
    if (!facts.file.regular || name == STANDARD_INPUT_NAME) {
        facts.held = std::move(file);
    }
    // For a pipe the view is empty here, so its compression is none for now; open() replaces that
    // with the real kind.
    if (!judge_dump(facts, std::string_view(first, static_cast<std::size_t>(got)), failure)) {
        // A refused pipe or standard input is let go at once, since no DumpStream will take it
        // over.
        facts.held.reset();
        return false;
    }
    return true;
}

Decompression::~Decompression() {
    (void)finish(true);
}

// The source is left with NO_CHILD, so its destructor neither kills nor reaps the child that now
// belongs to this object.
Decompression::Decompression(Decompression&& other) noexcept
    : decompressor_(other.decompressor_),
      child_(std::exchange(other.child_, NO_CHILD)),
      pipe_(std::move(other.pipe_)),
      errors_(std::move(other.errors_)) {}

Decompression& Decompression::operator=(Decompression&& other) noexcept {
    // Without this test a self-assignment would end the object's own child. The old run is
    // finished before the members change, because finish() names its command through
    // decompressor_.
    if (this != &other) {
        (void)finish(true);
        decompressor_ = other.decompressor_;
        child_ = std::exchange(other.child_, NO_CHILD);
        pipe_ = std::move(other.pipe_);
        errors_ = std::move(other.errors_);
    }
    return *this;
}

// Expects that no run is in progress, as child_ is overwritten without being ended. The dump
// handle is borrowed: the caller keeps it and closes it. The decompressor must outlive the run,
// since finish() reads it for its messages.
bool Decompression::start(const Decompressor& decompressor, const std::string& path, FileHandle dump, unsigned threads,
                          std::string& failure) {
    decompressor_ = &decompressor;
    // The first word is the program itself, as a child expects in its argument list; the options
    // follow.
    std::vector<std::string> words{path};
    for (std::string_view argument : decompressor.arguments) {
        if (!argument.empty()) {
            words.emplace_back(argument);
        }
    }
    if (!decompressor.threads_option.empty()) {
        // At least 1, because xz and zstd take a thread count of 0 to mean every processor. With 4
        // threads xz gets the single word "-T4", and lbzip2 gets "-n" and "4".
        const std::string count = std::to_string(std::max(1u, threads));
        if (decompressor.threads_joined) {
            words.push_back(std::string(decompressor.threads_option) + count);
        } else {
            words.emplace_back(decompressor.threads_option);
            words.push_back(count);
        }
    }
    errors_ = make_error_capture();
    StartedChild started;
    SystemError error = 0;
    if (!start_child(path, words, dump, errors_.get(), started, error)) {
        failure = "cannot start " + command_text(decompressor) + ": " + system_error_text(error);
        // child_ is still NO_CHILD, so started() stays false and a later finish() returns nothing.
        errors_.reset();
        return false;
    }
    child_ = started.id;
    pipe_ = std::move(started.output);
    return true;
}

// Can be called again at no cost: the first call leaves NO_CHILD and closed handles, so the
// destructor's call after it finds nothing to do.
std::string Decompression::finish(bool stop) {
    // Closed before the wait below: a child blocked on a full pipe that nobody reads would not
    // exit, and reaping it would wait forever.
    pipe_.reset();
    std::string failure;
    if (child_ != NO_CHILD) {
        const bool killed = stop && child_running(child_);
        if (killed) {
            kill_child(child_);  // still running: stopped before the end of its output
        }
        // The id is forgotten as the child is reaped, because the system may give the same number
        // to another process afterwards.
        const ChildEnd end = reap_child(std::exchange(child_, NO_CHILD));
        const std::string command = command_text(*decompressor_);
        // A non-zero exit status counts as a failure even when stop is set. A death by signal is
        // excused when this call sent the kill and the child died of it.
        if (end.exited && end.status != 0) {
            failure = command + " failed (exit status " + std::to_string(end.status) + ")";
        } else if (!end.exited && !(killed && end.killed)) {
            failure = command + " was killed by signal " + std::to_string(end.signal);
        }
        // Read after the child has ended, so its report is complete. What it wrote is dropped when
        // there is no failure, so mere warnings of a successful run are not passed on.
        const std::string said = first_error_line(errors_.get());
        if (!failure.empty() && !said.empty()) {
            failure += ": " + escaped_text(said);  // it may quote the dump's name, or its bytes
        }
    }
    errors_.reset();
    return failure;
}

// Takes held out of facts, so a pipe can be opened once only, and for a pipe also fills in the
// compression and decompressor. On failure the file may stay in file_ until finish() or the
// destructor closes it.
bool DumpStream::open(DumpFacts& facts, const FileFacts* output, unsigned threads, std::string& failure) {
    SystemError error = 0;
    if (facts.held.is_open()) {
        file_ = std::move(facts.held);
    } else {
        FileHandle opened = INVALID_FILE_HANDLE;
        if (!open_input_file(facts.name.c_str(), opened, error)) {
            failure = "cannot open " + quoted(facts.name) + ": " + system_error_text(error);
            return false;
        }
        file_.reset(opened);
        FileFacts now;
        if (!facts_of_file(file_.get(), now, error)) {
            failure = "cannot read " + quoted(facts.name) + ": " + system_error_text(error);
            return false;
        }
        // The kind and decompressor were judged from the file seen at the check, so they would not
        // hold for another file now at the same name.
        if (!same_file_facts(now, facts.file)) {
            failure = "cannot read " + quoted(facts.name) + ": another file was put at its name during the run";
            return false;
        }
    }
    // Reading the output as a dump would mean reading what this run itself writes.
    if (output != nullptr && same_file_facts(*output, facts.file)) {
        failure = quoted(facts.name) + " is the output; refusing to read it";
        return false;
    }
    if (!facts.file.regular) {
        // A pipe: its first bytes, looked at without taking them, tell its
        // kind, and a decompressor reads it from its first byte.
        char first[MAGIC_LENGTH] = {};
        const std::ptrdiff_t got = peek_pipe(file_.get(), first, sizeof first, error);
        if (got == NOT_SEEKABLE) {
            return true;  // no pipe (a terminal, a socket): read as it comes, unpacked
        }
        if (got < 0) {
            failure = "cannot read " + quoted(facts.name) + ": " + system_error_text(error);
            return false;
        }
        if (!judge_dump(facts, std::string_view(first, static_cast<std::size_t>(got)), failure)) {
            return false;
        }
        // Tested after judge_dump, which is what sets the compression of a pipe.
        if (facts.compression == Compression::seven_zip) {
            failure =
                quoted(facts.name) + " is a 7z archive in a pipe, which 7-Zip cannot read: save it to a file first";
            return false;
        }
    }
    if (facts.in_process) {
        library_ = std::make_unique<LibraryDecompression>();
        return library_->start(facts.compression, file_.get(), threads, failure);
    }
    // No decompressor means a plain dump: nothing is started, and handle() gives the file itself.
    if (facts.decompressor == nullptr) {
        return true;
    }
    return decompression_.start(*facts.decompressor, facts.decompressor_path, file_.get(), threads, failure);
}

std::ptrdiff_t DumpStream::read(char* destination, std::size_t size, SystemError& error) {
    const std::ptrdiff_t got = read_some(handle(), destination, size, error);
    // read_some() can return a negative value on failure, which must not lower the count.
    given_ += got > 0 ? got : 0;
    return got;
}

// Where the file has no offset, the fallback counts unpacked bytes, and bytes that a caller takes
// straight from handle() are not in it.
std::int64_t DumpStream::position() const {
    const std::int64_t offset = file_.is_open() ? file_offset(file_.get()) : -1;
    return offset >= 0 ? offset : given_;
}

// Defined here, like the destructor, because the unique_ptr member needs the complete
// LibraryDecompression, which the header only declares.
DumpStream::DumpStream() = default;

DumpStream::~DumpStream() {
    (void)finish(true);
}

// True between a successful start and finish(); for a plain dump it stays false.
bool DumpStream::compressed() const {
    return decompression_.started() || (library_ != nullptr && library_->started());
}

FileHandle DumpStream::handle() const {
    if (library_ != nullptr && library_->started()) {
        return library_->output();
    }
    return decompression_.started() ? decompression_.output() : file_.get();
}

// At most one of the two unpackers was started, and finish() on an idle Decompression returns an
// empty text, so the library's result replaces nothing of worth. The file closes last, as the
// library works on its handle until it is finished.
std::string DumpStream::finish(bool stop) {
    std::string failure = decompression_.finish(stop);
    if (library_ != nullptr) {
        failure = library_->finish(stop);
        library_.reset();
    }
    file_.reset();
    return failure;
}

}  // namespace wiki_filter
