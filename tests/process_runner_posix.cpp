// File: process_runner_posix.cpp
//
// process_runner.hpp on POSIX systems: posix_spawn, output captured in files
// of a private scratch directory, waitpid for the status.

#include "process_runner.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "scratch_files.hpp"

namespace fs = std::filesystem;

namespace wiki_filter {

struct ProcessState {
    pid_t pid = -1;
    ScratchDir capture;   // holds the files "stdout" and "stderr"
    std::string failure;  // why the program could not be started
};

namespace {

// The exit status of a wait status.
int exit_status(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reaps the child and returns its exit status.
int wait_for_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return exit_status(status);
}

// Reaps the child if it ends within `limit`; false if it is still running.
bool wait_for_child_until(pid_t pid, std::chrono::milliseconds limit, int& status_out) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t reaped = ::waitpid(pid, &status, WNOHANG);
        if (reaped == pid) {
            status_out = exit_status(status);
            return true;
        }
        if (reaped < 0 && errno != EINTR) {
            status_out = -1;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

void ProcessStateDeleter::operator()(ProcessState* state) const {
    if (state->pid > 0) {
        ::kill(state->pid, SIGKILL);
        (void)wait_for_child(state->pid);
    }
    delete state;
}

StartedProcess start_process(const std::vector<std::string>& command, const fs::path& directory) {
    StartedProcess process(new ProcessState);
    if (command.empty()) {
        process->failure = "no program given";
        return process;
    }
    std::vector<std::string> words = command;
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const std::string out_path = (process->capture / "stdout").string();
    const std::string err_path = (process->capture / "stderr").string();
    const std::string working_directory = directory.string();

    // posix_spawn rather than fork and exec: under qemu-user a forked child
    // of a dynamically linked 32-bit x86 program crashes at once, and the
    // cross-built suites run there. The files are opened (absolute paths)
    // before the child changes to its directory.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());
    pid_t child = -1;
    int failure = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failure != 0) {
        process->failure = "cannot start " + command[0] + ": " + std::strerror(failure);
        return process;
    }
    process->pid = child;
    return process;
}

std::intptr_t process_id(const StartedProcess& process) {
    return process->pid;
}

ProcessResult finish_process(StartedProcess process, std::chrono::milliseconds limit) {
    ProcessResult result;
    if (process->pid < 0) {
        result.err = process->failure;
        return result;
    }
    std::string note;
    if (!wait_for_child_until(process->pid, limit, result.status)) {
        ::kill(process->pid, SIGKILL);
        (void)wait_for_child(process->pid);
        result.status = -1;
        note = "(killed: still running after " + std::to_string(limit.count()) + " ms)";
    }
    process->pid = -1;
    result.out = read_file(process->capture / "stdout");
    result.err = read_file(process->capture / "stderr") + note;
    return result;
}

ProcessResult run_process(const std::vector<std::string>& command, const fs::path& directory) {
    return finish_process(start_process(command, directory));
}

std::string why_no_named_pipes() {
    return {};
}

PipeFeed::PipeFeed(fs::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0644) != 0) {
        failure_ = "mkfifo " + path_.string() + ": " + std::strerror(errno);
        return;
    }
    made_ = true;
    // Reading and writing: an open for writing alone would wait for a reader.
    int descriptor = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (descriptor < 0) {
        failure_ = "open " + path_.string() + ": " + std::strerror(errno);
        return;
    }
    handle_ = descriptor;
}

PipeFeed::~PipeFeed() {
    close();
    if (made_) {
        ::unlink(path_.c_str());
    }
}

bool PipeFeed::write(std::string_view bytes) {
    while (!bytes.empty()) {
        if (handle_ < 0) {
            return false;
        }
        ssize_t written = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

void PipeFeed::close() {
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
        handle_ = -1;
    }
}

std::string make_symbolic_link(const fs::path& target, const fs::path& link) {
    if (::symlink(target.c_str(), link.c_str()) != 0) {
        return std::string("symlink: ") + std::strerror(errno);
    }
    return {};
}

}  // namespace wiki_filter
