// What the node sends its peers as answers, counted node-wide in windows
// of 60 s against one limit. Each address already has its own window; this
// one bounds their sum, and keeps a few busy addresses from taking all of
// it: the first half of a window is for whoever asks, past that an address
// that has had its share (a 32nd of the limit) in the window is served
// nothing more until the next one. So k addresses take at most half the
// limit and k shares, and the rest is left for everyone else.
//
// Not synchronised: the connection layer holds it under its own lock.
#pragma once

#include <cstdint>
#include <map>

#include "components/wire/peer_addr.h"

namespace tallwick::node {

class UploadWindow {
 public:
  static constexpr uint64_t kDefaultLimit = uint64_t{1} << 30;
  static constexpr uint64_t kLength = 60;
  static constexpr uint64_t kShares = 32;
  // The addresses counted in one window; one past them counts as having
  // had its share.
  static constexpr std::size_t kMaxAddresses = 4'096;

  explicit UploadWindow(uint64_t limit = kDefaultLimit) : limit_(limit) {}

  // Whether `key` (an allowance key) may be sent `bytes` more at unix time
  // now; when it may, they are counted.
  bool take(const wire::SocketAddr& key, uint64_t bytes, uint64_t now);
  // Whether `key` would be refused any more at now.
  bool spent(const wire::SocketAddr& key, uint64_t now);

  uint64_t limit() const { return limit_; }
  uint64_t sent() const { return sent_; }
  uint64_t taken(const wire::SocketAddr& key) const;

 private:
  void roll(uint64_t now);
  uint64_t share() const { return limit_ / kShares; }

  uint64_t limit_;
  uint64_t start_ = 0;
  bool started_ = false;
  uint64_t sent_ = 0;
  std::map<wire::SocketAddr, uint64_t> taken_;
};

}  // namespace tallwick::node
