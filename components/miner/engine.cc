/*
 * Runs a miner as one work-loop thread and a set of worker threads that meet only in MinerShared.
 * The work loop asks the WorkSource for a block template, checks it, turns it into a hash job and
 * publishes it as an immutable MinerWork with a new sequence number. Workers copy that pointer
 * before each batch, search their own nonces and submit hits themselves. A block hit empties the
 * work slot and raises found, which brings the work loop back for a new template. Pausing works
 * the same way, by emptying the slot. Stopping sets one flag that wakes every resting thread,
 * after which all are joined.
 */
#include "components/miner/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/checked.h"
#include "components/consensus/model/params.h"
#include "components/consensus/pow/pow.h"
#include "components/miner/opencl.h"
#include "components/miner/topology.h"

namespace tallwick::miner {

using namespace std::chrono_literals;

namespace {

// Workers look for a stop or for new work only between batches, so the batch size bounds how long
// a thread goes on with old work. RandomX hashes are far slower, hence the much smaller batch.
constexpr uint64_t kShaBatch = 20'000;
constexpr uint64_t kRandomxBatch = 32;
constexpr auto kIdleStep = 20ms;
constexpr auto kTick = 200ms;
constexpr auto kSeedWindow = 60s;
constexpr auto kStaleAge = 20s;
constexpr auto kEpochWindow = 60s;
constexpr auto kPeriodWindow = 10s;
constexpr uint64_t kKawpowEpoch = 7'500;
constexpr uint64_t kKawpowPeriod = 3;

// For the work slot this copies a shared_ptr, so the work stays alive for the reader even if the
// slot is emptied a moment later.
template <class T>
T locked_copy(Guarded<T>& g) {
  return g.with_lock([](T& v) { return v; });
}

// A thread body: whatever escapes it ends the thread and nothing more.
template <class F>
void guarded_body(F&& f) {
  try {
    f();
  } catch (...) {
  }
}

}  // namespace

// The flag is set under wake_mutex_ so that it can't change between a sleeper's check of it and
// the start of its wait. Without the lock that thread would miss the notification and sleep its
// full time.
void MinerShared::request_stop() {
  {
    std::lock_guard l(wake_mutex_);
    stop.exchange(true);
  }
  wake_.notify_all();
}

// Returns true when the whole time has passed and false when a stop cut it short or was already
// requested.
bool MinerShared::rest(std::chrono::nanoseconds d) {
  std::unique_lock l(wake_mutex_);
  return !wake_.wait_for(l, d, [&] { return stop.load(); });
}

MinerSettings MinerSettings::new_(const Hash32& payout, common::Network network) {
  // Regtest is recognised by its lack of difficulty retargeting. Such networks get a five-second
  // rest after each block and do without the full dataset.
  const bool regtest = consensus::Params::for_network(network).no_retarget;
  MinerSettings s;
  s.rest_after_block = regtest ? std::chrono::nanoseconds(5s) : std::chrono::nanoseconds(0);
  s.threads = default_threads();
  s.payout = payout;
  s.full_dataset = !regtest;
  return s;
}

// Only availability 1 means a light-mode fallback with a known amount of memory; 0 stands for
// unknown and 2 for nothing to report. With 3000 needed and 1000 available the result is 2000.
std::optional<uint64_t> memory_to_free(const RandomxMemoryNote& note) {
  if (note.availability != 1 || note.available >= note.needed) return std::nullopt;
  return note.needed - note.available;
}

// Averages over the span of the queue: 3000 hashes in 1500 ms give 2000 per second. Samples must
// be in time order with totals that never fall, or the unsigned subtraction wraps. A span under a
// millisecond counts as one, which avoids dividing by zero, and the 128-bit product keeps the
// scaling by 1000 from overflowing.
uint64_t hash_rate(const std::deque<HashSample>& samples) {
  if (samples.empty() || samples.back().at <= samples.front().at) return 0;
  const auto span = samples.back().at - samples.front().at;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(span);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(span - secs);
  const uint64_t ms = std::max<uint64_t>(
      static_cast<uint64_t>(secs.count()) * 1000 + static_cast<uint64_t>(nanos.count()) / 1'000'000, 1);
  const uint64_t hashes = samples.back().total_hashes - samples.front().total_hashes;
  const uint128_t rate = static_cast<uint128_t>(hashes) * 1000 / ms;
  return rate > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(rate);
}

// Keeps a window of ten seconds. A sample exactly ten seconds old stays, and the newest is never
// dropped, even after a long gap.
void push_sample(std::deque<HashSample>& samples, HashSample s) {
  samples.push_back(s);
  while (samples.size() > 1 && s.at - samples.front().at > 10s) samples.pop_front();
}

// From 200 ms this gives 400, 800, 1600, 3200, 6400 and then 10,000 ms for good.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds d) { return std::min(d * 2, 10'000ms); }

// Builds the cache for the seed and, where wanted and possible, the dataset on top of it. Failing
// to get the dataset is no error: the miner falls back to the cache in light mode. Only a failed
// cache is returned as a failure.
Result<void, std::string> prepare_randomx(MinerShared& shared, PowerProbe& probe, bool full_dataset,
                                          bool large_pages, uint64_t threads, const Hash32& seed) {
  const bool ready = shared.randomx_data.with_lock(
      [&](RandomxData& d) { return !std::holds_alternative<std::monostate>(d.data) && d.seed == seed; });
  if (ready) return {};
  shared.preparing.store(true);
  // d.seed keeps its old value here, so the empty data is what marks the state as not ready, both
  // for the check above and for the workers' ready_for. If the cache then fails, a later request
  // for the old seed rebuilds it.
  shared.randomx_data.with_lock([](RandomxData& d) { d.data = std::monostate{}; });
  auto cache = pow_algos::RandomxCache::new_(seed);
  if (!cache) {
    shared.preparing.store(false);
    return fail(cache.error().text());
  }
  const std::optional<uint64_t> available = probe.available_memory();
  std::shared_ptr<const pow_algos::RandomxDataset> dataset;
  // An unknown amount of memory doesn't rule out the dataset; it is tried anyway.
  if (full_dataset && (!available || *available >= kFullModeBytes)) {
    const auto t = static_cast<uint32_t>(std::clamp<uint64_t>(threads, 1, 64));
    if (auto d = pow_algos::RandomxDataset::new_(**cache, t, large_pages)) dataset = std::move(*d);
  }
  const bool light = dataset == nullptr;
  // The meaning of extra depends on the mode: in light mode it says that the full dataset was
  // wanted, in full mode that large pages are really in use.
  const bool extra = light ? full_dataset : (dataset->flags() & RANDOMX_FLAG_LARGE_PAGES) != 0;
  shared.randomx_data.with_lock([&](RandomxData& d) {
    d.seed = seed;
    if (light)
      d.data = *cache;
    else
      d.data = dataset;
  });
  shared.randomx_mode.with_lock([&](RandomxMode& m) {
    m.light = light;
    m.extra = extra;
  });
  // The fallback is noted even if enough memory was reported and the allocation still failed. In
  // that case memory_to_free finds nothing lacking and returns no amount.
  shared.memory_note.with_lock([&](RandomxMemoryNote& n) {
    if (light && full_dataset)
      n = RandomxMemoryNote{available ? 1u : 0u, available.value_or(0), kFullModeBytes};
    else
      n = RandomxMemoryNote{2, 0, kFullModeBytes};
  });
  shared.preparing.store(false);
  return {};
}

// Picks the job type from the header's algorithm. KawPow is accepted only on a lane with a card,
// which is why later code may use the GPU pointer for a KawpowJob without checking it.
Result<HashJob, std::string> job_for(const consensus::Block& block,
                                     const std::optional<uint256_t>& share_target, bool gpu_lane) {
  const consensus::BlockHeader& h = block.header;
  const bool minable =
      h.algo == Algo::Sha256d || h.algo == Algo::RandomX || (h.algo == Algo::KawPow && gpu_lane);
  if (!minable) return fail(fmt::format("this lane can't mine algorithm {}", static_cast<unsigned>(h.algo)));
  auto target = consensus::pow::target_from_bits(h.bits);
  if (!target) return fail(std::string("work has malformed difficulty"));
  // A share target only ever loosens the target. One stricter than the block's own is ignored, so
  // that no valid block is passed over.
  if (share_target && *share_target > *target) target = share_target;
  if (h.algo == Algo::Sha256d) {
    auto job = hasher::prepare_sha256d(h);
    if (!job) return fail(std::string("work has malformed difficulty"));
    job->target = uint256_to_be(*target);
    return HashJob(std::move(*job));
  }
  if (h.algo == Algo::KawPow) {
    if (block.transactions.empty()) return fail(std::string("work has no coinbase"));
    // The block height comes from the coinbase's lock_time, as the header itself isn't asked for
    // it. Hence the check for an empty transaction list just before.
    return HashJob(
        KawpowJob{consensus::pow::kawpow_header_hash(h), block.transactions[0].lock_time, *target});
  }
  return HashJob(RandomxJob{common::codec::to_bytes(h), *target, h.extra});
}

namespace {

// A failed build: the cap's refusal, or a sentence for the last error.
struct BuildFailure {
  bool capped = false;
  std::string text;
};

// Its unguarded members, such as the timers, last seed and sequence counter, belong to the one
// thread that calls run().
class WorkLoop {
 public:
  WorkLoop(MinerShared& shared, WorkSource& source, PowerProbe& probe, const MinerSettings& settings,
           uint64_t threads)
      : s_(shared), source_(source), probe_(probe), settings_(settings), threads_(threads) {}

