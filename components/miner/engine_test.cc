/*
 * Tests the mining lane from outside, through Miner's public interface, and its pure helpers
 * directly. A scripted work source hands out templates and keeps what comes back, a fake sysfs
 * tree supplies battery and heat, and a fake card answers searches from a queue. A typical test
 * sets up its fake, starts a lane, polls with eventually() until an effect of the lane's threads
 * shows, then checks the stats, the shared state or the submitted blocks. Fake fields without a
 * locking setter are set before the lane starts, because its threads read them from then on.
 */
#include "components/miner/engine.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "components/consensus/model/params.h"
#include "components/consensus/pow/pow.h"
#include "components/miner/testing.h"
#include "components/miner/topology.h"

namespace tallwick::miner {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::process_threads;

// Bits whose target passes about half of all hashes.
constexpr uint32_t kEasyBits = 0x207fffff;

// A scripted work source: numbered templates on a tip the test moves.
class FakeSource : public WorkSource {
 public:
  Result<consensus::BlockId, std::string> tip_id() override {
    std::lock_guard l(m_);
    return tip_;
  }
  Result<std::optional<uint64_t>, WorkError> tip_height() override { return std::optional<uint64_t>(); }
  // The counter goes up before the refusal is looked at, so refused requests count as templates
  // too. With changing_ on, the header time is that number and makes each block distinct; with it
  // off, an unmoved tip yields an equal block each time.
  Result<consensus::Block, WorkError> block_template(const Hash32&, consensus::Algo algo) override {
    std::lock_guard l(m_);
    ++templates_;
    if (refusal_) return fail(*refusal_);
    consensus::Block b;
    b.header.prev_id = tip_;
    b.header.bits = bits_;
    b.header.algo = algo;
    b.header.time = changing_ ? templates_ : 1;
    // RandomX reads its seed from the header's extra field; other algorithms get zeros there.
    b.header.extra = algo == consensus::Algo::RandomX ? seed_ : Hash32{};
    // One empty transaction stands as the coinbase, without which KawPow work is refused.
    b.transactions.emplace_back();
    return b;
  }
  // The block is recorded before the verdict, so submitted() also holds rejected blocks, and a
  // test can see a block here before the lane has dealt with the answer.
  Result<void, WorkError> submit_block(const consensus::Block& b) override {
    std::lock_guard l(m_);
    submitted_.push_back(b);
    if (reject_) return fail(WorkError::other("rejected here"));
    return {};
  }
  // While share_ is unset the lane has just the block's own target to meet.
  std::optional<uint256_t> share_target(const consensus::Block&) override {
    std::lock_guard l(m_);
    return share_;
  }
  // Reads base_ without the lock, which holds only because tests set it before they start a lane.
  uint64_t nonce_base() override { return base_; }

  void set_tip(uint8_t b) {
    std::lock_guard l(m_);
    tip_.fill(b);
  }
  // Takes effect from the next template request; nullopt makes the source serve again.
  void refuse(std::optional<WorkError> e) {
    std::lock_guard l(m_);
    refusal_ = std::move(e);
  }
  std::vector<consensus::Block> submitted() {
    std::lock_guard l(m_);
    return submitted_;
  }
  uint64_t templates() {
    std::lock_guard l(m_);
    return templates_;
  }

