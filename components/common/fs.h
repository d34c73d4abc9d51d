// File writes that never leave a half-written file under the final name,
// never follow a planted link, and never delete what they replace by mistake.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace tallwick::common::fs {

struct FsError {
  enum class Kind : uint8_t {
    Io,          // a system call failed; `err` holds errno
    Exists,      // create-new found the target already there
    NotFound,    // the file to read or move does not exist
    NotRegular,  // read_all found a FIFO, device, socket or folder
    TooLarge,    // read_all found more than its limit
  };
  Kind kind = Kind::Io;
  std::string op;    // the step that failed: "create", "write", "rename", ...
  std::string path;  // the file or folder it was done to
  int err = 0;
  uint64_t limit = 0;  // TooLarge: the reader's limit

  static FsError io(std::string op, const std::filesystem::path& p, int err);
  std::string text() const;  // "write /x/y: No space left on device"
};

template <class T>
using FsResult = Result<T, FsError>;

// Writes `data` under a fresh temporary name beside `target` (created new,
// never through a link, with `mode`), fsyncs it, renames it over `target`
// and fsyncs the folder. On any failure the temporary is gone and `target`
// is as it was (unless only the folder sync failed). Temporaries of `target`
// left over a minute ago by a killed writer are removed first.
FsResult<void> write_replace(const std::filesystem::path& target, ByteView data, mode_t mode = 0600);

// As write_replace, but never replaces: Exists when `target` is already there
// (a dangling link at the name counts as there).
FsResult<void> create_new(const std::filesystem::path& target, ByteView data, mode_t mode = 0600);

// The whole file, of at most `limit` bytes; a link at `p` is refused, never
// followed. Only a regular file is read: a FIFO planted at `p` must not block
// the reader, and a file over the limit is refused before any of it is read.
FsResult<Bytes> read_all(const std::filesystem::path& p, std::size_t limit);

// Moves a damaged file aside as "<p>.<tag>-<unix_secs>" (".1", ".2", ... after
// that if the name is taken) and syncs the folder. Never deletes; returns the
// new name.
FsResult<std::filesystem::path> set_aside(const std::filesystem::path& p, std::string_view tag,
                                          uint64_t unix_secs);

// A log opened for appending (or emptied, with `truncate`): never through a
// link and never waiting on a pipe; only a regular file, created with
// `mode` when missing. The descriptor, or -1 with errno set (ELOOP for a
// link, EINVAL for anything but a regular file). Async-signal-safe.
int open_log(const char* p, mode_t mode, bool truncate = false);

// Whether a log's name holds a link or anything but a regular file (which
// the log must not write through); an absent file is fine.
bool damaged_log(const std::filesystem::path& p);

// Creates the folder and any missing parents with mode 0700; an existing
// folder is left as it is.
FsResult<void> create_private_dir(const std::filesystem::path& p);

// fsync of a folder, so that a rename in it survives a power cut.
FsResult<void> sync_dir(const std::filesystem::path& dir);

}  // namespace tallwick::common::fs