  void run() {
    last_poll_ = SteadyClock::now();
    while (!s_.stop.load()) {
      const auto now = SteadyClock::now();
      power_check(now);
      // 255 means no power pause, 0 a pause for battery and 1 a pause for heat. Emptying the slot
      // idles the workers, and on resuming the missing work triggers a new build at once unless a
      // rest or back-off is still running.
      if (s_.user_pause.load() || s_.power_pause.with_lock([](uint8_t& p) { return p; }) != 255) {
        s_.current_work.with_lock([](auto& w) { w.reset(); });
        s_.capped.store(false);
      } else {
        maybe_build(now);
      }
      // Sampling goes on during a pause, so the reported rate sinks to zero as older samples leave
      // the window.
      if (!last_sample_ || now - *last_sample_ >= 1s) {
        last_sample_ = now;
        const uint64_t total = s_.total_hashes.load();
        s_.samples.with_lock([&](std::deque<HashSample>& q) { push_sample(q, {now, total}); });
      }
      if (!s_.rest(kTick)) return;
    }
  }

 private:
  void power_check(SteadyClock::time_point now) {
    if (last_power_ && now - *last_power_ < 2s) return;
    last_power_ = now;
    const std::optional<float> t = s_.gpu ? s_.gpu->temperature() : probe_.cpu_temperature();
    s_.temperature.with_lock([&](std::optional<float>& v) { v = t; });
    Guarded<uint8_t>::Lock p(s_.power_pause);
    if (settings_.pause_on_battery && probe_.on_battery() == true) {
      *p = 0;
      return;
    }
    // Ten degrees of hysteresis. With a maximum of 80 the pause begins at 80 and ends only below
    // 70, so the miner doesn't flap around the limit. Without a reading there is no heat pause.
    const float threshold = *p == 1 ? settings_.max_temperature - 10.0f : settings_.max_temperature;
    *p = t && *t >= threshold ? 1 : 255;
  }

