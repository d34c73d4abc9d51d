#include "components/node/peers/node_key.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <string_view>

#include "platform/noise/crypto.h"

namespace tallwick::node {

namespace fs = std::filesystem;
namespace noise = platform::noise;

namespace {

constexpr int kAttempts = 4;
constexpr std::size_t kKeyLen = 32;
constexpr int64_t kStaleSecs = 60;
constexpr std::string_view kKeyName = "node_key";
constexpr std::string_view kTempInfix = ".new-";

std::atomic<uint64_t> probe_counter{0};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // close(2)'s own result, for the one place that must see it.
  int reset() {
    int r = 0;
    if (fd_ >= 0) r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

NodeKeyError with_path(NodeKeyError::Kind kind, const fs::path& key_path) {
  NodeKeyError e;
  e.kind = kind;
  e.path = key_path.string();
  return e;
}

auto os_error() { return fail(NodeKeyError::from_errno(errno)); }

fs::path folder_of(const fs::path& key_path) {
  fs::path dir = key_path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// Temporaries left by a creation that was killed: their names hold the
// first half of a public key, so no later creation takes them over.
void remove_stale_temporaries(const fs::path& folder) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return;
  const std::string prefix = std::string(kKeyName) + std::string(kTempInfix);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(prefix)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const int64_t age_ns =
        (now.tv_sec - st.st_mtim.tv_sec) * 1'000'000'000 + (now.tv_nsec - st.st_mtim.tv_nsec);
    // A time in the future is an age that cannot be told.
    if (age_ns < 0) continue;
    if (age_ns / 1'000'000'000 > kStaleSecs) ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

// Up to `buf.size()` bytes, stopping early only at the end of the file.
Result<std::size_t, NodeKeyError> read_up_to(int fd, std::span<uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error();
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Result<void, NodeKeyError> write_all(int fd, ByteView data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error();
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void, NodeKeyError> sync_folder(const fs::path& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return os_error();
  if (::fsync(dir.get()) != 0) return os_error();
  return {};
}

// Whether the path names an empty file; none when it cannot be examined.
std::optional<bool> is_empty_file(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st.st_size == 0;
}

// Writes a new key under its temporary name and publishes it at the key
// path. An error ends the attempt; the temporary stays for a later start.
Result<void, NodeKeyError> create_and_publish(const fs::path& key_path) {
  auto made = transport::StaticKey::generate();
  if (!made) return fail(with_path(NodeKeyError::Kind::Randomness, key_path));
  const transport::StaticKey& key = *made;
  const ByteView pub(key.public_key().data(), 8);
  const fs::path temp = key_path.string() + std::string(kTempInfix) + hex::encode(pub);
  {
    Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return os_error();
    if (::fchmod(out.get(), 0600) != 0) return os_error();
    TW_TRY(write_all(out.get(), key.secret().view()));
    if (::fsync(out.get()) != 0) return os_error();
    if (out.reset() != 0) return os_error();
  }
  Result<void, NodeKeyError> published;
  if (::link(temp.c_str(), key_path.c_str()) != 0) {
    const int link_err = errno;
    const std::optional<bool> empty = is_empty_file(key_path);
    const bool take_over = link_err == EEXIST ? empty.value_or(false) : !empty.has_value();
    if (take_over) {
      // An empty file counts as absent; a file system without hard links
      // publishes by rename.
      if (::rename(temp.c_str(), key_path.c_str()) != 0) published = os_error();
    } else {
      published = fail(NodeKeyError::from_errno(link_err));
    }
  }
  ::unlink(temp.c_str());
  TW_TRY(published);
  return sync_folder(folder_of(key_path));
}

// Steps 1 to 3 of an attempt: the key read and checked, or absent.
Result<std::optional<transport::StaticKey>, NodeKeyError> read_key(const fs::path& key_path) {
  // Without blocking: a pipe at the name would hold the start for ever.
  Fd in(::open(key_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.get() < 0) {
    if (errno == ENOENT) return std::optional<transport::StaticKey>{};
    return os_error();
  }
  struct stat kind {};
  if (::fstat(in.get(), &kind) != 0) return os_error();
  if (!S_ISREG(kind.st_mode)) return fail(with_path(NodeKeyError::Kind::NotRegular, key_path));
  // One byte more than a key proves a wrong length without reading it all.
  ByteArray<kKeyLen + 1> buf{};
  auto got = read_up_to(in.get(), buf);
  struct Wipe {
    ByteArray<kKeyLen + 1>& b;
    ~Wipe() { noise::wipe(b.data(), b.size()); }
  } wipe{buf};
  if (!got) return fail(std::move(got).error());
  if (*got == 0) return std::optional<transport::StaticKey>{};
  if (*got != kKeyLen) return fail(with_path(NodeKeyError::Kind::Damaged, key_path));
  TW_TRY(probe_owner(in.get(), key_path));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return os_error();
  if ((st.st_mode & 077) != 0) return fail(with_path(NodeKeyError::Kind::ReadableByOthers, key_path));
  const noise::Secret32 secret{ByteView(buf.data(), kKeyLen)};
  return std::optional<transport::StaticKey>(transport::StaticKey::from_secret(secret));
}

}  // namespace

NodeKeyError NodeKeyError::from_errno(int err) {
  NodeKeyError e;
  e.kind = Kind::Io;
  e.io = IoError::from_errno(err);
  e.err = err;
  return e;
}

std::string NodeKeyError::text() const {
  switch (kind) {
    case Kind::Damaged:
      return fmt::format(
          "{} is damaged (it should hold 32 bytes); move it aside to give this node a new identity", path);
    case Kind::ReadableByOthers:
      return fmt::format("{} can be read by other users; make it readable by this user only (chmod 600)",
                         path);
    case Kind::ForeignOwner:
      return fmt::format(
          "{} is owned by another account, which could have put it there or can change who may read it; "
          "delete it (this account then makes a new one), or check who else uses this computer",
          path);
    case Kind::KeepsChanging:
      return fmt::format("{} keeps changing; is another node using this data folder?", path);
    case Kind::Randomness:
      return transport::TransportError::randomness().text();
    case Kind::NotRegular:
      return fmt::format(
          "{} is not a regular file (a pipe, a device or a folder); move it aside to give this node a new "
          "identity",
          path);
    case Kind::Io:
      return io.text();
  }
  return io.text();
}

Result<void, NodeKeyError> probe_owner(int key_fd, const fs::path& key_path) {
  struct stat key_st {};
  if (::fstat(key_fd, &key_st) != 0) return os_error();
  const uint64_t n = probe_counter.fetch_add(1);
  const fs::path probe = folder_of(key_path) / fmt::format(".owner-probe-{}-{}", ::getpid(), n);
  Fd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return os_error();
  struct stat probe_st {};
  int err = 0;
  if (::fchmod(fd.get(), 0600) != 0 || ::fstat(fd.get(), &probe_st) != 0) err = errno;
  fd.reset();
  ::unlink(probe.c_str());
  if (err != 0) return fail(NodeKeyError::from_errno(err));
  if (key_st.st_uid != 0 && key_st.st_uid != probe_st.st_uid)
    return fail(with_path(NodeKeyError::Kind::ForeignOwner, key_path));
  return {};
}

Result<transport::StaticKey, NodeKeyError> load_node_key(const fs::path& folder) {
  const fs::path key_path = folder / kKeyName;
  remove_stale_temporaries(folder);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto read = read_key(key_path);
    if (!read) return fail(std::move(read).error());
    if (*read) return std::move(**read);
    auto made = create_and_publish(key_path);
    // Another process won the race for the key path (or the temporary
    // name): read what it published.
    if (!made && !(made.error().kind == NodeKeyError::Kind::Io && made.error().err == EEXIST))
      return fail(std::move(made).error());
  }
  return fail(with_path(NodeKeyError::Kind::KeepsChanging, key_path));
}

}  // namespace tallwick::node