  std::mutex m_;
  consensus::BlockId tip_{};
  uint32_t bits_ = kEasyBits;
  Hash32 seed_{};
  bool changing_ = true;
  bool reject_ = false;
  std::optional<uint256_t> share_;
  std::optional<WorkError> refusal_;
  uint64_t base_ = 0;
  uint64_t templates_ = 0;
  std::vector<consensus::Block> submitted_;
};

// Double SHA-256 needs no RandomX cache or dataset, so lanes begin hashing quickly. Mainnet
// defaults are used because regtest's 5 s rest after each block would slow the tests that wait for
// several blocks.
MinerSettings sha_settings(uint64_t threads) {
  MinerSettings s = MinerSettings::new_(Hash32{}, common::Network::Mainnet);
  s.algorithm = consensus::Algo::Sha256d;
  s.threads = threads;
  s.pause_on_battery = true;
  return s;
}

TEST(MinerLane, FindsBlocksEachClaimedOnceAndJoinsItsThreadsWhenDropped) {
  auto source = std::make_shared<FakeSource>();
  // Counted before the lane exists, so the later comparisons measure just the threads the lane
  // adds and must give back.
  const std::size_t before = process_threads();
  {
    Miner m = Miner::start_cpu(source, std::make_shared<NullPowerProbe>(), sha_settings(4));
    // Four threads are asked for, but a lane gets no more than twice the processor count, so a
    // single-processor machine yields 2.
    EXPECT_EQ(m.threads(), std::min<uint64_t>(4, 2 * cpu_count()));
    // The extra one is the work-loop thread, which threads() leaves out.
    EXPECT_EQ(process_threads(), before + m.threads() + 1);
    ASSERT_TRUE(eventually([&] { return m.stats().blocks_found >= 3; }));
    // Stats are not atomic across fields, so the lane is stopped first; with its threads joined,
    // the two counters compared below stand still.
    m.stop();
    const MinerStats st = m.stats();
    EXPECT_GE(st.total_hashes, st.blocks_found);
    EXPECT_EQ(st.algorithm, consensus::Algo::Sha256d);
  }
  EXPECT_EQ(process_threads(), before);
  // Every template was handed back at most once, each solution meets its bits.
  std::set<uint64_t> seen;
  for (const consensus::Block& b : source->submitted()) {
    // The time is the template's number, so a second insert of the same value means that two
    // threads claimed one piece of work.
    EXPECT_TRUE(seen.insert(b.header.time).second) << "template " << b.header.time << " submitted twice";
    EXPECT_TRUE(consensus::pow::hash_meets_target(b.header.hash(), false,
                                                  *consensus::pow::target_from_bits(b.header.bits)));
  }
}

TEST(MinerLane, ThreadCountsAreOneForZeroAndAtMostTwicetheProcessors) {
  auto source = std::make_shared<FakeSource>();
  // With no work served the threads have nothing to hash, and the test looks at the thread count
  // alone.
  source->refuse(WorkError::other("nothing to do"));
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 1}, {1, 1}, {2 * cpu_count() + 5, 2 * cpu_count()}};
  for (auto [asked, got] : cases) {
    Miner m = Miner::start_cpu(source, std::make_shared<NullPowerProbe>(), sha_settings(asked));
    EXPECT_EQ(m.threads(), got) << asked;
    EXPECT_EQ(m.stats().threads, got);
  }
}

// A source whose nonce base throws ends every hashing thread abnormally.
class ThrowingSource : public FakeSource {
 public:
  // The first call returns 0 and each later one throws. fetch_add returns the count before the
  // call, so calls 0, 1, 2 give one answer and two exceptions.
  uint64_t nonce_base() override {
    if (calls_.fetch_add(1) > 0) throw std::runtime_error("broken source");
    return 0;
  }
  std::atomic<int> calls_{0};
};

TEST(MinerLane, StoppingALaneWhoseHashingThreadsFailedStillReturns) {
  auto source = std::make_shared<ThrowingSource>();
  // An unreachable target keeps found blocks out of the way, so the exceptions are what ends the
  // hashing.
  source->bits_ = 0x03000001;
  const std::size_t before = process_threads();
  {
    Miner m = Miner::start_cpu(source, std::make_shared<NullPowerProbe>(), sha_settings(2));
    // Three calls mean one answered and two that throw, one for each of the two hashing threads.
    // Leaving the scope then has to join threads that ended early without hanging.
    ASSERT_TRUE(eventually([&] { return source->calls_.load() >= 3; }));
  }
  EXPECT_EQ(process_threads(), before);
}

TEST(MinerLane, StatsRightAfterStartShowNothingYet) {
  auto source = std::make_shared<FakeSource>();
  // Without the refusal a block could be found before the stats are read, since the easy bits pass
  // about every second hash. The last error is not checked, because the refusal may or may not
  // have reached it yet.
  source->refuse(WorkError::other("nothing to do"));
  Miner m = Miner::start_cpu(source, std::make_shared<NullPowerProbe>(), sha_settings(1));
  const MinerStats s = m.stats();
  EXPECT_EQ(s.hashes_per_second, 0u);
  EXPECT_EQ(s.blocks_found, 0u);
  EXPECT_EQ(s.shares_accepted, 0u);
  EXPECT_EQ(s.pause, PauseState::None);
  EXPECT_EQ(s.temperature, std::nullopt);
  EXPECT_EQ(s.randomx_light, std::nullopt);
  // 2 means nothing to report: a SHA-256 lane makes no RandomX data and so leaves the note at its
  // default.
  EXPECT_EQ(s.memory_note.availability, 2u);
  EXPECT_EQ(s.gpu_name, std::nullopt);
}