  // Builds when there is no work, the tip has moved, a block was found, or the work is 20 seconds
  // old. A recent block or a running back-off postpones this. The tip is asked for at most once a
  // second although the loop ticks every 200 ms, and a failed tip query doesn't count as a change.
  void maybe_build(SteadyClock::time_point now) {
    const std::shared_ptr<const MinerWork> work = locked_copy(s_.current_work);
    const auto last_block = locked_copy(s_.last_block_at);
    const bool resting = last_block && now - *last_block < settings_.rest_after_block;
    bool stale = false;
    if (work && now - last_poll_ >= 1s) {
      last_poll_ = now;
      auto tip = source_.tip_id();
      stale = tip && *tip != work->block.header.prev_id;
    }
    const bool build = !work || stale || s_.found.load() || now - work->created >= kStaleAge;
    if (!build || resting) return;
    if (not_before_ && now < *not_before_) return;
    auto built = build_and_publish(work, now);
    if (built) return;
    // At the cap, mining has to cease, so the work is withdrawn and no error is shown. After other
    // failures this code leaves the slot alone, and workers carry on with whatever work is still
    // there.
    if (built.error().capped) {
      s_.current_work.with_lock([](auto& w) { w.reset(); });
      s_.set_last_error(std::nullopt);
    } else {
      s_.set_last_error(built.error().text);
    }
    not_before_ = now + delay_;
    delay_ = next_backoff(delay_);
  }

