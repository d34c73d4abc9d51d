/*
 * Replaces, creates, reads and moves files so that a crash or a planted name does little harm.
 * Both writers send their data through write_temporary, which fills and syncs a file in the
 * target's own folder; they differ only in the final rename, where create_new uses
 * rename_noreplace, as set_aside does. Reading and log opening check the type on the open
 * descriptor, so the check is of the file in hand and not of whatever the name points to later.
 * Failed system calls become an FsError through last(), which reads errno.
 */
#include "components/common/fs.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tallwick::common::fs {

namespace {

namespace stdfs = std::filesystem;

// Call this before any cleanup: close and unlink may overwrite errno, which is why callers store
// the error first.
FsError last(std::string op, const stdfs::path& p) { return FsError::io(std::move(op), p, errno); }

// A bare name such as "wallet.json" has an empty parent, which cannot be opened as a folder, so
// "." stands in for it.
stdfs::path folder_of(const stdfs::path& p) {
  auto dir = p.parent_path();
  return dir.empty() ? stdfs::path(".") : dir;
}

FsResult<void> write_all(int fd, ByteView data, const stdfs::path& p) {
  std::size_t done = 0;
  while (done < data.size()) {
    // write may take only part of the data, so each pass goes on from where the last one stopped;
    // an interrupted call is simply repeated.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last("write", p));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

constexpr std::string_view kTmpTag = ".tmp-";
constexpr std::size_t kTmpSuffix = 16;  // hex of the 8 random bytes
constexpr time_t kStaleSecs = 60;       // no writer keeps its temporary open this long

// A name no other writer uses: the target's name with a random suffix,
// created with O_EXCL so that nothing planted there is ever written through.
FsResult<std::pair<int, stdfs::path>> open_temporary(const stdfs::path& target, mode_t mode) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint8_t salt[8];
    // A short result counts as failure too, so a name is never built from a partly filled salt.
    if (getrandom(salt, sizeof salt, 0) != sizeof salt) return fail(last("create", target));
    stdfs::path tmp = target;
    tmp += std::string(kTmpTag) + hex::encode(salt);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      // The mode must not depend on the process umask for secrets.
      if (::fchmod(fd, mode) != 0) {
        FsError e = last("create", tmp);
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(e);
      }
      return std::pair{fd, tmp};
    }
    // Only a name collision is worth another salt; other errors, such as a missing folder, would
    // come back on every attempt.
    if (errno != EEXIST) return fail(last("create", tmp));
  }
  return fail(FsError::io("create", target, EEXIST));
}

// Temporaries of `target` left by a writer killed mid-write. One still being
// written is younger than kStaleSecs and is left alone.
void remove_stale_temporaries(const stdfs::path& target) {
  const std::string prefix = target.filename().string() + std::string(kTmpTag);
  // Sweeping is best effort: an unreadable folder just ends the loop through ec, and the write
  // goes on.
  std::error_code ec;
  stdfs::directory_iterator it(folder_of(target), ec), end;
  const time_t now = ::time(nullptr);
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The exact length keeps other files out: for "wallet.json" only names of 11 + 5 + 16 = 32
    // characters pass.
    if (name.size() != prefix.size() + kTmpSuffix || !name.starts_with(prefix)) continue;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A modification time in the future gives a negative age, so such a file stays.
    if (now - st.st_mtime >= kStaleSecs) ::unlink(it->path().c_str());
  }
}

// Writes the temporary completely and durably; removes it on failure.
FsResult<stdfs::path> write_temporary(const stdfs::path& target, ByteView data, mode_t mode) {
  remove_stale_temporaries(target);
  auto [fd, tmp] = TW_TRY(open_temporary(target, mode));
  auto r = write_all(fd, data, tmp);
  // The data must be on disk before the rename; otherwise a power cut could leave the final name
  // on an empty or partial file.
  if (r && ::fsync(fd) != 0) r = fail(last("sync", tmp));
  // The descriptor is closed even after a failed write, but an earlier error is kept over one from
  // close.
  if (::close(fd) != 0 && r) r = fail(last("close", tmp));
  if (!r) {
    ::unlink(tmp.c_str());
    return fail(std::move(r).error());
  }
  return tmp;
}

// rename that refuses to replace; a hard link where the file system lacks
// RENAME_NOREPLACE.
int rename_noreplace(const stdfs::path& from, const stdfs::path& to) {
  // On failure errno is left for the caller, who tells a taken name from other errors by EEXIST.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // link also fails with EEXIST when the name is taken, so the fallback keeps the same promise;
  // for a moment both names exist.
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

FsError FsError::io(std::string op, const stdfs::path& p, int err) {
  FsError e;
  // The kind follows from errno alone, whatever the step: a write into a missing folder is
  // NotFound as well.
  e.kind = err == EEXIST ? Kind::Exists : err == ENOENT ? Kind::NotFound : Kind::Io;
  e.op = std::move(op);
  e.path = p.string();
  e.err = err;
  return e;
}

std::string FsError::text() const {
  if (kind == Kind::NotRegular) return fmt::format("{} {}: not a regular file", op, path);
  if (kind == Kind::TooLarge) return fmt::format("{} {}: larger than {} bytes", op, path, limit);
  char buf[128];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* why = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} {}: {}", op, path, why);
}

