/*
 * Takes an exclusive flock on the data folder's lock file without waiting, and words the message
 * for a start that finds it held.
 */
#include "apps/wallet/shell/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tallwick::shell {

Result<FolderLock, std::string> lock_data_folder(const std::filesystem::path& folder) {
  const std::filesystem::path p = folder / kLockFile;
  // Close-on-exec: the programs the window starts must not hold it; kept
  // open (never closed) for the rest of the process.
  const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  struct stat st {};
  // A link already fails in open through O_NOFOLLOW; a pipe opens at once through O_NONBLOCK and
  // is turned away by S_ISREG, reported as EINVAL.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = fd < 0 ? errno : EINVAL;
    if (fd >= 0) ::close(fd);
    return fail("the lock file " + p.string() + " can't be used (" + std::strerror(err) +
                "); move it aside and start Tallwick again");
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Copied before close, which may overwrite errno: the Busy test and the message both need
    // flock's own error.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return FolderLock::Busy;
    return fail("the lock file " + p.string() + " can't be locked (" + std::strerror(err) + ")");
  }
  // Returning without a close keeps the lock, since flock ties it to this open file.
  return FolderLock::Taken;
}

std::string already_running_text(const std::filesystem::path& folder) {
  return "Tallwick is already running with the data folder " + folder.string() +
         ". Switch to its window (it may be hidden in the tray). To run a second copy, give it a data "
         "folder of its own with TALLWICK_DATA_DIR.";
}

}  // namespace tallwick::shell