  // The tip, memory, epoch and period checks of KawPow work; records a
  // changed epoch or period once both pass.
  Result<void, std::string> check_kawpow_work(const KawpowJob& job, SteadyClock::time_point now) {
    auto tip = source_.tip_height();
    if (!tip) return fail(tip.error().text());
    const uint64_t epoch = job.height / kKawpowEpoch;
    const uint64_t period = job.height / kKawpowPeriod;
    // Allows one epoch beyond that of the next block. With the tip at 7,499 the next block is in
    // epoch 1, so work up to epoch 2 passes, which ends at height 22,499. Without a known tip this
    // check is skipped.
    if (*tip) {
      const uint64_t next = **tip == UINT64_MAX ? UINT64_MAX : **tip + 1;
      if (epoch > next / kKawpowEpoch + 1) {
        return fail(fmt::format(
            "the node's KawPow work is for block {}, epoch {}, far past its own tip at block {}; refused",
            job.height, epoch, **tip));
      }
    }
    auto fits = gpu::check_kawpow_memory(epoch, s_.gpu->memory());
    if (!fits) return fail(fits.error());
    const bool new_epoch = epoch != last_epoch_;
    const bool new_period = period != last_period_;
    if (new_epoch && epoch_at_ && now - *epoch_at_ < kEpochWindow)
      return fail(fmt::format("the node changed the KawPow epoch again within {} s; waiting", 60));
    if (new_period && period_at_ && now - *period_at_ < kPeriodWindow)
      return fail(fmt::format("the node changed the KawPow period again within {} s; waiting", 10));
    // Recorded only after both window checks, so refused work neither becomes the reference nor
    // restarts a waiting period.
    if (new_epoch) {
      last_epoch_ = epoch;
      epoch_at_ = now;
    }
    if (new_period) {
      last_period_ = period;
      period_at_ = now;
    }
    return {};
  }

  void reset_backoff() {
    not_before_.reset();
    delay_ = 200ms;
  }

