#include "components/common/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tallwick::common::fs {

namespace {
std::error_code last_error() { return {errno, std::generic_category()}; }

std::error_code write_all(int fd, ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}
}  // namespace

std::error_code write_replace(const std::filesystem::path& target, const std::filesystem::path& tmp,
                              ByteView data) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return last_error();
  std::error_code ec = write_all(fd, data);
  if (!ec && ::fsync(fd) != 0) ec = last_error();
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (ec) {
    ::unlink(tmp.c_str());
    return ec;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    ec = last_error();
    ::unlink(tmp.c_str());
    return ec;
  }
  auto dir = target.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace tallwick::common::fs
