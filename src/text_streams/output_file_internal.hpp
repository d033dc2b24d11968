// File: output_file_internal.hpp
//
// What output_file.cpp, which keeps the state of streamed outputs, asks of
// the platform halves (platform_posix.cpp, platform_win32.cpp): opening an
// output, emptying an existing one, naming a new one, and the lock on the
// list of outputs. Not part of the layer's contract (output_file.hpp).

#pragma once

#include <cstddef>
#include <string>

#include "text_streams/platform.hpp"

namespace wiki_filter {

// How far a streamed output has come.
enum class Publication {
    awaiting,   // opened; nothing written yet
    published,  // emptied or named, and written
    refused,    // a first write or the publishing failed: it is never named or emptied
};

// What the layer keeps of a streamed output from open_output_file to
// close_output_file or abandon_output_file.
struct OutputRecord {
    FileHandle handle = INVALID_FILE_HANDLE;
    bool existing = false;
    // The output's name as the run was given it: checked before an existing
    // output is emptied, and at the end.
    std::string name;
    // POSIX, a new output: where it gets its name (the name, or the missing
    // file at the end of the links it is), and whether `handle` is an
    // unnamed file; if not (the fallback), `handle` is a stand-in until the
    // first write puts the run's own file in its place.
    std::string path;
    bool unnamed = false;
    // Windows, a new output: a second handle, with DELETE access, through
    // which it was marked for deletion; closed once the mark is cleared, or
    // with the file.
    FileHandle deleting = INVALID_FILE_HANDLE;
    Publication publication = Publication::awaiting;
};

// Holds the list of outputs for as long as it lives (a std::mutex on POSIX,
// an SRW lock on Windows, which needs no constructor whatever thread model
// the compiler has).
class OutputsLocked {
public:
    OutputsLocked();
    ~OutputsLocked();
    OutputsLocked(const OutputsLocked&) = delete;
    OutputsLocked& operator=(const OutputsLocked&) = delete;
};

// open_output_record()
//
// The platform's open_output_file (see output_file.hpp): fills `record`'s
// handle, `existing` and the new output's fields; false with `error`, having
// left nothing open.
[[nodiscard]] bool open_output_record(const char* name, OutputRecord& record, SystemError& error);

// write_bytes()
//
// All `size` bytes to `handle`, over short writes (and, on POSIX,
// interrupted calls); no publishing.
[[nodiscard]] bool write_bytes(FileHandle handle, const char* bytes, std::size_t size, SystemError& error);

// names_file()
//
// Whether `name` (its links followed) is the file open as `handle`, stored in
// `named`; a name with nothing at it is not. False, with the system's error,
// when either cannot be looked at.
[[nodiscard]] bool names_file(const std::string& name, FileHandle handle, bool& named, SystemError& error);

// empty_output_file()
//
// Empties an existing output that is a file on a disk; a device or a pipe is
// left alone, as opening it with truncation would.
[[nodiscard]] bool empty_output_file(FileHandle handle, SystemError& error);

// publish_new_output()
//
// Writes the first `size` bytes of a new output and gives it its name
// (POSIX: links the unnamed file in, or makes the run's own file, writes it
// and renames it onto the name without replacing anything; Windows: calls
// off its deletion). A failed write is the write's error; a failed naming
// is OUTPUT_NOT_CREATED with the system's error.
[[nodiscard]] bool publish_new_output(OutputRecord& record, const char* bytes, std::size_t size, SystemError& error);

// release_output_record()
//
// Closes what the record holds beside its handle (Windows: the deleting
// handle; a new output not yet published goes when its handle closes).
void release_output_record(OutputRecord& record);

}  // namespace wiki_filter