  // Checks run before anything shared is replaced: template, job, then the limits on KawPow or
  // seed changes. After that the current work is either renewed in place or superseded by new work
  // under a new sequence.
  Result<void, BuildFailure> build_and_publish(const std::shared_ptr<const MinerWork>& work,
                                               SteadyClock::time_point now) {
    auto block = source_.block_template(settings_.payout, settings_.algorithm);
    const bool capped = !block && block.error().kind == WorkError::Kind::Capped;
    s_.capped.store(capped);
    if (!block) return fail(BuildFailure{capped, block.error().text()});
    const std::optional<uint256_t> share = source_.share_target(*block);
    auto job = job_for(*block, share, s_.gpu != nullptr);
    if (!job) return fail(BuildFailure{false, job.error()});
    if (const auto* kp = std::get_if<KawpowJob>(&*job)) {
      auto checked = check_kawpow_work(*kp, now);
      if (!checked) return fail(BuildFailure{false, checked.error()});
    }
    if (std::holds_alternative<RandomxJob>(*job)) {
      const Hash32& seed = std::get<RandomxJob>(*job).seed;
      // A new seed means rebuilding the cache and perhaps the dataset, so changes are limited to
      // one per minute. The first seed always passes because no time is recorded yet.
      if (seed != last_seed_) {
        if (seed_at_ && now - *seed_at_ < kSeedWindow)
          return fail(BuildFailure{
              false, "the node changed the RandomX seed again within 60 s; waiting before building another"});
        last_seed_ = seed;
        seed_at_ = now;
      }
    }
    // The same template again keeps its sequence, so workers continue from their current nonces
    // instead of repeating the range from the start.
    if (work && work->block == *block && share == last_share_ && source_.nonce_base() == work->nonce_base) {
      Guarded<std::shared_ptr<const MinerWork>>::Lock cw(s_.current_work);
      // A worker may have claimed the work since the pointer was copied. Then nothing is renewed,
      // and the empty slot leads to a fresh build on a later tick.
      if (*cw && (*cw)->sequence == work->sequence) {
        s_.found.store(false);
        // Published work is const and may be in use by workers, so the new time goes into a copy.
        auto renewed = std::make_shared<MinerWork>(**cw);
        renewed->created = now;
        renewed->share = source_.share_target(*block).has_value();
        renewed->nonce_base = source_.nonce_base();
        *cw = std::move(renewed);
      }
      reset_backoff();
      return {};
    }
    if (std::holds_alternative<RandomxJob>(*job)) {
      // Workers must find no work while the data is being replaced. If preparation fails, the slot
      // stays empty and the build is retried after the back-off.
      s_.current_work.with_lock([](auto& w) { w.reset(); });
      auto ready = prepare_randomx(s_, probe_, settings_.full_dataset, settings_.large_pages, threads_,
                                   std::get<RandomxJob>(*job).seed);
      if (!ready) return fail(BuildFailure{false, ready.error()});
    }
    auto next = std::make_shared<MinerWork>();
    next->sequence = ++works_;
    next->job = std::move(*job);
    next->block = std::move(*block);
    next->created = now;
    next->nonce_base = source_.nonce_base();
    next->share = share.has_value();
    // Cleared before publishing. Done afterwards, it could wipe out the flag of a worker that had
    // already found a block in the new work.
    s_.found.store(false);
    s_.current_work.with_lock([&](auto& w) { w = std::move(next); });
    last_share_ = share;
    s_.set_last_error(std::nullopt);
    reset_backoff();
    return {};
  }

  MinerShared& s_;
  WorkSource& source_;
  PowerProbe& probe_;
  const MinerSettings& settings_;
  uint64_t threads_;
  std::optional<SteadyClock::time_point> last_power_, last_sample_, not_before_, seed_at_, epoch_at_,
      period_at_;
  std::optional<uint64_t> last_epoch_, last_period_;
  SteadyClock::time_point last_poll_;
  std::chrono::milliseconds delay_ = 200ms;
  std::optional<Hash32> last_seed_;
  std::optional<uint256_t> last_share_;
  uint64_t works_ = 0;
};

// The nonce, RandomX machine and GPU back-off are private to one thread. Worker i of n tries
// nonce_base + i and then every n-th nonce, so the threads share a range without overlap: base
// 1000, i = 2 and n = 4 give 1002, 1006, 1010.
class Worker {
 public:
  Worker(MinerShared& shared, WorkSource& source, uint64_t index, uint64_t count)
      : s_(shared), source_(source), i_(index), n_(std::max<uint64_t>(count, 1)) {}