TEST(MinerLane, SharesKeepTheWorkAndThreadsNeverTryTheSameNonce) {
  auto source = std::make_shared<FakeSource>();
  // One unchanging block for the whole run means that a nonce seen twice really is the same
  // attempt repeated.
  source->changing_ = false;
  // The largest target lets every hash pass as a share, so each nonce tried shows up in the
  // submissions.
  source->share_ = std::numeric_limits<uint256_t>::max();
  source->base_ = uint64_t{0x00ff} << 48;
  const uint64_t n = std::min<uint64_t>(4, 2 * cpu_count());
  Miner m = Miner::start_cpu(source, std::make_shared<NullPowerProbe>(), sha_settings(4));
  // Every thread hands shares back, each from its own first nonce on.
  auto all_started = [&] {
    std::set<uint64_t> firsts;
    // Counts distinct offsets from the base below n: with n = 4 the nonces base+0 to base+3 must
    // all appear. The subtraction is unsigned, so a nonce below the base wraps to a huge offset
    // and is not counted here; the check after the stop catches it.
    for (const consensus::Block& b : source->submitted())
      if (b.header.nonce - source->base_ < n) firsts.insert(b.header.nonce);
    return firsts.size() == n;
  };
  ASSERT_TRUE(eventually(all_started));
  m.stop();
  std::set<uint64_t> nonces;
  for (const consensus::Block& b : source->submitted()) {
    EXPECT_TRUE(nonces.insert(b.header.nonce).second) << b.header.nonce;
    EXPECT_GE(b.header.nonce, source->base_);
  }
  // About half of these hashes also meet the block's own bits, yet on share work each accepted
  // submission counts as a share and none as a block. The lane is stopped by now, so no submission
  // is still on its way to the counter.
  EXPECT_EQ(m.stats().blocks_found, 0u);
  EXPECT_EQ(m.stats().shares_accepted, source->submitted().size());
}

TEST(MinerLane, ARejectedBlockBecomesTheLastErrorAndNewWorkIsBuilt) {
  auto source = std::make_shared<FakeSource>();
  source->reject_ = true;
  Miner m = Miner::start_cpu(source, std::make_shared<NullPowerProbe>(), sha_settings(2));
  // A second submission shows that the lane went on after the first rejection instead of staying
  // on the refused block.
  ASSERT_TRUE(eventually([&] { return source->submitted().size() >= 2; }));
  EXPECT_EQ(m.stats().blocks_found, 0u);
  // Polled, not read once: the source records the block before it returns the rejection, so the
  // text reaches the stats a little later.
  ASSERT_TRUE(
      eventually([&] { return m.stats().last_error == std::optional<std::string>("rejected here"); }));
}

TEST(MinerLane, NoticesTheTipMovingAndBuildsOnTheNewOne) {
  auto source = std::make_shared<FakeSource>();
  source->bits_ = 0x03000001;  // a target no hash meets: the work only goes stale
  Miner m = Miner::start_cpu(source, std::make_shared<NullPowerProbe>(), sha_settings(1));
  // The tip moves only after work on the old one is in place; otherwise the very first template
  // could already carry the new tip and nothing would be noticed.
  ASSERT_TRUE(
      eventually([&] { return m.shared()->current_work.with_lock([](auto& w) { return w != nullptr; }); }));
  source->set_tip(7);
  consensus::BlockId seven;
  seven.fill(7);
  ASSERT_TRUE(eventually(
      [&] {
        return m.shared()->current_work.with_lock(
            [&](auto& w) { return w && w->block.header.prev_id == seven; });
      },
      5s));
  const uint64_t seq = m.shared()->current_work.with_lock([](auto& w) { return w->sequence; });
  // The first work has at least number 1 and a different block raises it. The test asks for a
  // minimum because the changing templates may have raised it further.
  EXPECT_GE(seq, 2u);
}

