// File: dump_run.cpp
//
// The run of wiki_filter_dump; see dump_run.hpp.

#include "wiki_filter_dump/quoted.hpp"
#include "wiki_filter_dump/dump_run.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wiki_filter_dump/block_pipeline.hpp"
#include "wiki_filter_dump/dump_options.hpp"
#include "wiki_filter_dump/dump_output.hpp"
#include "wiki_filter_dump/dump_part.hpp"
#include "wiki_filter_dump/dump_platform.hpp"
#include "wiki_filter_dump/progress.hpp"

#ifndef WIKI_FILTER_VERSION
#define WIKI_FILTER_VERSION "unknown"
#endif

namespace wiki_filter {
namespace {

using Clock = std::chrono::steady_clock;

// How often the progress line is redrawn.
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(500);

// How many parts may be begun and not yet in the output, per job: so that
// the scratch files of parts that end before an earlier one are bounded by
// the jobs, not by the parts, and the run has as many files open as it
// works on (a dump while its part is read, a scratch file until appended).
constexpr std::size_t PARTS_AHEAD_PER_JOB = 2;

// Clears the terminal's line from the cursor to its end.
constexpr std::string_view CLEAR_TO_END = "\x1b[K";

// What the signal thread shares with the others. It lives as long as the
// process: the signal thread may wake after the run has ended.
struct RunState {
    std::atomic<bool> stopping{false};
    std::atomic<int> stop_signal{0};
    std::atomic<bool> progress_shown{false};

    // Whoever ends the run takes this first and never gives it back: the
    // signal thread, or the main thread on a failure, or the main thread
    // to publish the output, after which a signal no longer stops the run.
    // The output's partial name changes under it too.
    std::mutex ending;
    bool committed = false;                    // under `ending`
    std::atomic<DumpOutput*> output{nullptr};  // its partial name under `ending`
    std::string output_words;                  // how the stop message names the output
};

RunState& run_state() {
    static RunState& state = *new RunState;
    return state;
}

void say(const std::string& message) {
    write_error_line(std::string(DUMP_PROGRAM_NAME) + ": " + message);
}

bool write_text(FileHandle handle, std::string_view text) {
    SystemError ignored = 0;
    return write_all(handle, text.data(), text.size(), ignored);
}

// Draws `text` over the terminal's line, and clears the rest of it.
void draw_progress(std::string_view text) {
    std::string line(1, '\r');
    line += text;
    line += CLEAR_TO_END;
    (void)write_text(standard_error(), line);
}

// Clears the progress line, if one was drawn.
void clear_progress(const RunState& state) {
    if (state.progress_shown) {
        draw_progress({});
    }
}

// Ends a run stopped by a signal, with `ending` held: every decompressor
// killed and reaped, the partial output removed, one line said, and the
// process ended by the signal. Nothing is closed: the workers may still
// write, and the process ends at once.
[[noreturn]] void end_stopped_run(RunState& state, int signal_number) {
    end_all_children();
    if (DumpOutput* output = state.output; output != nullptr) {
        remove_partial_output(*output);
    }
    clear_progress(state);
    say("stopped by SIG" + signal_name(signal_number) + state.output_words);
    end_by_signal(signal_number);
}

// The signal thread: waits for the first stop signal, then ends the run
// itself, whatever the other threads are waiting for (a named pipe as the
// output, a full pipe, a disk flushing) -- unless the output is already
// being published, which then goes on.
void watch_signals() {
    RunState& state = run_state();
    const int signal_number = wait_for_stop_signal();
    state.stop_signal = signal_number;
    state.stopping = true;
    std::unique_lock ending(state.ending);
    if (state.committed) {
        return;  // the main thread ends the run by this signal once the output is in place
    }
    end_stopped_run(state, signal_number);
}

// Ends a run that failed while its workers may still run, as a stopped run
// ends (and as one when the failure follows from a signal).
[[noreturn]] void end_failed_run(const std::string& failure) {
    RunState& state = run_state();
    state.stopping = true;
    std::unique_lock ending(state.ending);
    if (state.stop_signal != 0) {
        end_stopped_run(state, state.stop_signal);
    }
    end_all_children();
    if (DumpOutput* output = state.output; output != nullptr) {
        remove_partial_output(*output);
    }
    clear_progress(state);
    say(failure);
    std::_Exit(1);
}

// One run over its parts. The parts are taken in order by the workers, at
// most `parts_ahead` beyond the last one appended, and appended in order by
// the main thread as they end; a part's end is told through `changed`.
struct Run {
    explicit Run(const DumpOptions& given) : options(given) {}