  void run() {
    while (!s_.stop.load()) {
      std::shared_ptr<const MinerWork> w = locked_copy(s_.current_work);
      if (!w) {
        s_.rest(kIdleStep);
        continue;
      }
      if (!sequence_ || *sequence_ != w->sequence) {
        sequence_ = w->sequence;
        nonce_ = source_.nonce_base() + i_;
      }
      std::optional<uint64_t> hit;
      if (const auto* job = std::get_if<Sha256dJob>(&w->job)) {
        hit = sha256d_batch(*job);
      } else if (const auto* job = std::get_if<RandomxJob>(&w->job)) {
        // Goes back to reading the slot rather than waiting for this seed, so a worker isn't held
        // up by work that has since been replaced.
        if (!ready_for(job->seed)) continue;
        hit = randomx_batch(*job);
      } else if (const auto* job = std::get_if<KawpowJob>(&w->job); job && s_.gpu) {
        std::optional<Hash32> mix;
        hit = gpu_search(*job, mix);
        if (hit) hand_back(*w, *hit, mix);
        continue;
      } else {
        s_.rest(kIdleStep);
        continue;
      }
      if (hit) hand_back(*w, *hit, std::nullopt);
    }
  }

 private:
  // One search of the card's batch; a failure waits out the back-off.
  std::optional<uint64_t> gpu_search(const KawpowJob& job, std::optional<Hash32>& mix) {
    GpuDevice& gpu = *s_.gpu;
    const uint64_t batch = gpu.batch();
    const uint64_t epoch = job.height / kKawpowEpoch;
    const bool new_epoch = !gpu_epoch_ || *gpu_epoch_ != epoch;
    // gpu_epoch_ is set only after a search succeeds, so a retry after a failure raises the
    // preparing flag again.
    if (new_epoch) s_.preparing.store(true);
    const GpuSearchOutcome r = gpu.kawpow_search(job.header_hash, job.height, job.target, nonce_, batch);
    if (new_epoch) s_.preparing.store(false);
    if (r.kind == GpuSearchOutcome::Kind::Failed) {
      s_.set_last_error(gpu.name() + ": " + r.text);
      // Sleeps in short steps and leaves early on a stop. nonce_ hasn't moved, so the same range
      // is searched again unless new work arrives.
      for (auto left = gpu_backoff_; left > 0ms && !s_.stop.load();) {
        const auto step = std::min<std::chrono::milliseconds>(left, 100ms);
        if (!s_.rest(step)) break;
        left -= step;
      }
      // The waits run 1, 2, 4, 8, 16, 32 and then 60 seconds, because the value is capped at 30
      // before it is doubled.
      gpu_backoff_ = std::min<std::chrono::milliseconds>(gpu_backoff_, 30s) * 2;
      return std::nullopt;
    }
    nonce_ += batch;
    gpu_epoch_ = epoch;
    gpu_backoff_ = 1s;
    s_.total_hashes.fetch_add(batch);
    if (r.kind == GpuSearchOutcome::Kind::NotFound) return std::nullopt;
    mix = r.mix;
    return r.nonce;
  }

  // On a hit nonce_ still points at the winning nonce, and k counts that try as well. Stepping
  // past it is left to hand_back.
  std::optional<uint64_t> sha256d_batch(const Sha256dJob& job) {
    for (uint64_t k = 1; k <= kShaBatch; ++k) {
      if (hasher::sha256d_try(job, nonce_)) {
        s_.total_hashes.fetch_add(k);
        return nonce_;
      }
      nonce_ += n_;
    }
    s_.total_hashes.fetch_add(kShaBatch);
    return std::nullopt;
  }

  // Whether this thread's machine is built for the seed; waits while the
  // work loop prepares the data.
  bool ready_for(const Hash32& seed) {
    if (vm_ && vm_seed_ == seed) return true;
    vm_.reset();
    // Seed and data are read under one lock, so data for another seed is never picked up. The
    // copied shared_ptr keeps the data alive while the machine is built.
    auto data = s_.randomx_data.with_lock(
        [&](RandomxData& d) { return d.seed == seed ? d.data : decltype(d.data){}; });
    if (std::holds_alternative<std::monostate>(data)) {
      s_.rest(kIdleStep);
      return false;
    }
    Result<pow_algos::RandomxVm, pow_algos::PowError> vm =
        [&]() -> Result<pow_algos::RandomxVm, pow_algos::PowError> {
      if (auto* ds = std::get_if<std::shared_ptr<const pow_algos::RandomxDataset>>(&data)) {
        auto full = pow_algos::RandomxFullVm::new_(*ds);
        if (!full) return fail(full.error());
        return pow_algos::RandomxVm(std::move(*full));
      }
      return pow_algos::RandomxVm::from_cache(std::get<std::shared_ptr<const pow_algos::RandomxCache>>(data));
    }();
    if (!vm) {
      s_.set_last_error(vm.error().text());
      s_.rest(200ms);
      return false;
    }
    vm_.emplace(std::move(*vm));
    vm_seed_ = seed;
    return true;
  }

