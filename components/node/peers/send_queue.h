// The frames waiting for one peer's writer thread. It bounds what a slow
// peer can tie up: ordinary senders wait while 4 MiB or more is queued,
// best-effort senders drop their frame past 12 MiB, and closing releases
// every waiting thread.
//
// Thread contract: any number of threads push; one writer thread pops; any
// thread may close. Every call takes the queue's own lock only (the peer
// lock of lock_order.h); push and pop block as their comments say.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <optional>

#include "base/bytes.h"
#include "base/sync.h"
#include "components/node/store/lock_order.h"

namespace tallwick::node {

class PeerSendQueue {
 public:
  enum class Pushed : uint8_t { Full = 0, Closed = 1, Queued = 2 };

  // A blocking push waits while more than this is queued.
  static constexpr uint64_t kSoftLimit = 4'194'303;
  // A non-blocking push refuses a frame that would take the total past this.
  static constexpr uint64_t kHardLimit = 12'582'912;

  PeerSendQueue() = default;
  PeerSendQueue(const PeerSendQueue&) = delete;
  PeerSendQueue& operator=(const PeerSendQueue&) = delete;

  // Waits while more than kSoftLimit bytes are queued; Closed (the frame
  // dropped) once the queue is closed, before or during the wait. A frame
  // larger than the limit is still taken once the queue has drained to it.
  Pushed push(Bytes frame);
  // Never waits: Full (the frame dropped) when it would take the queue past
  // kHardLimit.
  Pushed try_push(Bytes frame);
  // Waits for a frame; none once the queue is closed, even with frames left.
  std::optional<Bytes> pop();
  // Drops every frame and wakes every waiter; the queue stays closed.
  void close();

  uint64_t queued_bytes() const;
  bool closed() const;

 private:
  mutable Mutex mu_{locks::kPeer};
  std::deque<Bytes> frames_ GUARDED_BY(mu_);
  uint64_t queued_bytes_ GUARDED_BY(mu_) = 0;
  bool closing_ GUARDED_BY(mu_) = false;
  std::condition_variable_any frame_ready_;
  std::condition_variable_any space_free_;
};

}  // namespace tallwick::node
