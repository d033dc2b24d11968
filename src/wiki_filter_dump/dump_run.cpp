// File: dump_run.cpp
//
// The run of wiki_filter_dump; see dump_run.hpp.

#include "wiki_filter_dump/quoted.hpp"
#include "wiki_filter_dump/dump_run.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "wiki_filter_dump/dump_options.hpp"
#include "wiki_filter_dump/dump_output.hpp"
#include "wiki_filter_dump/dump_part.hpp"
#include "wiki_filter_dump/progress.hpp"

#ifndef WIKI_FILTER_VERSION
#define WIKI_FILTER_VERSION "unknown"
#endif

namespace wiki_filter {
namespace {

using Clock = std::chrono::steady_clock;

// How often the progress line is redrawn.
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(500);

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Clears the terminal's line from the cursor to its end.
constexpr std::string_view CLEAR_TO_END = "\x1b[K";

// What the threads of a run share. It lives as long as the process: the
// signal thread may wake after the run has ended.
struct RunState {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<bool> done;  // per part, under `lock`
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

bool write_text(int descriptor, std::string_view text) {
    SystemError ignored = 0;
    return write_all(descriptor, text.data(), text.size(), ignored);
}

// The stop signals this run takes: all of them but those ignored when it
// started (as by nohup), which stay ignored.
sigset_t stop_signal_set() {
    sigset_t set;
    ::sigemptyset(&set);
    for (int signal_number : STOP_SIGNALS) {
        struct sigaction current {};
        if (::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            ::sigaddset(&set, signal_number);
        }
    }
    return set;
}

[[noreturn]] void end_stopped_run(RunState& state, int signal_number);

// The signal thread: waits for the first stop signal, then ends the run
// itself, whatever the other threads are waiting for (a named pipe as the
// output, a full pipe, a disk flushing) -- unless the output is already
// being published, which then goes on.
void watch_signals(sigset_t set) {
    RunState& state = run_state();
    int signal_number = 0;
    while (::sigwait(&set, &signal_number) != 0) {
    }
    state.stop_signal = signal_number;
    state.stopping = true;
    std::unique_lock ending(state.ending);
    if (state.committed) {
        return;  // the main thread ends the run by this signal once the output is in place
    }
    end_stopped_run(state, signal_number);
}

unsigned processors() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// Ends the run on a signal: by the same signal, now with its usual action.
[[noreturn]] void end_by_signal(int signal_number) {
    // QUIT's usual action writes a core file: none is left behind.
    const struct rlimit no_core { 0, 0 };
    ::setrlimit(RLIMIT_CORE, &no_core);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    ::sigaction(signal_number, &standard, nullptr);
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, signal_number);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal_number);
    std::_Exit(128 + signal_number);
}

struct Run {
    explicit Run(const DumpOptions& given) : options(given) {}