  std::optional<uint64_t> randomx_batch(const RandomxJob& job) {
    header_ = job.header;
    for (uint64_t k = 1; k <= kRandomxBatch; ++k) {
      // Writes the nonce little-endian into bytes 177 to 184 of the serialized header, so 0x0102
      // becomes 02 01 followed by zeros. The offset depends on the header's codec layout and must
      // change with it.
      for (int b = 0; b < 8; ++b) header_[177 + b] = static_cast<uint8_t>(nonce_ >> (8 * b));
      if (uint256_from_le(vm_->hash(header_)) <= job.target) {
        s_.total_hashes.fetch_add(k);
        return nonce_;
      }
      nonce_ += n_;
    }
    s_.total_hashes.fetch_add(kRandomxBatch);
    return std::nullopt;
  }

  // Shares and blocks part here. A share is submitted while the work stays published, so one work
  // item can yield many. A block must first be claimed.
  void hand_back(const MinerWork& w, uint64_t nonce, const std::optional<Hash32>& mix) {
    if (w.share) {
      consensus::Block b = w.block;
      b.header.nonce = nonce;
      if (mix) b.header.extra = *mix;
      auto r = source_.submit_block(b);
      if (r)
        s_.shares_accepted.fetch_add(1);
      else
        s_.set_last_error(r.error().text());
      // The GPU path has already advanced nonce_ by its whole batch, so only the CPU paths step on
      // here.
      if (!mix) nonce_ = nonce + n_;
      return;
    }
    // Comparing and emptying under one lock lets a single worker win each sequence. A second hit
    // on the same work, or one on work already replaced, is dropped without being submitted.
    const bool claimed = s_.current_work.with_lock([&](std::shared_ptr<const MinerWork>& cw) {
      if (!cw || cw->sequence != w.sequence) return false;
      cw.reset();
      return true;
    });
    if (!claimed) return;
    consensus::Block b = w.block;
    b.header.nonce = nonce;
    if (mix) b.header.extra = *mix;
    auto r = source_.submit_block(b);
    if (r) {
      s_.blocks_found.fetch_add(1);
      s_.last_block_at.with_lock([](auto& t) { t = SteadyClock::now(); });
    } else {
      s_.set_last_error(r.error().text());
    }
    // Raised after the submission, whatever its result. The work loop may have filled the empty
    // slot while the block was still on its way, and this makes it fetch another template.
    s_.found.store(true);
  }

