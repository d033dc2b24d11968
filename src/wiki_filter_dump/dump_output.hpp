// File: dump_output.hpp
//
// wiki_filter_dump's words for its output's life, which is the layer's
// (a whole output of text_streams/output_file.hpp: an unnamed file, or one
// of the run's own, ".wiki_filtered.txt.<pid>.<n>", on Windows marked for
// deletion until then, flushed and moved onto its name when complete; the name locked per output, so that runs on other
// outputs in the same folder go ahead). Each step here is the layer's, with
// the message the program gives when it fails (without the program's name).
//
// An output that exists and is no regular file (a device such as /dev/null,
// or a named pipe) is written as it is: it has nothing to publish, and no
// lock is taken for it (/dev/null is everyone's).

#pragma once

#include <string>

#include "text_streams/output_file.hpp"

namespace wiki_filter {

using DumpOutput = WholeOutput;

// create_dump_output()
//
// Takes the output's name and makes the new, unnamed output (open_whole_output).
// Returns false with a message when the output is a folder, the name is held
// by another run ("in use by another run"), or the file cannot be made.
[[nodiscard]] bool create_dump_output(DumpOutput& output, std::string& failure);

// sync_dump_output(), name_dump_output(), move_dump_output()
//
// The three steps of publishing (sync_whole_output, name_whole_output,
// move_whole_output); false with a message when one fails, after which the
// caller ends the run with remove_partial_output().
[[nodiscard]] bool sync_dump_output(DumpOutput& output, std::string& failure);
[[nodiscard]] bool name_dump_output(DumpOutput& output, std::string& failure);
[[nodiscard]] bool move_dump_output(DumpOutput& output, std::string& failure);

// remove_partial_output()
//
// remove_whole_output_leftover: safe while other threads still write.
void remove_partial_output(DumpOutput& output);

}  // namespace wiki_filter