    const DumpOptions& options;
    std::vector<std::unique_ptr<DumpPart>> parts;
    DumpOutput output;
    int first_handle = -1;  // where the first part writes, and the others are appended
    std::string scratch_folder;
    std::atomic<std::size_t> next_part{0};
};

// A worker: takes the next part not yet taken, until none is left.
void work_on_parts(Run& run) {
    RunState& state = run_state();
    for (;;) {
        const std::size_t index = run.next_part++;
        if (index >= run.parts.size()) {
            return;
        }
        DumpPart& part = *run.parts[index];
        if (!state.stopping) {
            if (index > 0) {
                SystemError error = 0;
                part.output.handle = create_scratch_file(run.scratch_folder, error);
                if (part.output.handle == INVALID_FILE_HANDLE) {
                    part.failure =
                        "cannot make a scratch file in " + quoted(run.scratch_folder) + ": " + system_error_text(error);
                }
            }
            if (part.failure.empty()) {
                filter_part(part, run.options.selection, state.stopping);
            }
        } else {
            part.stopped = true;
        }
        if (!part.failure.empty()) {
            state.stopping = true;
        }
        std::lock_guard lock(state.lock);
        state.done[index] = true;
        state.changed.notify_all();
    }
}

ProgressFigures progress_of(const Run& run, Clock::time_point start) {
    ProgressFigures figures;
    for (const auto& part : run.parts) {
        figures.bytes_read += part->progress.position.load(std::memory_order_relaxed);
        figures.bytes_total += part->source.size;
        figures.pages_written += part->progress.pages_written.load(std::memory_order_relaxed);
    }
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return figures;
}

RunSummary summary_of(const Run& run, Clock::time_point start) {
    RunSummary summary;
    for (const auto& part : run.parts) {
        const PartCounts& counts = part->counts;
        summary.pages_read += counts.pages_read;
        summary.pages_written += counts.pages_written;
        summary.other_namespace += counts.other_namespace;
        summary.redirects += counts.redirects;
        summary.long_titles += counts.long_titles;
        summary.too_long += counts.too_long;
        for (const std::string& title : counts.too_long_titles) {
            if (summary.too_long_titles.size() < MAX_NAMED_PAGES) {
                summary.too_long_titles.push_back(title);
            }
        }
        summary.bytes_read += part->source.size;
        summary.bytes_written += part->output.bytes_written;
    }
    summary.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return summary;
}

// Draws `text` over the terminal's line, and clears the rest of it.
void draw_progress(std::string_view text) {
    std::string line(1, '\r');
    line += text;
    line += CLEAR_TO_END;
    (void)write_text(STDERR_FILENO, line);
}

// Clears the progress line, if one was drawn.
void clear_progress(const RunState& state) {
    if (state.progress_shown) {
        draw_progress({});
    }
}

// Ends a run stopped by a signal, with `ending` held: every decompressor
// killed, the partial output removed, one line said, and the process ended
// by the signal. Nothing is closed: the workers may still write, and the
// process ends at once.
[[noreturn]] void end_stopped_run(RunState& state, int signal_number) {
    stop_all_decompressors();
    if (DumpOutput* output = state.output; output != nullptr) {
        remove_partial_output(*output);
    }
    clear_progress(state);
    const char* name = sigabbrev_np(signal_number);
    say("stopped by SIG" + std::string(name != nullptr ? name : "?") + state.output_words);
    end_by_signal(signal_number);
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
    stop_all_decompressors();
    if (DumpOutput* output = state.output; output != nullptr) {
        remove_partial_output(*output);
    }
    clear_progress(state);
    say(failure);
    std::_Exit(1);
}

// The name of the dump that the output names too (by a link, or the same
// name), which the run must not replace; nullptr when there is none.
const std::string* dump_at_output(const Run& run) {
    struct stat output_status {};
    if (::stat(run.options.output.c_str(), &output_status) != 0) {
        return nullptr;
    }
    for (const auto& part : run.parts) {
        struct stat dump_status {};
        if (::fstat(part->source.file, &dump_status) == 0 && dump_status.st_dev == output_status.st_dev &&
            dump_status.st_ino == output_status.st_ino) {
            return &part->source.name;
        }
    }
    return nullptr;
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

}  // namespace

int run_dump_filter(int argc, char** argv) {
    // The stop signals go to the signal thread alone: blocked first of all,
    // before any other thread exists, so that every thread inherits the
    // block and a signal that comes early waits for the thread.
    const sigset_t signals = stop_signal_set();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    report_failed_writes();
    std::vector<std::string_view> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    const ParsedOptions parsed = parse_dump_options(words);
    switch (parsed.action) {
        case OptionsAction::help:
            return write_text(STDOUT_FILENO, DUMP_USAGE) ? 0 : 1;
        case OptionsAction::version:
            return write_text(STDOUT_FILENO, std::string(DUMP_PROGRAM_NAME) + " " + WIKI_FILTER_VERSION + "\n") ? 0 : 1;
        case OptionsAction::usage_error:
            say(parsed.failure + " (see " + std::string(DUMP_PROGRAM_NAME) + " --help)");
            return USAGE_STATUS;
        case OptionsAction::run:
            break;
    }
    const DumpOptions& options = parsed.options;
    const Clock::time_point start = Clock::now();
    RunState& state = run_state();
    if (options.form == OutputForm::filtered) {
        state.output_words = "; " + quoted(options.output) + " was not written";
    }
    std::thread(watch_signals, signals).detach();

    Run run{options};
    std::string failure;
    for (const std::string& name : options.dumps) {
        auto part = std::make_unique<DumpPart>();
        part->source.name = name;
        part->output.form = options.form;
        part->output_name = options.form == OutputForm::records ? "standard output" : options.output;
        const bool opened = open_dump(part->source, failure);
        run.parts.push_back(std::move(part));
        if (!opened) {
            end_failed_run(failure);
        }
    }
    if (options.form == OutputForm::records) {
        run.first_handle = STDOUT_FILENO;
        const char* temporary = std::getenv("TMPDIR");
        run.scratch_folder = temporary != nullptr && *temporary != '\0' ? temporary : "/tmp";
    } else {
        if (const std::string* dump = dump_at_output(run); dump != nullptr) {
            end_failed_run(quoted(options.output) + " is the dump " + quoted(*dump) + "; refusing to overwrite it");
        }
        // Made under `ending`, so that a signal finds its partial file, if
        // it has one; but a named pipe is opened without it, as its open
        // waits for a reader, and a signal must still end the run then.
        std::unique_lock ending(state.ending, std::defer_lock);
        if (!written_as_it_is(options.output)) {
            ending.lock();
        }
        run.output.name = options.output;
        if (create_dump_output(run.output, failure)) {
            state.output = &run.output;
        }
        run.first_handle = run.output.handle.get();
        run.scratch_folder = folder_of(options.output);
    }
    if (run.first_handle < 0) {
        end_failed_run(failure);
    }
    run.parts.front()->output.handle = run.first_handle;
    state.done.assign(run.parts.size(), false);

    const unsigned jobs = std::min<std::size_t>(options.jobs != 0 ? options.jobs : processors(), run.parts.size());
    std::vector<std::thread> workers;
    for (unsigned job = 0; job < jobs; ++job) {
        workers.emplace_back(work_on_parts, std::ref(run));
    }

    // Appends the parts in order as they end, and redraws the progress line.
    // A failed part ends the run; a part that stopped for it is not appended.
    const bool show_progress = !options.quiet && ::isatty(STDERR_FILENO) == 1;
    std::size_t appended = 0;
    std::unique_lock lock(state.lock);
    while (appended < run.parts.size()) {
        state.changed.wait_for(lock, PROGRESS_INTERVAL);
        for (std::size_t index = 0; index < run.parts.size(); ++index) {
            if (state.done[index] && !run.parts[index]->failure.empty()) {
                end_failed_run(run.parts[index]->failure);
            }
        }
        while (appended < run.parts.size() && state.done[appended] && !run.parts[appended]->stopped) {
            DumpPart& part = *run.parts[appended];
            if (appended > 0) {
                lock.unlock();
                SystemError error = 0;
                const bool added = append_file(run.first_handle, part.output.handle, error);
                ::close(part.output.handle);
                part.output.handle = INVALID_FILE_HANDLE;
                if (!added) {
                    end_failed_run("cannot write " + quoted(part.output_name) + ": " + system_error_text(error));
                }
                lock.lock();
            }
            ++appended;
        }
        if (show_progress && appended < run.parts.size()) {
            draw_progress(progress_line(progress_of(run, start)));
            state.progress_shown = true;
        }
    }
    lock.unlock();
    for (std::thread& worker : workers) {
        worker.join();
    }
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

}  // namespace wiki_filter
