// The node's upkeep every 30 seconds: a Ping to every peer heard from in
// the last two minutes, the end of every peer silent longer, and the pools
// sent to every peer again (the stake votes on the tip, the finality votes,
// up to 64 burning evidence items), each list from a random starting point.
//
// Which rule ends a peer that stops: a handshake and hello not done within
// 10 s, the connection's own deadline; a message begun and not finished,
// the reader's (transport::MessagePace: what the bandwidth floor allows for
// the length it announced, never past 120 s, to the second and whether this
// thread runs or not); silence between messages, 121 s and more, this
// pass, which sees it within one period.
//
// A full attestation pool is about 13 MB a peer, more than a send queue
// takes; so each peer's share of a pass stops at a byte budget, 4 MiB less
// what its queue already holds, and is queued without waiting. The random
// start makes the passes cover every item in turn.
//
// Thread contract: the thread reads the peer table alone, the chain with
// the evidence pool under it, the attestation pool alone; no lock is held
// while frames are queued. stop() wakes and joins it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "components/node/peers/connections.h"
#include "components/node/peers/peer.h"
#include "components/node/services/node.h"

namespace tallwick::node::maintenance {

inline constexpr std::chrono::seconds kPeriod{30};
inline constexpr uint64_t kLiveSecs = 120;
inline constexpr std::size_t kEvidencePerPass = 64;
inline constexpr uint64_t kPassBudget = 4 * 1024 * 1024;

// The pool frames of one pass, in sending order, each list rotated left by
// its own random number (none: not rotated).
struct PoolFrames {
  std::vector<Bytes> frames;
};
PoolFrames pool_frames(Node& node, uint32_t magic, std::optional<uint64_t> r_votes,
                       std::optional<uint64_t> r_evidence);

// Queues frames to one peer, without waiting, until the next one would take
// what this pass queued past the peer's budget. The count queued.
std::size_t send_within_budget(Peer& peer, const std::vector<Bytes>& frames);

// One pass over the peers at `now`: pings, closes, rebroadcast.
void run_pass(Connections& conns, uint64_t now, std::optional<uint64_t> r_votes,
              std::optional<uint64_t> r_evidence);

// Rotates left by r mod size: the element at that position comes first.
template <class T>
void rotate_left(std::vector<T>& v, uint64_t r) {
  if (v.empty()) return;
  std::rotate(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(r % v.size()), v.end());
}

class Thread {
 public:
  using Now = std::function<uint64_t()>;
  // Starts the thread; a failure to start is thrown as std::system_error.
  Thread(std::shared_ptr<Connections> conns, std::chrono::milliseconds period = kPeriod, Now now = {});
  ~Thread() { stop(); }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Ends the wait at once and joins; the pass under way is finished.
  void stop();
  uint64_t passes() const;

 private:
  void loop();

  std::shared_ptr<Connections> conns_;
  std::chrono::milliseconds period_;
  Now now_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  uint64_t passes_ = 0;
  std::thread thread_;
};

}  // namespace tallwick::node::maintenance
