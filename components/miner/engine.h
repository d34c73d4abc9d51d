// Mining lanes: n hashing threads and one work-loop thread over a shared
// state, fed by one work source. A lane runs from Miner::start until its
// Miner is stopped or dropped; dropping joins every thread of the lane.
//
// Locks of MinerShared: each group has its own and the lane's threads take
// them one at a time. Only Miner::stats nests them, in the order
// randomx_mode, power_pause, temperature, last_error, memory_note.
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
#include <thread>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/sync.h"
#include "components/common/network.h"
#include "components/common/uint256.h"
#include "components/consensus/model/block.h"
#include "components/consensus/model/block_body.h"
#include "components/miner/gpu_device.h"
#include "components/miner/hasher.h"
#include "components/miner/probe.h"
#include "components/miner/work_source.h"
#include "components/pow-algos/randomx.h"

namespace tallwick::miner {

using SteadyClock = std::chrono::steady_clock;
using consensus::Algo;

struct MinerSettings {
  std::chrono::nanoseconds rest_after_block{0};
  uint64_t threads = 1;
  Hash32 payout{};
  float max_temperature = 85.0f;
  bool full_dataset = true;
  bool large_pages = true;
  bool pause_on_battery = true;
  Algo algorithm = Algo::RandomX;

  // The defaults for the network; regtest rests 5 s after a block and keeps
  // to RandomX's light mode.
  static MinerSettings new_(const Hash32& payout, common::Network network);
};

// Full RandomX mode needs this much memory; one byte less is too little.
inline constexpr uint64_t kFullModeBytes = 2'986'344'448;

struct RandomxMemoryNote {
  uint64_t availability = 2;  // 0 no reading, 1 a reading, 2 nothing to report
  uint64_t available = 0;
  uint64_t needed = 0;
  bool operator==(const RandomxMemoryNote&) const = default;
};

// The bytes missing for full mode, when a reading shows too little.
std::optional<uint64_t> memory_to_free(const RandomxMemoryNote& note);

struct RandomxJob {
  Bytes header;  // 217 bytes
  uint256_t target;
  Hash32 seed{};
};

struct KawpowJob {
  Hash32 header_hash{};
  uint64_t height = 0;
  uint256_t target;
};

using HashJob = std::variant<Sha256dJob, RandomxJob, KawpowJob>;

struct MinerWork {
  uint64_t sequence = 0;
  HashJob job;
  consensus::Block block;
  SteadyClock::time_point created;
  uint64_t nonce_base = 0;
  bool share = false;
};

struct HashSample {
  SteadyClock::time_point at;
  uint64_t total_hashes = 0;
};

enum class PauseState : uint8_t { Battery = 0, Hot = 1, User = 2, None = 255 };

struct RandomxData {
  Hash32 seed{};
  std::variant<std::monostate, std::shared_ptr<const pow_algos::RandomxCache>,
               std::shared_ptr<const pow_algos::RandomxDataset>>
      data;
};

struct RandomxMode {
  std::optional<bool> light;
  bool extra = false;
};

struct MinerShared {
  Guarded<std::optional<std::string>> last_error{"miner last error"};
  Guarded<RandomxMemoryNote> memory_note{"miner memory note"};
  Guarded<std::shared_ptr<const MinerWork>> current_work{"miner current work"};
  Guarded<std::optional<float>> temperature{"miner temperature"};
  std::atomic<uint64_t> total_hashes{0}, blocks_found{0}, shares_accepted{0};
  Guarded<uint8_t> power_pause{"miner power pause", uint8_t{255}};
  Guarded<std::optional<SteadyClock::time_point>> last_block_at{"miner last block"};
  Guarded<std::deque<HashSample>> samples{"miner samples"};
  Guarded<RandomxData> randomx_data{"miner randomx data"};
  Guarded<RandomxMode> randomx_mode{"miner randomx mode"};
  // Given at start and never changed: the lane's graphics card, if any.
  std::shared_ptr<GpuDevice> gpu;
  std::atomic<bool> stop{false}, found{false}, user_pause{false}, preparing{false}, capped{false};