FsResult<void> write_replace(const stdfs::path& target, ByteView data, mode_t mode) {
  stdfs::path tmp = TW_TRY(write_temporary(target, data, mode));
  // Both names are in one folder, hence on one file system, so rename swaps the file in a single
  // step.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    FsError e = last("rename", target);
    ::unlink(tmp.c_str());
    return fail(e);
  }
  return sync_dir(folder_of(target));
}

FsResult<void> create_new(const stdfs::path& target, ByteView data, mode_t mode) {
  stdfs::path tmp = TW_TRY(write_temporary(target, data, mode));
  // The complete file is already on disk here, so the name appears with its full content or not at
  // all.
  if (rename_noreplace(tmp, target) != 0) {
    FsError e = last("create", target);
    ::unlink(tmp.c_str());
    return fail(e);
  }
  return sync_dir(folder_of(target));
}

FsResult<Bytes> read_all(const stdfs::path& p, std::size_t limit) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(last("open", p));
  auto refuse = [&](FsError::Kind kind) {
    ::close(fd);
    FsError e;
    e.kind = kind;
    e.op = "read";
    e.path = p.string();
    e.limit = limit;
    return fail(std::move(e));
  };
  struct stat st;
  // Checked after opening, since the name could come to mean another file between a check and an
  // open.
  if (::fstat(fd, &st) != 0) {
    FsError e = last("read", p);
    ::close(fd);
    return fail(e);
  }
  if (!S_ISREG(st.st_mode)) return refuse(FsError::Kind::NotRegular);
  if (static_cast<uint64_t>(st.st_size) > limit) return refuse(FsError::Kind::TooLarge);
  // Read in place: a buffer grown by copying would leave pieces of a secret
  // file behind in freed memory. One byte more than the size tells whether
  // the file grew since.
  Bytes out(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), limit) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() > limit) return refuse(FsError::Kind::TooLarge);
      // Growth doubles but stops at limit + 1: a file first seen with 100 bytes goes from 101 to
      // 202. The old buffer is wiped before it is released.
      Bytes bigger(std::min(limit + 1, out.size() * 2));
      std::copy(out.begin(), out.end(), bigger.begin());
      explicit_bzero(out.data(), out.size());
      out.swap(bigger);
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      FsError e = last("read", p);
      ::close(fd);
      return fail(e);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

FsResult<stdfs::path> set_aside(const stdfs::path& p, std::string_view tag, uint64_t unix_secs) {
  stdfs::path base = p;
  base += fmt::format(".{}-{}", tag, unix_secs);
  for (unsigned n = 0; n < 1000; ++n) {
    stdfs::path to = base;
    if (n > 0) to += fmt::format(".{}", n);
    if (rename_noreplace(p, to) == 0) {
      // An error from here means the file has already moved and only the folder sync failed.
      TW_TRY(sync_dir(folder_of(p)));
      return to;
    }
    // A taken name leads to the next number, up to ".999"; other errors end the search at once.
    if (errno != EEXIST) return fail(last("rename", p));
  }
  return fail(FsError::io("rename", p, EEXIST));
}

int open_log(const char* p, mode_t mode, bool truncate) {
  const int flags =
      O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (truncate ? O_TRUNC : O_APPEND);
  const int fd = ::open(p, flags, mode);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // Set after close, which could change errno.
    errno = EINVAL;
    return -1;
  }
  return fd;
}

bool damaged_log(const stdfs::path& p) {
  struct stat st;
  // Failure of lstat itself, not just absence, also counts as not damaged.
  if (::lstat(p.c_str(), &st) != 0) return false;
  return !S_ISREG(st.st_mode);
}

FsResult<void> create_private_dir(const stdfs::path& p) {
  if (p.empty()) return {};
  struct stat st;
  if (::lstat(p.c_str(), &st) == 0) {
    // lstat does not follow links, so a link to a folder is refused with ENOTDIR.
    if (S_ISDIR(st.st_mode)) return {};
    return fail(FsError::io("create folder", p, ENOTDIR));
  }
  // Parents come first, so each mkdir finds its folder; the recursion stops at "/", which is its
  // own parent, or at a relative path's first part.
  if (p.has_parent_path() && p.parent_path() != p) TW_TRY(create_private_dir(p.parent_path()));
  if (::mkdir(p.c_str(), 0700) != 0) {
    // Another process may have made the folder since the lstat above.
    if (errno == EEXIST) return {};
    return fail(last("create folder", p));
  }
  return sync_dir(folder_of(p));
}

FsResult<void> sync_dir(const stdfs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(last("open folder", dir));
  int rc = ::fsync(fd);
  // The error is taken before close can overwrite errno.
  FsError e = rc != 0 ? last("sync folder", dir) : FsError{};
  ::close(fd);
  if (rc != 0) return fail(e);
  return {};
}

}  // namespace tallwick::common::fs
