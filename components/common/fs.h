// File writes that never leave a half-written file under the final name.
#pragma once

#include <filesystem>
#include <system_error>

#include "base/bytes.h"

namespace tallwick::common::fs {

// Writes `data` to `tmp` (created or truncated), fsyncs it, renames it over
// `target` and fsyncs the folder. Returns the first I/O error.
std::error_code write_replace(const std::filesystem::path& target, const std::filesystem::path& tmp,
                              ByteView data);

// As above with the temporary name "<target>.tmp".
inline std::error_code write_replace(const std::filesystem::path& target, ByteView data) {
  auto tmp = target;
  tmp += ".tmp";
  return write_replace(target, tmp, data);
}

}  // namespace tallwick::common::fs