  MinerShared& s_;
  WorkSource& source_;
  uint64_t i_, n_;
  std::optional<uint64_t> sequence_;
  uint64_t nonce_ = 0;
  std::optional<pow_algos::RandomxVm> vm_;
  Hash32 vm_seed_{};
  Bytes header_;
  std::optional<uint64_t> gpu_epoch_;
  std::chrono::milliseconds gpu_backoff_{1000};
};

}  // namespace

void run_work_loop(MinerShared& shared, WorkSource& source, PowerProbe& probe, const MinerSettings& settings,
                   uint64_t threads) {
  if (shared.stop.load()) return;
  WorkLoop(shared, source, probe, settings, threads).run();
}

void run_worker(MinerShared& shared, WorkSource& source, uint64_t index, uint64_t count) {
  Worker(shared, source, index, count).run();
}

Miner Miner::start_cpu(std::shared_ptr<WorkSource> source, std::shared_ptr<PowerProbe> probe,
                       const MinerSettings& settings) {
  return start(std::move(source), std::move(probe), settings, nullptr);
}

// One worker is required, not just enough: gpu_search advances by the batch size instead of the
// thread count, so two workers would search almost the same nonces.
Miner Miner::start_gpu(std::shared_ptr<WorkSource> source, std::shared_ptr<PowerProbe> probe,
                       const MinerSettings& settings, std::shared_ptr<GpuDevice> gpu) {
  MinerSettings one = settings;
  one.threads = 1;
  one.algorithm = Algo::KawPow;
  return start(std::move(source), std::move(probe), one, std::move(gpu));
}

// Zero threads becomes one, and more than twice the CPU count is cut down. Each thread holds its
// own references to the shared state, source and probe, so these outlive the Miner object if need
// be.
Miner Miner::start(std::shared_ptr<WorkSource> source, std::shared_ptr<PowerProbe> probe,
                   const MinerSettings& settings, std::shared_ptr<GpuDevice> gpu) {
  const uint64_t p = cpu_count();
  const uint64_t n = settings.threads == 0 ? 1 : std::min(settings.threads, 2 * p);
  Miner m;
  m.shared_ = std::make_shared<MinerShared>();
  m.shared_->gpu = std::move(gpu);
  m.algorithm_ = settings.algorithm;
  try {
    for (uint64_t i = 0; i < n; ++i) {
      m.handles_.emplace_back(
          [shared = m.shared_, source, i, n] { guarded_body([&] { run_worker(*shared, *source, i, n); }); });
      ++m.threads_;
    }
    m.handles_.emplace_back([shared = m.shared_, source, probe, settings, n] {
      guarded_body([&] { run_work_loop(*shared, *source, *probe, settings, n); });
    });
  } catch (const std::system_error&) {
    // Threads started before the failure stay in handles_ for stop() to join, and threads_ counts
    // only the workers that did start.
    m.shared_->set_last_error(std::string("failed to spawn thread"));
  }
  return m;
}

// Its own threads are stopped first, since destroying a joinable std::thread ends the program. The
// source is left without shared state, so its stop() does nothing and its stats() returns
// defaults.
Miner& Miner::operator=(Miner&& other) noexcept {
  if (this != &other) {
    stop();
    handles_ = std::move(other.handles_);
    shared_ = std::move(other.shared_);
    threads_ = other.threads_;
    algorithm_ = other.algorithm_;
  }
  return *this;
}

// The request has to come before the joins, which would otherwise wait forever. Calling it again
// is harmless because handles_ is empty by then.
void Miner::stop() {
  if (shared_) shared_->request_stop();
  for (std::thread& t : handles_)
    if (t.joinable()) t.join();
  handles_.clear();
}

// The mode, temperature, error and note locks are held until return. Code that takes several of
// them must keep this order, or it could deadlock with a reader here.
MinerStats Miner::stats() const {
  MinerStats out;
  if (!shared_) return out;
  MinerShared& s = *shared_;
  out.hashes_per_second = s.samples.with_lock([](std::deque<HashSample>& q) { return hash_rate(q); });
  out.algorithm = algorithm_;
  Guarded<RandomxMode>::Lock mode(s.randomx_mode);
  out.randomx_light = mode->light;
  out.randomx_extra = mode->extra;
  out.preparing = s.preparing.load();
  const bool user = s.user_pause.load();
  out.threads = threads_;
  out.total_hashes = s.total_hashes.load();
  out.blocks_found = s.blocks_found.load();
  out.shares_accepted = s.shares_accepted.load();
  // A user pause hides a power pause. The stored byte is cast directly, so PauseState must keep
  // the same numbers as power_check.
  out.pause = user ? PauseState::User
                   : static_cast<PauseState>(s.power_pause.with_lock([](uint8_t& p) { return p; }));
  Guarded<std::optional<float>>::Lock temp(s.temperature);
  Guarded<std::optional<std::string>>::Lock err(s.last_error);
  Guarded<RandomxMemoryNote>::Lock note(s.memory_note);
  out.temperature = *temp;
  out.last_error = *err;
  out.memory_note = *note;
  out.capped = s.capped.load();
  if (s.gpu) out.gpu_name = s.gpu->name();
  return out;
}

}  // namespace tallwick::miner