  void set_last_error(std::optional<std::string> e) {
    last_error.with_lock([&](auto& v) { v = std::move(e); });
  }
  // Sets `stop` and wakes every thread of the lane that waits.
  void request_stop();
  // Waits out `d` unless the lane stops first; false once it stops.
  bool rest(std::chrono::nanoseconds d);

 private:
  std::mutex wake_mutex_;
  std::condition_variable wake_;
};

struct MinerStats {
  RandomxMemoryNote memory_note;
  std::optional<std::string> gpu_name;
  std::optional<std::string> last_error;
  std::optional<float> temperature;
  uint64_t threads = 0;
  uint64_t hashes_per_second = 0;
  uint64_t total_hashes = 0;
  uint64_t blocks_found = 0;
  uint64_t shares_accepted = 0;
  std::optional<bool> randomx_light;
  bool randomx_extra = false;
  bool preparing = false;
  bool capped = false;
  PauseState pause = PauseState::None;
  Algo algorithm = Algo::RandomX;
};

class Miner {
 public:
  // A processor lane. Threads the system refuses to start leave the lane
  // with the threads it got; the refusal becomes its last error.
  static Miner start_cpu(std::shared_ptr<WorkSource> source, std::shared_ptr<PowerProbe> probe,
                         const MinerSettings& settings);
  // A graphics-card lane: one hashing thread driving the card, on KawPow
  // whatever the settings ask.
  static Miner start_gpu(std::shared_ptr<WorkSource> source, std::shared_ptr<PowerProbe> probe,
                         const MinerSettings& settings, std::shared_ptr<GpuDevice> gpu);
  static Miner start(std::shared_ptr<WorkSource> source, std::shared_ptr<PowerProbe> probe,
                     const MinerSettings& settings, std::shared_ptr<GpuDevice> gpu);
  Miner(Miner&&) = default;
  Miner& operator=(Miner&& other) noexcept;
  Miner(const Miner&) = delete;
  Miner& operator=(const Miner&) = delete;
  ~Miner() { stop(); }

  // Sets the stop flag and joins every thread; idempotent.
  void stop();
  // Any thread, while the lane runs; not atomic across fields.
  MinerStats stats() const;

  uint64_t threads() const { return threads_; }
  const std::shared_ptr<MinerShared>& shared() const { return shared_; }

 private:
  Miner() = default;
  std::vector<std::thread> handles_;
  std::shared_ptr<MinerShared> shared_;
  uint64_t threads_ = 0;
  Algo algorithm_ = Algo::RandomX;
};

// The hash rate over the samples: 0 until two samples span some time.
uint64_t hash_rate(const std::deque<HashSample>& samples);
// Pushes a sample and drops those more than 10 s older than it.
void push_sample(std::deque<HashSample>& samples, HashSample s);

// Makes the seed's cache, and the dataset when the settings and the memory
// reading allow; records the mode and the memory note. Runs on the work
// loop; returns an error text when the cache cannot be made.
Result<void, std::string> prepare_randomx(MinerShared& shared, PowerProbe& probe, bool full_dataset,
                                          bool large_pages, uint64_t threads, const Hash32& seed);

// The job of a block, or the sentence that fails the work. KawPow is
// mined only by a lane with a graphics card.
Result<HashJob, std::string> job_for(const consensus::Block& block,
                                     const std::optional<uint256_t>& share_target, bool gpu_lane = false);

// The back-off delays of the work loop: 0.2 s doubling to 10 s.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds d);

void run_work_loop(MinerShared& shared, WorkSource& source, PowerProbe& probe, const MinerSettings& settings,
                   uint64_t threads);
void run_worker(MinerShared& shared, WorkSource& source, uint64_t index, uint64_t count);

}  // namespace tallwick::miner
