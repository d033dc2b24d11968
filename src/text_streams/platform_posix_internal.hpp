// File: platform_posix_internal.hpp
//
// Implementation details of the POSIX platform layer (platform_posix.cpp),
// for it and its tests: the decisions it makes on a system call's error,
// which the tests check for errors they cannot provoke. None of this is part
// of the platform layer's contract (platform.hpp).

#pragma once

#include "text_streams/platform.hpp"

namespace wiki_filter {

// hold_after_lock_failure()
//
// What hold_output_file() makes of a flock() that failed with `lock_error`:
// another holder means `in_use`; a file system without locks (ENOLCK,
// EOPNOTSUPP, EINVAL) means `unprotected`, as the run goes ahead without a
// lock rather than not at all; anything else is `failed`.
//   EXPECT_EQ(hold_after_lock_failure(ENOLCK), OutputHold::unprotected);
[[nodiscard]] OutputHold hold_after_lock_failure(SystemError lock_error);

}  // namespace wiki_filter
