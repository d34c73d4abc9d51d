// A pool as a lane's work source: one session thread per pool connects,
// speaks the pool protocol, keeps the newest jobs and reconnects after every
// failure with a growing wait. The engine's calls copy one job under the job
// lock and never wait on the network but for the write of a submit.
//
// Locks: the job lock before the last-error lock; the writer lock alone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/sync.h"
#include "components/miner/pool_protocol.h"
#include "components/miner/relay.h"
#include "components/miner/work_source.h"

namespace tallwick::miner {

inline constexpr std::size_t kPoolJobs = 8;

struct PoolState {
  PoolState(std::string address, std::string payout, std::string worker, std::optional<Hash32> pinned,
            uint8_t algorithm)
      : address(std::move(address)),
        payout(std::move(payout)),
        worker(std::move(worker)),
        pinned(pinned),
        algorithm(algorithm) {}

  const std::string address, payout, worker;
  Guarded<std::deque<pool::PoolJob>> jobs{"pool jobs"};
  Guarded<std::optional<std::string>> last_error ACQUIRED_AFTER(jobs){"pool last error"};
  std::atomic<uint64_t> submit_counter{1}, nonce_base{0}, accepted{0}, rejected{0};
  Guarded<relay::Socket> writer{"pool writer"};
  const std::optional<Hash32> pinned;
  const uint8_t algorithm;
  std::atomic<bool> stop{false};

  // Writes one whole line under the writer lock.
  Result<void, std::string> send_line(const std::string& line);
  // Takes the writer socket out, shuts it down both ways and closes it.
  void drop_writer();
  // Waits out a back-off delay unless the session is stopped first.
  void rest(std::chrono::milliseconds d);
  void wake();

 private:
  std::mutex wake_mutex_;
  std::condition_variable wake_;
};

class PoolMiner : public WorkSource {
 public:
  // Starts the session thread (detached) and returns before connecting.
  // With a fingerprint the pool is reached over the pinned TLS link.
  static std::shared_ptr<PoolMiner> start(std::string address, std::optional<Hash32> pinned,
                                          std::string payout, std::string worker, uint8_t algorithm);
  static std::shared_ptr<PoolMiner> start_pinned(std::string address, const Hash32& pinned,
                                                 std::string payout, std::string worker, uint8_t algorithm) {
    return start(std::move(address), pinned, std::move(payout), std::move(worker), algorithm);
  }
  static std::shared_ptr<PoolMiner> start_unpinned(std::string address, std::string payout,
                                                   std::string worker, uint8_t algorithm) {
    return start(std::move(address), std::nullopt, std::move(payout), std::move(worker), algorithm);
  }
  explicit PoolMiner(std::shared_ptr<PoolState> state) : state_(std::move(state)) {}
  PoolMiner(const PoolMiner&) = delete;
  PoolMiner& operator=(const PoolMiner&) = delete;
  ~PoolMiner() override { stop(); }

  // Sets the stop flag and shuts the connection; does not wait for the thread.
  void stop();
  uint64_t accepted_shares() const { return state_->accepted.load(); }
  uint64_t rejected_shares() const { return state_->rejected.load(); }

  Result<pool::PoolJob, WorkError> current_job();
  // The oldest kept job whose header matches this one but for the nonce
  // (and, but for RandomX, the extra field).
  std::optional<pool::PoolJob> find_job(const consensus::BlockHeader& header);

  Result<consensus::BlockId, std::string> tip_id() override;
  Result<std::optional<uint64_t>, WorkError> tip_height() override;
  Result<consensus::Block, WorkError> block_template(const Hash32& payout, consensus::Algo algo) override;
  Result<void, WorkError> submit_block(const consensus::Block& block) override;
  std::optional<uint256_t> share_target(const consensus::Block& block) override;
  uint64_t nonce_base() override { return state_->nonce_base.load(); }

  const std::shared_ptr<PoolState>& state() const { return state_; }

 private:
  std::shared_ptr<PoolState> state_;
};

namespace pool_session {

// The back-off after a failed connection: 2 s doubling to 60 s.
std::chrono::milliseconds next_delay(std::chrono::milliseconds d);
// The session thread's body, until the stop flag is seen.
void run(PoolState& state);

}  // namespace pool_session
}  // namespace tallwick::miner