TEST(MinerLane, TheSameBlockAgainRenewsTheWorkUnderItsNumber) {
  auto source = std::make_shared<FakeSource>();
  source->bits_ = 0x03000001;
  source->changing_ = false;
  Miner m = Miner::start_cpu(source, std::make_shared<NullPowerProbe>(), sha_settings(1));
  // Returns a copy of the shared pointer, so the work held in `first` stays readable after the
  // lane has replaced it.
  auto work = [&] { return m.shared()->current_work.with_lock([](auto& w) { return w; }); };
  ASSERT_TRUE(eventually([&] { return work() != nullptr; }));
  const auto first = work();
  // After 20 s the loop asks again, gets the same block and renews it.
  ASSERT_TRUE(eventually([&] { return work() && work()->created > first->created; }, 40s));
  // An equal block keeps its number and gets just a new creation time. Two templates in all, the
  // initial one and the renewal, show that the loop did not ask more often in between.
  EXPECT_EQ(work()->sequence, first->sequence);
  EXPECT_EQ(work()->block, first->block);
  EXPECT_EQ(source->templates(), 2u);
  const uint64_t hashed = m.stats().total_hashes;
  // Hashing has to go on after the renewal, so the count is taken afterwards and must still climb.
  ASSERT_TRUE(eventually([&] { return m.stats().total_hashes > hashed; }));
}

// Walks the source through three answers: capped, an ordinary refusal, then real templates. The
// cap is a state and not an error, so it sets its flag and leaves last_error empty.
TEST(MinerLane, TheCapLeavesNoErrorAndClearsOnceTheSourceServesAgain) {
  auto source = std::make_shared<FakeSource>();
  source->refuse(WorkError::capped(consensus::Algo::Sha256d));
  Miner m = Miner::start_cpu(source, std::make_shared<NullPowerProbe>(), sha_settings(1));
  ASSERT_TRUE(eventually([&] { return m.stats().capped; }));
  EXPECT_EQ(m.stats().last_error, std::nullopt);
  source->refuse(WorkError::other("the node is busy"));
  ASSERT_TRUE(
      eventually([&] { return m.stats().last_error == std::optional<std::string>("the node is busy"); }));
  // Read straight after the new error appears, so the loop must have cleared the flag by the time
  // the text can be seen.
  EXPECT_FALSE(m.stats().capped);
  source->refuse(std::nullopt);
  ASSERT_TRUE(eventually([&] { return m.stats().blocks_found >= 1; }));
  EXPECT_FALSE(m.stats().capped);
}

// A fake /sys and /proc whose battery and sensor the test changes.
struct FakeMachine {
  testing::TempTree t;
  // Both files of each device exist before a probe is made on this tree. The machine starts on
  // mains power at 50 degrees, a state in which a lane mines.
  FakeMachine() {
    testing::write_file(t.root / "sys/class/power_supply/BAT0/type", "Battery\n");
    battery("Charging");
    testing::write_file(t.root / "sys/class/hwmon/hwmon0/temp1_label", "Package id 0\n");
    heat("50000");
  }
  void battery(const char* status) {
    testing::write_file(t.root / "sys/class/power_supply/BAT0/status", std::string(status) + "\n");
  }
  // The kernel's hwmon files give thousandths of a degree, so "84900" is read as 84.9.
  void heat(const char* milli) {
    testing::write_file(t.root / "sys/class/hwmon/hwmon0/temp1_input", std::string(milli) + "\n");
  }
};