    const DumpOptions& options;
    std::vector<std::unique_ptr<DumpPart>> parts;
    DumpOutput output;
    FileHandle first_handle = INVALID_FILE_HANDLE;  // where the first part writes, and the others are appended
    std::optional<FileFacts> output_file;           // the file at the output's name, which no dump may be
    std::string scratch_folder;

    std::mutex lock;
    std::condition_variable changed;
    std::vector<bool> done;       // per part, under `lock`
    std::size_t next_part = 0;    // under `lock`
    std::size_t appended = 0;     // under `lock`
    std::size_t failures = 0;     // under `lock`
    std::size_t parts_ahead = 1;  // set before the workers start
    // One part at a time, in order: each writes straight to the output (in
    // the filtered form, whose output is published only whole), where
    // parts read side by side write to scratch files, appended in order.
    bool straight = false;           // set before the workers start
    unsigned jobs = 1;               // the workers, and the threads of each decompressor
    BlockWorkers* blocks = nullptr;  // the threads that parse the exports' blocks
};

// Every dump checked, before anything is made: a dump that cannot be read
// fails the run here.
void check_dumps(Run& run) {
    const DumpOptions& options = run.options;
    for (const std::string& name : options.dumps) {
        auto part = std::make_unique<DumpPart>();
        part->output_name = options.form == OutputForm::records ? "standard output" : options.output;
        std::string failure;
        if (!check_dump(name, part->dump, failure)) {
            end_failed_run(failure);
        }
        run.parts.push_back(std::move(part));
    }
    run.done.assign(run.parts.size(), false);
}

// The name of the dump that the output names too (by a link, or the same
// name), which the run must not replace; nullptr when there is none.
const std::string* dump_at_output(const Run& run) {
    if (!run.output_file) {
        return nullptr;
    }
    for (const auto& part : run.parts) {
        if (same_file_facts(part->dump.file, *run.output_file)) {
            return &part->dump.name;
        }
    }
    return nullptr;
}

// Where the records go: the standard output, or a new output that no one
// sees until it is published.
void make_output(Run& run) {
    RunState& state = run_state();
    const DumpOptions& options = run.options;
    if (options.form == OutputForm::records) {
        run.first_handle = standard_output();
        run.scratch_folder = temporary_folder();
        return;
    }
    FileFacts existing;
    SystemError ignored = 0;
    if (facts_of_name(options.output, existing, ignored) && existing.regular) {
        run.output_file = existing;
    }
    if (const std::string* dump = dump_at_output(run); dump != nullptr) {
        end_failed_run(quoted(options.output) + " is the dump " + quoted(*dump) + "; refusing to overwrite it");
    }
    // Made under `ending`, so that a signal finds its partial file, if it
    // has one; but a named pipe is opened without it, as its open waits for
    // a reader, and a signal must still end the run then.
    std::unique_lock ending(state.ending, std::defer_lock);
    if (!written_as_it_is(options.output)) {
        ending.lock();
    }
    run.output.name = options.output;
    std::string failure;
    if (!create_dump_output(run.output, failure)) {
        if (ending.owns_lock()) {
            ending.unlock();
        }
        end_failed_run(failure);
    }
    state.output = &run.output;
    run.first_handle = run.output.handle.get();
    run.scratch_folder = folder_of(options.output);
}

// The next part to work on, once it is within `parts_ahead` of the output;
// none when every part is taken.
std::optional<std::size_t> take_part(Run& run) {
    std::unique_lock lock(run.lock);
    run.changed.wait(lock, [&] {
        return run.next_part >= run.parts.size() || run.next_part < run.appended + run.parts_ahead || run.failures > 0;
    });
    if (run.next_part >= run.parts.size()) {
        return std::nullopt;
    }
    return run.next_part++;
}

// A worker: takes the next part, until none is left.
void work_on_parts(Run& run) {
    RunState& state = run_state();
    while (const std::optional<std::size_t> index = take_part(run)) {
        DumpPart& part = *run.parts[*index];
        if (!state.stopping) {
            PartTarget target{run.first_handle, run.options.form, run.output_file ? &*run.output_file : nullptr,
                              run.jobs};
            if (*index > 0 && !run.straight) {
                SystemError error = 0;
                part.scratch.reset(create_scratch_file(run.scratch_folder, error));
                target.handle = part.scratch.get();
                if (!part.scratch.is_open()) {
                    part.failure =
                        "cannot make a scratch file in " + quoted(run.scratch_folder) + ": " + system_error_text(error);
                }
            }
            if (part.failure.empty()) {
                filter_part(part, target, run.options.selection, state.stopping, *run.blocks);
            }
            if (part.scratch.is_open() && run.options.form == OutputForm::records && part.write_error != 0) {
                // The part wrote to its scratch file, not yet to the standard
                // output that its messages name: say which failed.
                part.failure = "cannot write a scratch file in " + quoted(run.scratch_folder) + ": " +
                               system_error_text(part.write_error);
            }
        } else {
            part.stopped = true;
        }
        std::lock_guard lock(run.lock);
        if (!part.failure.empty()) {
            state.stopping = true;
            ++run.failures;
        }
        run.done[*index] = true;
        run.changed.notify_all();
    }
}

// The message of the first part, in order, that failed (under `run.lock`).
std::string first_failure(const Run& run) {
    for (std::size_t index = 0; index < run.parts.size(); ++index) {
        if (run.done[index] && !run.parts[index]->failure.empty()) {
            return run.parts[index]->failure;
        }
    }
    return {};
}

ProgressFigures progress_of(const Run& run, Clock::time_point start) {
    ProgressFigures figures;
    for (const auto& part : run.parts) {
        figures.bytes_read += part->progress.position.load(std::memory_order_relaxed);
        figures.bytes_total += part->dump.size;
        figures.pages_written += part->progress.pages_written.load(std::memory_order_relaxed);
    }
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return figures;
}

// Appends the parts in order as they end, and redraws the progress line
// while the run goes on a terminal. A failed part ends the run.
void append_in_order(Run& run, Clock::time_point start) {
    RunState& state = run_state();
    const bool show_progress = !run.options.quiet && is_terminal(standard_error());
    const auto redraw = [&] {
        draw_progress(progress_line(progress_of(run, start)));
        state.progress_shown = true;
    };
    std::unique_lock lock(run.lock);
    const auto ready = [&] {
        return run.failures > 0 || (run.done[run.appended] && !run.parts[run.appended]->stopped);
    };
    while (run.appended < run.parts.size()) {
        if (!show_progress) {
            run.changed.wait(lock, ready);
        } else if (!run.changed.wait_for(lock, PROGRESS_INTERVAL, ready)) {
            redraw();
            continue;
        }
        if (run.failures > 0) {
            end_failed_run(first_failure(run));
        }
        while (run.appended < run.parts.size() && run.done[run.appended] && !run.parts[run.appended]->stopped) {
            DumpPart& part = *run.parts[run.appended];
            if (part.scratch.is_open()) {
                lock.unlock();
                SystemError error = 0;
                const bool added = append_file(run.first_handle, part.scratch.get(), error);
                part.scratch.reset();
                if (!added) {
                    end_failed_run("cannot write " + quoted(part.output_name) + ": " + system_error_text(error));
                }
                lock.lock();
            }
            ++run.appended;
            run.changed.notify_all();  // a part further on may be begun
        }
        if (show_progress && run.appended < run.parts.size()) {
            redraw();
        }
    }
}

// Whether a part gains from being read beside others: one unpacked by a
// decompressor that uses one processor (bzip2, gzip, pigz's unpacking) does;
// a plain one, or one whose decompressor uses every processor, is read as
// fast alone (the blocks' workers parse it), and beside others only makes
// the decompressors compete.
bool gains_from_company(const DumpPart& part) {
    return part.dump.decompressor != nullptr && !part.dump.decompressor->uses_every_processor;
}

// The parts worked on by the workers, and appended in order. The jobs are
// the threads that parse the exports' blocks, shared by all the parts; as
// many parts as jobs are read at once (one, when none gains from company),
// each on a thread of its own that reads and cuts.
void run_parts(Run& run, Clock::time_point start) {
    run.jobs = run.options.jobs != 0 ? run.options.jobs : usable_processors();
    const bool in_company = std::any_of(run.parts.begin(), run.parts.end(), [](const std::unique_ptr<DumpPart>& part) {
        return gains_from_company(*part);
    });
    const std::size_t jobs = in_company ? std::min<std::size_t>(run.jobs, run.parts.size()) : 1;
    run.parts_ahead = jobs * PARTS_AHEAD_PER_JOB;
    run.straight = jobs == 1 && run.options.form == OutputForm::filtered;
    const std::size_t parsers = std::max<unsigned>(run.jobs, 1);
    if (parsers > 2) {
        keep_freed_memory();
    }
    BlockWorkers blocks(parsers, block_size_of_run(parsers));
    run.blocks = &blocks;
    std::vector<std::jthread> workers;
    for (std::size_t job = 0; job < jobs; ++job) {
        workers.emplace_back(work_on_parts, std::ref(run));
    }
    append_in_order(run, start);
}

RunSummary summary_of(const Run& run, Clock::time_point start) {
    RunSummary summary;
    PartCounts counts;
    for (const auto& part : run.parts) {
        add_counts(counts, part->counts);
        summary.bytes_read += part->dump.size;
        summary.bytes_written += part->bytes_written;
    }
    summary.pages_read = counts.pages_read;
    summary.pages_written = counts.pages_written;
    summary.other_namespace = counts.other_namespace;
    summary.redirects = counts.redirects;
    summary.long_titles = counts.long_titles;
    summary.too_long = counts.too_long;
    summary.too_long_titles = counts.too_long_titles;
    summary.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return summary;
}

// Publishes the complete output: flushed, named, and moved onto its name
// unless a signal came first (which then ends the run instead).
void publish(Run& run) {
    RunState& state = run_state();
    std::string failure;
    if (!sync_dump_output(run.output, failure)) {
        end_failed_run(failure);
    }
    bool named = false;
    {
        std::lock_guard ending(state.ending);
        named = name_dump_output(run.output, failure);
        state.committed = named;
    }
    if (!named) {
        end_failed_run(failure);
    }
    if (!move_dump_output(run.output, failure)) {
        end_failed_run(failure);
    }
}

// The run itself, once the command line is understood.
int run_dumps(const DumpOptions& options) {
    const Clock::time_point start = Clock::now();
    RunState& state = run_state();
    if (options.form == OutputForm::filtered) {
        state.output_words = "; " + quoted(options.output) + " was not written";
    }
    std::thread(watch_signals).detach();
    Run run{options};
    check_dumps(run);
    make_output(run);
    run_parts(run, start);
    if (options.form == OutputForm::filtered) {
        publish(run);
    }
    clear_progress(state);
    if (!options.quiet) {
        say(summary_line(summary_of(run, start)));
    }
    // A signal that came while the complete output was moved onto its name
    // ends the run now, by that signal.
    if (const int signal_number = state.stop_signal; signal_number != 0) {
        end_by_signal(signal_number);
    }
    return 0;
}

}  // namespace

int run_dump_filter(int argc, char** argv) {
    // The stop signals go to the signal thread alone: blocked first of all,
    // before any other thread exists, so that every thread inherits the
    // block and a signal that comes early waits for the thread.
    block_stop_signals();
    report_failed_writes();
    const std::vector<std::string> arguments = program_arguments(argc, argv);
    const std::vector<std::string_view> words(arguments.begin(), arguments.end());
    const ParsedOptions parsed = parse_dump_options(words);
    switch (parsed.action) {
        case OptionsAction::help:
            return write_text(standard_output(), DUMP_USAGE) ? 0 : 1;
        case OptionsAction::version:
            return write_text(standard_output(), std::string(DUMP_PROGRAM_NAME) + " " + WIKI_FILTER_VERSION + "\n") ? 0
                                                                                                                    : 1;
        case OptionsAction::usage_error:
            say(parsed.failure + " (see " + std::string(DUMP_PROGRAM_NAME) + " --help)");
            return USAGE_STATUS;
        case OptionsAction::run:
            break;
    }
    return run_dumps(parsed.options);
}

}  // namespace wiki_filter
