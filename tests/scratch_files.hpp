// File: scratch_files.hpp
//
// A scratch directory per test, removed afterwards, and whole-file helpers.

#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

namespace wiki_filter {

// Gives a test a directory of its own under the system's temporary directory, which lives exactly
// as long as the ScratchDir object. Paths made from it go to the file helpers, which move bytes
// unchanged in binary mode, so CR, NUL and 0x1A survive a round trip.
class ScratchDir {
public:
    ScratchDir() {
        std::random_device seed;
        std::filesystem::path base = std::filesystem::temp_directory_path();
        for (;;) {
            path_ = base / ("wiki_filter_test_" + std::to_string(seed()));
            // False means the name is already taken, so another number is drawn; other failures
            // throw.
            if (std::filesystem::create_directory(path_)) {
                break;
            }
        }
    }
    ~ScratchDir() {
        std::error_code ignored;
        // A test may have taken away its own rights to the directory, which would stop
        // remove_all() from emptying it. The error_code overloads keep the destructor from
        // throwing on file system errors.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty string, just as an empty file does.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The bytes as C-style escapes, for failure messages and regression rows.
inline std::string escaped(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // Unsigned, so that byte >> 4 stays within 0 to 15: 0xE9 gives \xe9.
    for (unsigned char byte : bytes) {
        if (byte >= 0x20 && byte < 0x7f && byte != '\\' && byte != '"') {
            text += static_cast<char>(byte);
        } else {
            text += "\\x";
            text += digits[byte >> 4];
            text += digits[byte & 15];
        }
    }
    return text;
}

}  // namespace wiki_filter