TEST(MinerPause, HoldsOnBatteryAndWhileHotThenResumes) {
  // Declared before the Miner and so destroyed after it: the lane's threads are joined before the
  // tree they read goes away.
  FakeMachine machine;
  auto source = std::make_shared<FakeSource>();
  source->bits_ = 0x03000001;
  Miner m = Miner::start_cpu(source, PowerProbe::new_(machine.t.root), sha_settings(1));
  auto has_work = [&] { return m.shared()->current_work.with_lock([](auto& w) { return w != nullptr; }); };
  // A pause is complete once the state shows and the current work is gone, since the missing work
  // is what leaves the hashing threads idle.
  auto paused_for = [&](PauseState p) { return m.stats().pause == p && !has_work(); };
  ASSERT_TRUE(eventually(has_work));
  EXPECT_EQ(m.stats().temperature, 50.0f);

  machine.battery("Discharging");
  ASSERT_TRUE(eventually([&] { return paused_for(PauseState::Battery); }));
  // Held: the samples go on once a second and the count in them stands.
  const auto paused_at = SteadyClock::now();
  const auto held = [&] {
    return m.shared()->samples.with_lock([&](std::deque<HashSample>& q) {
      // Both of the last two samples must be later than the pause. An earlier one could still lack
      // hashes finished before it, and the size check keeps end()[-2] within the queue.
      return q.size() >= 2 && q.end()[-2].at > paused_at && q.end()[-2].total_hashes == q.back().total_hashes;
    });
  };
  ASSERT_TRUE(eventually(held));
  const uint64_t held_total = m.shared()->samples.with_lock([](auto& q) { return q.back().total_hashes; });
  EXPECT_EQ(m.stats().total_hashes, held_total);
  machine.battery("Full");
  ASSERT_TRUE(eventually([&] { return m.stats().pause == PauseState::None && has_work(); }));
  ASSERT_TRUE(eventually([&] {
    return m.shared()->samples.with_lock([&](auto& q) { return q.back().total_hashes > held_total; });
  }));
  EXPECT_GT(m.stats().hashes_per_second, 0u);

  // 84.9 does not pause, 85.0 does; once hot the lane waits for below 75.0.
  machine.heat("84900");
  // Waits for the new reading to arrive first, or the pause check after it would merely confirm
  // the state at 50 degrees.
  ASSERT_TRUE(eventually([&] { return m.stats().temperature == 84.9f; }));
  EXPECT_EQ(m.stats().pause, PauseState::None);
  machine.heat("85000");
  ASSERT_TRUE(eventually([&] { return paused_for(PauseState::Hot); }));
  machine.heat("75000");
  ASSERT_TRUE(eventually([&] { return m.stats().temperature == 75.0f; }));
  // 75.0 lies below the 85.0 that started the pause but does not end it; the gap of ten degrees
  // keeps a lane from switching on and off around one limit.
  EXPECT_EQ(m.stats().pause, PauseState::Hot);
  machine.heat("74900");
  ASSERT_TRUE(eventually([&] { return m.stats().pause == PauseState::None && has_work(); }));

  // With both reasons present, the user's pause is the one reported. Polling tolerates another
  // state showing briefly on the way there.
  m.shared()->user_pause.store(true);
  machine.battery("Discharging");
  ASSERT_TRUE(eventually([&] { return m.stats().pause == PauseState::User && !has_work(); }));
}

TEST(MinerPause, BatteryIsIgnoredWhenTheSettingIsOff) {
  FakeMachine machine;
  machine.battery("Discharging");
  auto source = std::make_shared<FakeSource>();
  MinerSettings s = sha_settings(1);
  s.pause_on_battery = false;
  Miner m = Miner::start_cpu(source, PowerProbe::new_(machine.t.root), s);
  ASSERT_TRUE(eventually([&] { return m.stats().blocks_found >= 1; }));
  EXPECT_EQ(m.stats().pause, PauseState::None);
}

