// File: dump_run.hpp
//
// The whole of wiki_filter_dump: the command line (dump_options.hpp), every
// dump opened before anything is made, the output made (dump_output.hpp),
// the dumps worked on in parallel (dump_part.hpp: one thread each, at most
// --jobs at once, each part's records in a scratch file until the parts
// before it are in the output), the progress line on a terminal, and the
// output published when every part has succeeded.
//
// On a failure or a stop signal (INT, TERM, HUP, QUIT; one that was ignored
// when the run started stays ignored) every decompressor is killed, the
// output is abandoned (an earlier one stays as it was), and one line on the
// standard error says why. A failure ends the run with status 1; a signal
// ends it by that same signal, as if the program had not caught it.

#pragma once

namespace wiki_filter {

// run_dump_filter()
//
// The program's main(): returns its exit status, or does not return when a
// signal or a failure ends it while parts are still running.
[[nodiscard]] int run_dump_filter(int argc, char** argv);

}  // namespace wiki_filter
