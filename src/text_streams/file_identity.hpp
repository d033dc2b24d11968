// File: file_identity.hpp
//
// Whether two open files are one, where the system names a file by two kinds
// of id that cannot be compared with each other. Windows gives a 128-bit file
// id on file systems that have one (ReFS reuses 64-bit indexes, so only the
// long id is unique there) and a 64-bit file index everywhere; each comes
// with the volume's serial number. platform_win32.cpp uses this with the
// Win32 calls; it holds no system call itself, so the tests check it on every
// build with files made up for them.
//
// Example, with a first file that has a long id and a second that has none:
//   compare_file_identities(first, second, long_id_of, short_id_of, same, error)
// compares the two short ids, and nothing of the first's long id.

#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "text_streams/platform.hpp"

namespace wiki_filter {

// A file's identity: the volume and the id on it (a 64-bit index takes the
// first eight bytes, the rest are zero).
struct FileIdentity {
    std::uint64_t volume = 0;
    std::array<unsigned char, 16> id{};

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// compare_file_identities()
//
// Finds out whether `first` and `second` are one file and stores the answer
// in `same`. Both are taken by the long id when both have one, and otherwise
// both by the short id, since a long and a short id of the same file differ.
// `long_id(handle)` returns std::optional<FileIdentity>, empty where the file
// system has no long ids; `short_id(handle, error)` the same, empty with the
// system's error when even that fails. Returns false when the identity of
// either file cannot be learned: nothing is known then.
template <class Handle, class LongId, class ShortId>
[[nodiscard]] bool compare_file_identities(Handle first, Handle second, LongId long_id, ShortId short_id, bool& same,
                                           SystemError& error) {
    std::optional<FileIdentity> first_identity = long_id(first);
    std::optional<FileIdentity> second_identity = long_id(second);
    if (!first_identity || !second_identity) {
        first_identity = short_id(first, error);
        if (!first_identity) {
            return false;
        }
        second_identity = short_id(second, error);
        if (!second_identity) {
            return false;
        }
    }
    same = *first_identity == *second_identity;
    return true;
}

}  // namespace wiki_filter
