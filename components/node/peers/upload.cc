/*
 * Counts bytes sent in one window, in total and per address, with take and spent first rolling the
 * window over when it has run out or the clock went back.
 */
#include "components/node/peers/upload.h"

namespace tallwick::node {

void UploadWindow::roll(uint64_t now) {
  if (started_ && now >= start_ && now - start_ < kLength) return;
  started_ = true;
  start_ = now;
  sent_ = 0;
  taken_.clear();
}

uint64_t UploadWindow::taken(const wire::SocketAddr& key) const {
  auto it = taken_.find(key);
  if (it != taken_.end()) return it->second;
  return taken_.size() >= kMaxAddresses ? share() : 0;
}

bool UploadWindow::take(const wire::SocketAddr& key, uint64_t bytes, uint64_t now) {
  roll(now);
  uint64_t total = 0, mine = 0;
  if (__builtin_add_overflow(sent_, bytes, &total) || total > limit_) return false;
  // The total tested includes this send: with a limit of 3,200 and 1,500 sent, 200 more passes
  // half, so the asker's own sum must stay within 100.
  if (total > limit_ / 2 && (__builtin_add_overflow(taken(key), bytes, &mine) || mine > share()))
    return false;
  sent_ = total;
  if (auto it = taken_.find(key); it != taken_.end()) {
    it->second += bytes;
  } else if (taken_.size() < kMaxAddresses) {
    taken_.emplace(key, bytes);
  }
  return true;
}

bool UploadWindow::spent(const wire::SocketAddr& key, uint64_t now) {
  roll(now);
  if (sent_ >= limit_) return true;
  return sent_ >= limit_ / 2 && taken(key) >= share();
}

}  // namespace tallwick::node