// Uses made-up time points, so the rate and the ten-second window are checked exactly and without
// waiting.
TEST(HashRate, FromTheOldestAndNewestSampleOfTenSeconds) {
  const auto t0 = SteadyClock::time_point{} + 1000s;
  std::deque<HashSample> q;
  EXPECT_EQ(hash_rate(q), 0u);
  push_sample(q, {t0, 0});
  EXPECT_EQ(hash_rate(q), 0u);
  push_sample(q, {t0 + 500ms, 1000});
  // 1000 hashes over half a second make 2000 a second; a single sample spans no time and gives 0.
  EXPECT_EQ(hash_rate(q), 2000u);
  for (int s = 1; s <= 10; ++s) push_sample(q, {t0 + std::chrono::seconds(s), uint64_t(s) * 100'000});
  // The sample of t0 is exactly 10 s old and stays; t0 + 0.5 s too.
  EXPECT_EQ(q.front().at, t0);
  // Only the ends count: 1,000,000 hashes over 10 s. The uneven step at half a second does not
  // matter.
  EXPECT_EQ(hash_rate(q), 100'000u);
  // One nanosecond more makes the first sample too old, and it is dropped, while the one at half a
  // second is now the front.
  push_sample(q, {t0 + 10s + 1ns, 1'000'000});
  EXPECT_EQ(q.front().at, t0 + 500ms);
  std::deque<HashSample> huge{{t0, 0}, {t0 + 1ms, UINT64_MAX}};
  // That many hashes in a millisecond would be a thousand times more than 64 bits hold, so the
  // rate stops at the largest value instead of wrapping.
  EXPECT_EQ(hash_rate(huge), UINT64_MAX);
}

TEST(MemoryToFree, OnlyAReadingBelowWhatFullModeNeeds) {
  // The fields are availability, available and needed: 2,986,344,448 - 2,000,000,000 leaves
  // 986,344,448 bytes to free.
  EXPECT_EQ(memory_to_free({1, 2'000'000'000, kFullModeBytes}), 986'344'448u);
  EXPECT_EQ(memory_to_free({1, 3'000'000'000, kFullModeBytes}), std::nullopt);
  EXPECT_EQ(memory_to_free({1, kFullModeBytes - 1, kFullModeBytes}), 1u);
  // Without a reading the available amount of 0 means nothing, so no shortage is reported.
  EXPECT_EQ(memory_to_free({0, 0, kFullModeBytes}), std::nullopt);
  EXPECT_EQ(memory_to_free({2, 0, kFullModeBytes}), std::nullopt);
}

TEST(MinerSettingsDefaults, RegtestRestsAndStaysLight) {
  Hash32 payout;
  payout.fill(3);
  const auto r = MinerSettings::new_(payout, common::Network::Regtest);
  EXPECT_EQ(r.rest_after_block, 5s);
  EXPECT_FALSE(r.full_dataset);
  for (auto n : {common::Network::Mainnet, common::Network::Testnet}) {
    const auto s = MinerSettings::new_(payout, n);
    EXPECT_EQ(s.rest_after_block, 0s);
    EXPECT_TRUE(s.full_dataset);
    EXPECT_TRUE(s.large_pages);
    EXPECT_TRUE(s.pause_on_battery);
    EXPECT_EQ(s.max_temperature, 85.0f);
    EXPECT_EQ(s.algorithm, consensus::Algo::RandomX);
    EXPECT_EQ(s.threads, default_threads());
    EXPECT_EQ(s.payout, payout);
  }
}

TEST(WorkLoopBackoff, DoublesFromTwoTenthsToTenSeconds) {
  std::vector<long> got;
  std::chrono::milliseconds d = 200ms;
  for (int i = 0; i < 9; ++i) {
    got.push_back(d.count());
    d = next_backoff(d);
  }
  // Doubling 6400 would give 12800, which is cut to 10000; from there the delay stays put.
  EXPECT_EQ(got, (std::vector<long>{200, 400, 800, 1600, 3200, 6400, 10000, 10000, 10000}));
}

TEST(HashJobs, EachHeaderAlgorithmAndItsFailures) {
  consensus::Block b;
  b.header.bits = kEasyBits;
  const uint256_t easy = *consensus::pow::target_from_bits(kEasyBits);
  const struct {
    consensus::Algo algo;
    uint32_t bits;
    const char* error;
  } refusals[] = {
      {consensus::Algo::Scrypt, kEasyBits, "this lane can't mine algorithm 1"},
      {consensus::Algo::KawPow, kEasyBits, "this lane can't mine algorithm 3"},
      {static_cast<consensus::Algo>(9), kEasyBits, "this lane can't mine algorithm 9"},
      {consensus::Algo::Sha256d, 0, "work has malformed difficulty"},
      {consensus::Algo::RandomX, 0x01fedcba, "work has malformed difficulty"},
  };
  for (const auto& c : refusals) {
    b.header.algo = c.algo;
    b.header.bits = c.bits;
    // The lane flag is left at its default, a processor lane, which is why KawPow is refused here.
    // The block has no transactions either, so the lane is checked before the coinbase.
    auto j = job_for(b, std::nullopt);
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error(), c.error);
  }
  b.header.bits = kEasyBits;
  b.header.algo = consensus::Algo::RandomX;
  b.header.extra.fill(0x42);
  auto rx = job_for(b, uint256_t(5));
  ASSERT_TRUE(rx);
  const auto& r = std::get<RandomxJob>(*rx);
  EXPECT_EQ(r.target, easy);  // a smaller share target leaves the block's
  EXPECT_EQ(r.seed, b.header.extra);
  EXPECT_EQ(r.header.size(), 217u);
  auto shared = job_for(b, easy * 2);
  // The easier of the two targets wins, so a share target above the block's replaces it. Doubling
  // does not overflow: the easy target starts with the byte 0x7f, so its top bit is free.
  EXPECT_EQ(std::get<RandomxJob>(*shared).target, easy * 2);
}

TEST(WorkErrorText, TheCapSentenceCarriesTheAlgorithmNumber) {
  EXPECT_EQ(WorkError::capped(consensus::Algo::RandomX).text(),
            "algorithm 2 has 40 of the last 100 blocks while the cap is in force; wait, or mine another");
  EXPECT_EQ(WorkError::other("block was already submitted").text(), "block was already submitted");
}

}  // namespace
}  // namespace tallwick::miner

namespace tallwick::miner {
namespace {

// A scripted card: answers from a queue, then NotFound; records each call.
class FakeCard : public GpuDevice {
 public:
  std::string name() const override { return "Test Card"; }
  std::optional<float> temperature() const override { return 61.5f; }
  uint64_t batch() const override { return 1'024; }
  std::optional<uint64_t> memory() const override { return memory_; }
  // Each call is recorded before it is answered, so failed searches appear in calls() as well. The
  // target is ignored: the script alone decides what is found.
  GpuSearchOutcome kawpow_search(const Hash32& header_hash, uint64_t height, const uint256_t&, uint64_t start,
                                 uint64_t count) override {
    std::lock_guard l(m_);
    calls_.push_back({header_hash, height, start, count});
    if (answers_.empty()) return GpuSearchOutcome::not_found();
    auto a = answers_.front();
    answers_.pop_front();
    return a;
  }
  struct Call {
    Hash32 header_hash;
    uint64_t height, start, count;
  };
  std::vector<Call> calls() {
    std::lock_guard l(m_);
    return calls_;
  }
  std::mutex m_;
  std::deque<GpuSearchOutcome> answers_;
  std::vector<Call> calls_;
  // Unset means that the card reports no memory size; a test sets it to bring the memory check
  // into play.
  std::optional<uint64_t> memory_;
};

TEST(GpuLane, OneThreadOnKawpowWhateverTheSettingsAsk) {
  auto source = std::make_shared<FakeSource>();
  auto card = std::make_shared<FakeCard>();
  const std::size_t before = process_threads();
  {
    Miner m = Miner::start_gpu(source, std::make_shared<NullPowerProbe>(), sha_settings(6), card);
    EXPECT_EQ(m.threads(), 1u);
    // One hashing thread and one work loop, although the settings ask for six threads.
    EXPECT_EQ(process_threads(), before + 2);
    ASSERT_TRUE(eventually([&] { return card->calls().size() >= 3; }));
    const MinerStats st = m.stats();
    EXPECT_EQ(st.algorithm, consensus::Algo::KawPow);
    EXPECT_EQ(st.gpu_name, std::optional<std::string>("Test Card"));
    // The third search may still be running when the stats are read, so just two finished batches,
    // 2048 hashes, can be counted on.
    EXPECT_GE(st.total_hashes, 2u * 1'024);
    ASSERT_TRUE(eventually([&] { return m.stats().temperature == std::optional<float>(61.5f); }));
  }
  EXPECT_EQ(process_threads(), before);
  // Consecutive ranges of the card's batch from the base, on KawPow work.
  const auto calls = card->calls();
  for (std::size_t i = 0; i + 1 < calls.size() && i < 2; ++i) {
    // Each search must begin where the one before ended; a gap would skip nonces and an overlap
    // would repeat them. The first three calls are enough to show it.
    EXPECT_EQ(calls[i + 1].start, calls[i].start + 1'024);
    EXPECT_EQ(calls[i].count, 1'024u);
  }
  EXPECT_EQ(source->submitted().size(), 0u);
}

TEST(GpuLane, AFoundNonceGoesBackWithItsMixAndAFailureBacksOff) {
  auto source = std::make_shared<FakeSource>();
  auto card = std::make_shared<FakeCard>();
  Hash32 mix{};
  mix.fill(0x5a);
  // The queue is filled before the lane starts, so the first search fails and the second finds
  // nonce 777; after that the card finds nothing more.
  card->answers_.push_back(GpuSearchOutcome::failed("the card fell over"));
  card->answers_.push_back(GpuSearchOutcome::found(777, mix));
  Miner m = Miner::start_gpu(source, std::make_shared<NullPowerProbe>(), sha_settings(1), card);
  ASSERT_TRUE(eventually([&] { return m.stats().last_error.has_value(); }));
  // The card's name is put in front of its own message.
  EXPECT_EQ(m.stats().last_error, std::optional<std::string>("Test Card: the card fell over"));
  ASSERT_TRUE(eventually([&] { return !source->submitted().empty(); }));
  const consensus::Block b = source->submitted().front();
  EXPECT_EQ(b.header.nonce, 777u);
  // For KawPow the extra field carries the mix hash, so nonce and mix must go back together.
  EXPECT_EQ(b.header.extra, mix);
  EXPECT_EQ(b.header.algo, consensus::Algo::KawPow);
  const auto calls = card->calls();
  ASSERT_GE(calls.size(), 2u);
  // The failed search did not advance the nonce; the header hash zeroes nonce and extra.
  EXPECT_EQ(calls[0].start, calls[1].start);
  EXPECT_EQ(calls[0].header_hash, consensus::pow::kawpow_header_hash(b.header));
}

TEST(GpuLane, KawpowWorkNeedsACardACoinbaseAndTheMemory) {
  consensus::Block b;
  b.header.algo = consensus::Algo::KawPow;
  b.header.bits = kEasyBits;
  auto no_coinbase = job_for(b, std::nullopt, true);
  ASSERT_FALSE(no_coinbase);
  EXPECT_EQ(no_coinbase.error(), "work has no coinbase");
  b.transactions.emplace_back();
  b.transactions[0].lock_time = 7'777;
  auto job = job_for(b, std::nullopt, true);
  ASSERT_TRUE(job) << job.error();
  const auto& k = std::get<KawpowJob>(*job);
  // The height is taken from the coinbase's lock_time, not from the header.
  EXPECT_EQ(k.height, 7'777u);
  EXPECT_EQ(k.header_hash, consensus::pow::kawpow_header_hash(b.header));
  EXPECT_EQ(k.target, *consensus::pow::target_from_bits(kEasyBits));

  // A 1 GiB card gets no epoch-1 work: the memory sentence is the lane's error.
  auto source = std::make_shared<FakeSource>();
  auto card = std::make_shared<FakeCard>();
  card->memory_ = uint64_t(1) << 30;
  struct HighSource : FakeSource {
    Result<consensus::Block, WorkError> block_template(const Hash32& p, consensus::Algo a) override {
      auto blk = FakeSource::block_template(p, a);
      // KawPow epochs are 7500 blocks long, so 7500 is the first height of epoch 1. The check
      // before it passes a refusal on untouched.
      if (blk) blk->transactions[0].lock_time = 7'500;
      return blk;
    }
  };
  auto high = std::make_shared<HighSource>();
  Miner m = Miner::start_gpu(high, std::make_shared<NullPowerProbe>(), sha_settings(1), card);
  ASSERT_TRUE(eventually([&] { return m.stats().last_error.has_value(); }));
  EXPECT_EQ(m.stats().last_error,
            std::optional<std::string>("KawPow epoch 1 needs up to 1032 MB of GPU memory, more than the 1024 "
                                       "MB this device has; not built"));
  // The shortage, 1032 MB against 1024, is settled before any search, so the card is not asked
  // once.
  EXPECT_TRUE(card->calls().empty());
}

}  // namespace
}  // namespace tallwick::miner
