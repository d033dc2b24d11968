// File: dump_output.hpp
//
// The output of a run, which appears under its name only when it is
// complete. It is written to a new file in the output's folder that has no
// name (O_TMPFILE), or, on a file system without unnamed files, a name of its
// own that says it is partial ("wiki_filtered.txt.partial.<random>"). When
// the run has succeeded it is flushed to the disk (fsync) and moved onto its
// name in one step (a rename, which replaces an earlier file, or a symbolic
// link, at the name, but never goes into a folder of that name); until then
// an earlier output stays as it was, and a run that fails leaves nothing
// behind: an unnamed file goes with the process, however it ends, and a
// partial one is removed, through the folder the run holds locked, or stays
// (after a kill -9) under its own name, where it blocks nothing.
//
// A second run on the same folder is refused at once: the run holds the
// folder's lock (hold_output_folder), as wiki_filter does.
//
// An output that exists and is no regular file (a device such as /dev/null,
// or a named pipe) is written as it is: it has nothing to publish, and no
// lock is taken for it (/dev/null is everyone's).
//
// The parts of a dump after the first are written to scratch files (unnamed
// files in the same folder, or removed at once where there are none), which
// are appended to the output in order as the parts end.

#pragma once

#include <string>

#include "text_streams/platform.hpp"

namespace wiki_filter {

// What a partial output's name ends in, before the random part.
inline constexpr const char* PARTIAL_SUFFIX = ".partial.";

struct DumpOutput {
    std::string name;  // as the user gave it
    FileHandle folder_lock = INVALID_FILE_HANDLE;
    FileHandle handle = INVALID_FILE_HANDLE;
    bool direct = false;       // an existing device or pipe, written as it is
    std::string partial_name;  // where the folder has no unnamed files
};

// written_as_it_is()
//
// Whether the output is one that is written as it is: it exists and is no
// regular file and no folder (opening a named pipe then waits for a reader).
[[nodiscard]] bool written_as_it_is(const std::string& name);

// create_dump_output()
//
// Takes the folder's lock and makes the new, unnamed output. Returns false
// with a message (without the program's name) when the output is a folder,
// the folder is held by another run, or the file cannot be made; what it
// made is removed again.
[[nodiscard]] bool create_dump_output(DumpOutput& output, std::string& failure);

// Publishing, in three steps, so that the caller can decide between the
// second and the third whether the run still goes on (a signal may have
// come):
//   sync_dump_output()  flushes the complete output to the disk;
//   name_dump_output()  gives it a partial name of its own in the output's
//                       folder (an unnamed file) and closes it: nothing is
//                       at the output's name yet;
//   move_dump_output()  moves it onto its name in one step, then flushes the
//                       folder so that the name lasts too.
// Each returns false with a message when it fails; the caller then ends
// the run with remove_partial_output(), and an earlier file at the name
// stays as it was. An output written as it is (a device) has only its
// closing checked.
[[nodiscard]] bool sync_dump_output(DumpOutput& output, std::string& failure);
[[nodiscard]] bool name_dump_output(DumpOutput& output, std::string& failure);
[[nodiscard]] bool move_dump_output(DumpOutput& output, std::string& failure);

// remove_partial_output()
//
// Removes the output's partial file, if it has one, by the name this run
// made new in the folder it holds locked. Closes nothing, so that it may be
// called while other threads still write (the run ends at once after it);
// an unnamed file goes with the process.
void remove_partial_output(DumpOutput& output);

// create_scratch_file()
//
// A new file with no name (or none left) in `folder`, for a part's records
// until they are appended to the output. INVALID_FILE_HANDLE on failure.
[[nodiscard]] FileHandle create_scratch_file(const std::string& folder, SystemError& error);

// append_file()
//
// Appends the whole of `from` (from its first byte) to `to`, by the kernel's
// copy where it can. Returns false on an error.
[[nodiscard]] bool append_file(FileHandle to, FileHandle from, SystemError& error);

// folder_of()
//
// The folder a path names a file in: "." for a bare name.
[[nodiscard]] std::string folder_of(const std::string& path);

}  // namespace wiki_filter
