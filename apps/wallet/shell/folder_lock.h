// One program per data folder: the lock file "tallwick.lock" in it, held
// with flock for the rest of the process (the system lets it go however the
// process ends), taken before anything in the folder is written, so that a
// second start writes nothing beside the running one.
//
// Thread contract: start-up's main thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace tallwick::shell {

inline constexpr char kLockFile[] = "tallwick.lock";

enum class FolderLock : uint8_t { Taken, Busy };

// Takes the lock of `folder` (which exists); Busy when another process holds
// it. The error is a sentence when the lock file can't be opened (a link or
// anything but a regular file there is refused, never followed or waited on).
Result<FolderLock, std::string> lock_data_folder(const std::filesystem::path& folder);

// The sentence a second start shows and writes on standard error.
std::string already_running_text(const std::filesystem::path& folder);
inline constexpr char kAlreadyRunningTitle[] = "Tallwick is already running";

}  // namespace tallwick::shell
