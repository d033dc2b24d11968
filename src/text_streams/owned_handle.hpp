// File: owned_handle.hpp
//
// OwnedHandle: a file handle with one owner, which closes it when it goes
// (a file descriptor on POSIX, a HANDLE on Windows), so that no way out of a
// function can leak one. Move-only; a moved-from handle owns nothing.
//
// Example:
//   {
//       OwnedHandle file(handle);
//       ...           // every return closes the file
//   }
//
// A failed close is not reported here: a handle whose close must be checked
// (an output, where it can be the first sign of a lost write) is given up
// with release() and closed by close_file().

#pragma once

#include <utility>

#include "text_streams/platform.hpp"

namespace wiki_filter {

class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(FileHandle handle) : handle_(handle) {}
    ~OwnedHandle() { reset(); }
    OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;

    [[nodiscard]] FileHandle get() const { return handle_; }
    [[nodiscard]] bool is_open() const { return handle_ != INVALID_FILE_HANDLE; }

    // Gives the handle up without closing it.
    [[nodiscard]] FileHandle release() { return std::exchange(handle_, INVALID_FILE_HANDLE); }

    // Closes the handle held, if any, and holds `handle` instead.
    void reset(FileHandle handle = INVALID_FILE_HANDLE) {
        if (handle_ != INVALID_FILE_HANDLE) {
            SystemError ignored = 0;
            (void)close_file(handle_, ignored);
        }
        handle_ = handle;
    }

private:
    FileHandle handle_ = INVALID_FILE_HANDLE;
};

}  // namespace wiki_filter
