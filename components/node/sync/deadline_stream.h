// The write side of a peer connection, bounded by a deadline the
// connection's owner may move; and the port-mapping task's errors.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/io.h"

namespace tallwick::node {

struct SharedDeadline {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> at;

  void set(std::optional<std::chrono::steady_clock::time_point> t) {
    std::lock_guard lock(mutex);
    at = t;
  }
};

class DeadlineStream {
 public:
  // Borrows the connected socket; the owner closes it.
  DeadlineStream(int socket, std::shared_ptr<SharedDeadline> deadline)
      : fd_(socket), deadline_(std::move(deadline)) {}

  IoResult<std::size_t> write(ByteView bytes);
  IoResult<void> write_all(ByteView bytes);

 private:
  int fd_;
  std::shared_ptr<SharedDeadline> deadline_;
};

struct PortMapError {
  enum class Kind : uint8_t { NoRouter, NoService, Refused, Failed };
  Kind kind = Kind::NoRouter;
  std::string detail;  // Refused, Failed

  std::string text() const;
  // The line the port-mapping task prints on standard error.
  std::string report_line() const;
  bool operator==(const PortMapError&) const = default;
};

}  // namespace tallwick::node
