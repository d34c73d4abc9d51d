/*
 * Passes frames from many senders to the writer, with one mutex over the frames, their byte count
 * and the closing flag. Senders wait on one condition and the writer on another, and closing wakes
 * both.
 */
#include "components/node/peers/send_queue.h"

#include <limits>

namespace tallwick::node {

PeerSendQueue::Pushed PeerSendQueue::push(Bytes frame) {
  {
    MutexLock lock(mu_);
    if (closing_) return Pushed::Closed;
    // Tests what is already queued, not the new frame, so a frame of any size enters once the
    // total is at or below the limit.
    while (queued_bytes_ > kSoftLimit) {
      space_free_.wait(mu_);
      if (closing_) return Pushed::Closed;
    }
    queued_bytes_ += frame.size();
    frames_.push_back(std::move(frame));
  }
  frame_ready_.notify_one();
  return Pushed::Queued;
}

PeerSendQueue::Pushed PeerSendQueue::try_push(Bytes frame) {
  {
    MutexLock lock(mu_);
    if (closing_) return Pushed::Closed;
    uint64_t total;
    // A sum that overflows is taken as the maximum, so it counts as full instead of wrapping to a
    // small total.
    if (__builtin_add_overflow(queued_bytes_, uint64_t{frame.size()}, &total)) {
      total = std::numeric_limits<uint64_t>::max();
    }
    if (total > kHardLimit) return Pushed::Full;
    queued_bytes_ = total;
    frames_.push_back(std::move(frame));
  }
  frame_ready_.notify_one();
  return Pushed::Queued;
}

std::optional<Bytes> PeerSendQueue::pop() {
  std::optional<Bytes> out;
  {
    MutexLock lock(mu_);
    while (!closing_ && frames_.empty()) frame_ready_.wait(mu_);
    if (closing_) return std::nullopt;
    out = std::move(frames_.front());
    frames_.pop_front();
    queued_bytes_ -= std::min<uint64_t>(queued_bytes_, out->size());
  }
  space_free_.notify_all();
  return out;
}

void PeerSendQueue::close() {
  // Declared outside the lock, so the frames are freed after the mutex is released.
  std::deque<Bytes> dropped;
  {
    MutexLock lock(mu_);
    closing_ = true;
    dropped.swap(frames_);
    queued_bytes_ = 0;
  }
  frame_ready_.notify_all();
  space_free_.notify_all();
}

uint64_t PeerSendQueue::queued_bytes() const {
  MutexLock lock(mu_);
  return queued_bytes_;
}

bool PeerSendQueue::closed() const {
  MutexLock lock(mu_);
  return closing_;
}

}  // namespace tallwick::node
