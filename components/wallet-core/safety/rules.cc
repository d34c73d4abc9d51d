// The spending-safety rules: the clock, the time step, the own coin's daily
// limit and large-payment wait, swap set-up limits, prices and USD values.
#include <algorithm>

#include "components/common/hash.h"
#include "components/common/uint256.h"
#include "components/wallet-core/safety/state.h"

namespace tallwick::wallet_core::safety {

namespace {

namespace sat = tallwick::saturating;

// A change takes effect only once the device time and the chain time have both reached `at`, so
// moving the device clock forward alone brings nothing nearer. With at = 100, now = 500 and
// chain_time = 90 the answer is still false.
bool due(uint64_t at, uint64_t now, uint64_t chain_time) { return now >= at && chain_time >= at; }

// An entry whose time equals the cutoff stays.
template <class T>
void drop_before(std::vector<T>& list, uint64_t cutoff) {
  std::erase_if(list, [&](const T& s) { return s.time < cutoff; });
}

// An empty value means no limit, so a set limit wins over an empty one, and of two set limits the
// lower wins.
std::optional<uint64_t> stricter(std::optional<uint64_t> a, std::optional<uint64_t> b) {
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

}  // namespace

// The pause starts open-ended, and pause_from_sync tells apply_chain_time to turn it into a
// one-day pause once a chain time is known.
SafetyState SafetyState::reset(std::vector<uint32_t> ended_plans) {
  SafetyState s;
  s.paused_until = kNever;
  s.pause_from_sync = true;
  // std::unique removes only neighbouring duplicates, so the list must be sorted first.
  std::sort(ended_plans.begin(), ended_plans.end());
  ended_plans.erase(std::unique(ended_plans.begin(), ended_plans.end()), ended_plans.end());
  s.ended_plans = std::move(ended_plans);
  return s;
}

// Limits how far a fast device clock can run ahead: the result is at most kAheadOfChain past the
// chain time. A slow device clock passes through unchanged.
uint64_t SafetyState::capped_now(uint64_t now) const {
  return std::min(now, sat::add(chain_time, kAheadOfChain));
}
// New entries are stamped with this. It lies between chain_time and chain_time + kAheadOfChain, so
// a wrong device clock can neither backdate a spend behind the chain nor date it far ahead.
uint64_t SafetyState::safety_clock(uint64_t now) const { return std::max(chain_time, capped_now(now)); }
// Uses capped_now, not safety_clock: a device clock running behind moves the start back, so more
// spends count against the limit, not fewer.
uint64_t SafetyState::window_start(uint64_t now) const { return sat::sub(capped_now(now), kDay); }

// Applies every waiting change whose time has come and drops old spends. The checks below call it
// first, since otherwise they would judge by replaced settings or refuse for a pause that has
// already run out.
void SafetyState::catch_up(uint64_t now) {
  if (pending && due(pending->effective_at, now, chain_time)) {
    settings = pending->settings;
    pending.reset();
  }
  if (paused_until && due(*paused_until, now, chain_time)) paused_until.reset();
  const uint64_t cutoff = sat::sub(capped_now(now), kKeepSpends);
  drop_before(spends, cutoff);
  if (usd.pending && due(usd.pending->effective_at, now, chain_time)) {
    usd.settings = usd.pending->settings;
    usd.pending.reset();
  }
  if (usd.feed_off_at && due(*usd.feed_off_at, now, chain_time)) {
    usd.feed_off = true;
    usd.feed_off_at.reset();
  }
  if (xmr_own_node_pending && due(xmr_own_node_pending->effective_at, now, chain_time)) {
    xmr_own_node = std::move(xmr_own_node_pending->url);
    xmr_own_node_pending.reset();
  }
  drop_before(usd.spends, cutoff);
}

void SafetyState::apply_chain_time(uint64_t clock, bool reorganised) {
  // A reorganised chain sets the time, lower too; a chain without a time
  // (0) tells nothing.
  chain_time = reorganised && clock != 0 ? clock : std::max(chain_time, clock);
  // The first non-zero chain time gives the open-ended pause its end, one day later. Clearing the
  // flag keeps later updates from pushing that end further away.
  if (pause_from_sync && chain_time > 0) {
    paused_until = sat::add(chain_time, kDay);
    pause_from_sync = false;
  }
}

// Own coin.

uint64_t SafetyState::used(uint64_t now, uint64_t history) const {
  const uint64_t start = window_start(now);
  uint64_t sum = 0;
  for (const auto& s : spends)
    if (s.time > start) sum = sat::add(sum, s.amount);
  for (const auto& s : scheduled)
    if (s.created_at > start) sum = sat::add(sum, s.amount);
  return sum == UINT64_MAX ? sum : std::max(sum, history);
}

namespace {

// Reaching the limit exactly is allowed, and a sum that overflows is refused. The error carries
// what is left: with a limit of 100 and 70 used, 30 passes, while 40 is refused with 30. If more
// than the limit is already used, what is left is 0.
SafetyResult<void> daily_test(const std::optional<uint64_t>& limit, uint64_t amount, uint64_t used,
                              SafetyError (*refuse)(uint64_t)) {
  if (!limit) return {};
  const auto total = checked::add(amount, used);
  if (!total || *total > *limit) return fail(refuse(sat::sub(*limit, used)));
  return {};
}

}  // namespace

// Answers false when the payment may go now and true when it is large enough to need the wait.
// Pause, missing chain time and daily limit come back as errors instead. Nothing is recorded here;
// admit_send does that.
SafetyResult<bool> SafetyState::check_own_send(uint64_t amount, const Hash32& to, bool known, uint64_t now,
                                               uint64_t history) {
  catch_up(now);
  if (paused_until) return fail(SafetyError::paused(*paused_until));
  if (chain_time == 0) return fail(SafetyError(SafetyError::Kind::NotSynced));
  TW_TRY(daily_test(settings.daily_limit, amount, used(now, history), SafetyError::over_limit));
  if (known || !settings.large_send) return false;
  const uint64_t start = window_start(now);
  // Adds recent spends to this address and to every address that was not known when paid, so
  // splitting a payment does not avoid the wait. With large_send = 100, after 60 to one new
  // address, 40 to another makes 100 and answers true.
  uint64_t fresh = 0;
  for (const auto& s : spends)
    if (s.time > start && (s.to == to || !s.known)) fresh = sat::add(fresh, s.amount);
  // Unlike the daily limit, reaching this threshold exactly already counts as large, and so does
  // an overflow.
  const auto total = checked::add(amount, fresh);
  return !total || *total >= *settings.large_send;
}

// The returned id names the spend entry, which holds its share of the daily limit from now on. The
// amount is recorded only after all checks pass, so a refused payment uses up nothing.
SafetyResult<uint64_t> SafetyState::admit_send(uint64_t amount, const Hash32& to, bool known, uint64_t now,
                                               uint64_t history) {
  if (TW_TRY(check_own_send(amount, to, known, now, history)))
    return fail(SafetyError(SafetyError::Kind::LargeToNewAddress));
  const uint64_t id = next_id;
  next_id = sat::add(next_id, uint64_t{1});
  spends.push_back({id, safety_clock(now), amount, to, known});
  return id;
}

// The large-payment test is left out because the send waits a day anyway. The daily limit still
// applies, and the entry counts towards it at once through used().
SafetyResult<ScheduledSend> SafetyState::schedule_send(std::string address, uint64_t amount, uint64_t now,
                                                       uint64_t history) {
  catch_up(now);
  if (paused_until) return fail(SafetyError::paused(*paused_until));
  if (chain_time == 0) return fail(SafetyError(SafetyError::Kind::NotSynced));
  TW_TRY(daily_test(settings.daily_limit, amount, used(now, history), SafetyError::over_limit));
  // The wait runs from the later of the raw device time and the chain time, while the creation
  // stamp uses the capped clock. A device clock set ahead therefore lengthens the wait.
  ScheduledSend s{next_id, std::move(address), amount, safety_clock(now),
                  sat::add(std::max(now, chain_time), kDay)};
  next_id = sat::add(next_id, uint64_t{1});
  scheduled.push_back(s);
  return s;
}

SafetyResult<std::pair<ScheduledSend, uint64_t>> SafetyState::admit_scheduled_send(
    uint64_t id, uint64_t amount, const Hash32& to, uint64_t now, uint64_t history) {
  catch_up(now);
  auto it =
      std::find_if(scheduled.begin(), scheduled.end(), [&](const ScheduledSend& s) { return s.id == id; });
  if (it == scheduled.end()) return fail(SafetyError(SafetyError::Kind::ScheduledNotFound));
  // Both clocks must have passed ready_at. As that lies at least a day after created_at, the entry
  // has by then left the window in used(), and the payment counts afresh on the day it is made.
  if (it->ready_at > now || it->ready_at > chain_time)
    return fail(SafetyError(SafetyError::Kind::ScheduledNotReady));
  ScheduledSend entry = std::move(*it);
  scheduled.erase(it);
  // From here on the entry is out of the list, so each refusal must go through this helper or the
  // scheduled send would be lost. It copies the entry back to the end of the list, keeping its id
  // and ready_at.
  auto refuse = [&](SafetyError e) -> SafetyResult<std::pair<ScheduledSend, uint64_t>> {
    scheduled.push_back(entry);
    return fail(std::move(e));
  };
  if (paused_until) return refuse(SafetyError::paused(*paused_until));
  if (chain_time == 0) return refuse(SafetyError(SafetyError::Kind::NotSynced));
  if (auto r = daily_test(settings.daily_limit, amount, used(now, history), SafetyError::over_limit); !r)
    return refuse(r.error());
  const uint64_t hold = next_id;
  next_id = sat::add(next_id, uint64_t{1});
  // Marked as known, so this amount does not add to the large-payment sum for other addresses.
  spends.push_back({hold, safety_clock(now), amount, to, true});
  return std::pair{std::move(entry), hold};
}

// Swap numbers.

SafetyResult<void> SafetyState::hand_out_swap_number(uint32_t n, uint64_t now) {
  const uint64_t start = window_start(now);
  // Dropping times equal to the start matches used(), which counts only entries strictly after it.
  std::erase_if(swap_handed_out, [&](uint64_t t) { return t <= start; });
  if (swap_unlocked.size() >= kMaxUnusedSwaps)
    return fail(SafetyError(SafetyError::Kind::TooManyUnusedSwaps));
  if (swap_handed_out.size() >= kMaxSwapsPerDay)
    return fail(SafetyError(SafetyError::Kind::TooManySwapsToday));
  swap_handed_out.push_back(safety_clock(now));
  swap_unlocked.push_back(n);
  return {};
}

// Taking a number also retires every lower unlocked one: with 5, 7 and 8 unlocked, taking 7 leaves
// only 8. The hand-out times stay, so the daily cap is not freed. swap_next only moves up, and
// taking a number twice changes nothing more.
void SafetyState::take_swap_number(uint32_t n) {
  swap_next = std::max(swap_next, sat::add(n, uint32_t{1}));
  if (std::find(swap_locked.begin(), swap_locked.end(), n) == swap_locked.end()) swap_locked.push_back(n);
  std::erase_if(swap_unlocked, [&](uint32_t u) { return u <= n; });
}

std::vector<uint32_t> SafetyState::unlocked_swap_numbers() const {
  std::vector<uint32_t> out = swap_unlocked;
  std::sort(out.begin(), out.end());
  return out;
}

bool SafetyState::swap_number_taken(uint32_t n) const {
  return std::find(swap_locked.begin(), swap_locked.end(), n) != swap_locked.end();
}

// Prices.

void PriceMark::note_day_high(uint64_t day, uint64_t price, uint64_t today) {
  auto it = std::find_if(highs.begin(), highs.end(), [&](const DayHigh& h) { return h.day == day; });
  if (it != highs.end())
    it->per_coin = std::max(it->per_coin, price);
  else
    highs.push_back({day, price});
  // Today and the seven days before it stay: when today is 100, day 93 is kept and day 92 goes.
  std::erase_if(highs, [&](const DayHigh& h) { return sat::add(h.day, uint64_t{7}) < today; });
  std::stable_sort(highs.begin(), highs.end(),
                   [](const DayHigh& a, const DayHigh& b) { return a.day < b.day; });
  // The list is sorted by day, so cutting from the front removes the oldest days.
  if (highs.size() > kMaxHighs) highs.erase(highs.begin(), highs.end() - kMaxHighs);
}

// An asset not listed gets 0, which has no effect where usd_value takes the highest of its prices.
uint64_t price_floor(std::string_view asset) {
  if (asset == "BTC") return 20'000'000'000;
  if (asset == "ETH") return 600'000'000;
  if (asset == "XMR") return 180'000'000;
  if (asset == "SOL") return 25'000'000;
  if (asset == "LTC") return 20'000'000;
  if (asset == "USDC") return 1'000'000;
  if (asset == "DOGE") return 20'000;
  return 0;
}

Hash32 destination_key(std::string_view asset, std::string_view address) {
  // USDC shares the ETH key, so an address already paid in one of them is recognised in the other.
  const std::string_view ticker = asset == "USDC" ? std::string_view("ETH") : asset;
  Bytes data(ticker.begin(), ticker.end());
  // The zero byte separates ticker from address, so that two different pairs cannot run together
  // into the same bytes.
  data.push_back(0);
  data.insert(data.end(), address.begin(), address.end());
  return common::hash::sha256(data);
}

// A price of 0 is ignored and leaves the old mark in place. Otherwise the mark for the asset is
// updated, or added if there is room.
void SafetyState::record_price(std::string_view asset, uint64_t per_coin, uint64_t now) {
  if (per_coin == 0) return;
  const uint64_t s = safety_clock(now);
  const uint64_t today = s / kDay;
  // The values 0 and 1 have special meanings in first_seen, so a real time starts at 2. A 1 says
  // the price was first seen before any chain time was known; the first later price with a chain
  // time replaces it.
  const uint64_t first = std::max(s, uint64_t{2});
  for (auto& m : usd.latest) {
    if (m.asset != asset) continue;
    // The old price goes into the highs before it is overwritten, so a sudden fall does not at
    // once lower the rate used for limits.
    m.note_day_high(m.time / kDay, m.per_coin, today);
    m.note_day_high(today, per_coin, today);
    m.per_coin = per_coin;
    m.time = s;
    m.seen_wall = now;
    m.disputed = false;
    if (chain_time != 0 && m.first_seen == 1) m.first_seen = first;
    return;
  }
  // With the list full a new asset gets no mark, and usd_value then answers NoPrice for it unless
  // the payment brings its own value.
  if (usd.latest.size() >= kMaxMarks) return;
  usd.latest.push_back(
      {std::string(asset), per_coin, s, now, {{today, per_coin}}, false, chain_time != 0 ? first : 1});
}

std::optional<PriceView> SafetyState::limit_price(std::string_view asset, uint64_t now) const {
  const uint64_t s = safety_clock(now);
  for (const auto& m : usd.latest) {
    if (m.asset != asset) continue;
    PriceView v;
    v.per_coin = m.per_coin;
    v.age = sat::sub(s, m.time);
    // The age is the larger of two measures, by safety clock and by device time. If the device
    // clock now stands more than kAheadOfChain before the time the price was seen, it was set back
    // and the age cannot be known, so it counts as the oldest possible.
    if (m.seen_wall != 0) {
      if (sat::add(now, kAheadOfChain) < m.seen_wall)
        v.age = UINT64_MAX;
      else
        v.age = std::max(v.age, sat::sub(now, m.seen_wall));
    }
    const uint64_t today = s / kDay;
    v.high = m.per_coin;
    // Highs are trimmed only when a price is recorded, so ones that have grown too old since then
    // must be skipped here.
    for (const auto& h : m.highs)
      if (sat::add(h.day, uint64_t{7}) >= today) v.high = std::max(v.high, h.per_coin);
    v.floor = price_floor(asset);
    v.disputed = m.disputed;
    // A first_seen of 0 is never new, 1 stays new until a chain time is known, and any other value
    // is new for kNewFor.
    v.fresh = m.first_seen == 0 ? false : m.first_seen == 1 ? true : sat::sub(s, m.first_seen) < kNewFor;
    return v;
  }
  return std::nullopt;
}

// Values a payment high when in doubt. It takes the highest of current price, recent high and
// floor, doubles it if the price is stale, disputed or new, includes the fee and rounds up. With
// price 50, high 60 and floor 40, a stale rate is 120; 15 units at one decimal then give 15 * 120
// / 10 = 180.
SafetyResult<uint64_t> SafetyState::usd_value(const CoinPayment& p, uint64_t now) const {
  if (p.value) return *p.value > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(*p.value);
  const auto view = limit_price(p.asset, now);
  if (!view) return fail(SafetyError(SafetyError::Kind::NoPrice));
  uint64_t rate = std::max({view->per_coin, view->high, view->floor});
  if (view->age > kStaleAfter || view->disputed || view->fresh) rate = sat::mul(rate, uint64_t{2});
  if (p.asset == "USDC" && rate <= 1'000'000) rate = 1'000'000;
  // 10^38 is the largest power of ten that fits in 128 bits; one more decimal would overflow the
  // scale.
  if (p.decimals > 38) return fail(SafetyError(SafetyError::Kind::NoPrice));
  uint128_t scale = 1;
  for (uint32_t i = 0; i < p.decimals; ++i) scale *= 10;
  // The sum is below 2^65 and the product below 2^129: exact in 256 bits.
  const uint256_t product = uint256_t(uint128_t{p.amount_units} + p.fee_units) * rate;
  const uint256_t d(scale);
  uint256_t q = product / d;
  // Rounding up keeps tiny payments from counting as zero: a product of 3 divided by 10 gives 1.
  if (product % d != 0) ++q;
  if (q > uint256_t(UINT64_MAX)) return UINT64_MAX;
  return static_cast<uint64_t>(q);
}

// Follows the same counting as used(), with values fixed when each entry was made, so later price
// changes do not alter what is already used.
uint64_t SafetyState::usd_used(uint64_t now, uint64_t history_value) const {
  const uint64_t start = window_start(now);
  uint64_t sum = 0;
  for (const auto& s : usd.spends)
    if (s.time > start) sum = sat::add(sum, s.value);
  for (const auto& s : usd.scheduled)
    if (s.created_at > start) sum = sat::add(sum, s.value);
  return sum == UINT64_MAX ? sum : std::max(sum, history_value);
}

// Being const, it cannot call catch_up, so callers must do so first or an expired pause would
// still refuse.
SafetyResult<void> SafetyState::check_usd_limit(uint64_t value, uint64_t now, uint64_t history_value) const {
  if (paused_until) return fail(SafetyError::paused(*paused_until));
  if (chain_time == 0) return fail(SafetyError(SafetyError::Kind::NotSynced));
  return daily_test(usd.settings.daily_limit, value, usd_used(now, history_value),
                    SafetyError::over_usd_limit);
}

namespace {

bool paid_long_enough(const SafetyState& s, const Hash32& key, uint64_t now) {
  // The slower clock decides. While no chain time is known this is 0, and no destination passes.
  const uint64_t both = std::min(now, s.chain_time);
  for (const auto& p : s.usd.paid)
    if (p.to == key && sat::add(p.time, kDay) <= both) return true;
  return false;
}

}  // namespace

// As in check_own_send, true means the payment must wait. A destination paid at least a day ago
// skips the large-payment test, but only if the payment asks for that check, and never the daily
// limit.
SafetyResult<bool> SafetyState::check_usd_send(const CoinPayment& p, uint64_t now) {
  catch_up(now);
  const uint64_t value = TW_TRY(usd_value(p, now));
  TW_TRY(check_usd_limit(value, now, p.history_value));
  const Hash32 key = destination_key(p.asset, p.address);
  if (p.check_paid && paid_long_enough(*this, key, now)) return false;
  if (!usd.settings.large_send) return false;
  const uint64_t start = window_start(now);
  uint64_t fresh = value;
  for (const auto& s : usd.spends)
    if (s.time > start && (s.to == key || !s.known)) fresh = sat::add(fresh, s.value);
  // A saturated sum is the largest value, which reaches any threshold.
  return fresh >= *usd.settings.large_send;
}

SafetyResult<uint64_t> SafetyState::admit_usd_send(const CoinPayment& p, uint64_t now) {
  if (TW_TRY(check_usd_send(p, now))) return fail(SafetyError(SafetyError::Kind::LargeToNewAddress));
  const uint64_t value = TW_TRY(usd_value(p, now));
  const Hash32 key = destination_key(p.asset, p.address);
  // The flag is stored with the spend, because later checks leave known spends out of the sum for
  // other destinations.
  const bool known = p.check_paid && paid_long_enough(*this, key, now);
  const uint64_t id = next_id;
  next_id = sat::add(next_id, uint64_t{1});
  usd.spends.push_back({id, safety_clock(now), value, key, known});
  return id;
}

// Despite its name it also records the spend and returns its id. It makes no large-payment test,
// but the spend is stored as not known, so it counts in full in later calls of check_usd_send.
SafetyResult<uint64_t> SafetyState::check_coin_send(const CoinPayment& p, uint64_t now) {
  catch_up(now);
  const uint64_t value = TW_TRY(usd_value(p, now));
  TW_TRY(check_usd_limit(value, now, p.history_value));
  const uint64_t id = next_id;
  next_id = sat::add(next_id, uint64_t{1});
  usd.spends.push_back({id, safety_clock(now), value, destination_key(p.asset, p.address), false});
  return id;
}

SafetyResult<UsdScheduledSend> SafetyState::schedule_usd_send(const CoinPayment& p, uint64_t now) {
  catch_up(now);
  const uint64_t value = TW_TRY(usd_value(p, now));
  TW_TRY(check_usd_limit(value, now, p.history_value));
  UsdScheduledSend s{next_id,
                     p.asset,
                     p.address,
                     p.amount_units,
                     value,
                     safety_clock(now),
                     sat::add(std::max(now, chain_time), kDay)};
  next_id = sat::add(next_id, uint64_t{1});
  usd.scheduled.push_back(s);
  return s;
}

// Returns a copy and leaves the entry in the list; take_usd_scheduled is what removes it.
SafetyResult<UsdScheduledSend> SafetyState::find_ready_usd_scheduled(uint64_t id, uint64_t now) {
  catch_up(now);
  for (const auto& s : usd.scheduled) {
    if (s.id != id) continue;
    if (s.ready_at > now || s.ready_at > chain_time)
      return fail(SafetyError(SafetyError::Kind::ScheduledNotReady));
    return s;
  }
  return fail(SafetyError(SafetyError::Kind::ScheduledNotFound));
}

// Does not test ready_at, so the caller has to do that first.
SafetyResult<UsdScheduledSend> SafetyState::take_usd_scheduled(uint64_t id) {
  auto it = std::find_if(usd.scheduled.begin(), usd.scheduled.end(),
                         [&](const UsdScheduledSend& s) { return s.id == id; });
  if (it == usd.scheduled.end()) return fail(SafetyError(SafetyError::Kind::ScheduledNotFound));
  UsdScheduledSend out = std::move(*it);
  usd.scheduled.erase(it);
  return out;
}

SafetyResult<std::pair<UsdScheduledSend, uint64_t>> SafetyState::admit_usd_scheduled_send(
    uint64_t id, const CoinPayment& p, uint64_t now) {
  const UsdScheduledSend ready = TW_TRY(find_ready_usd_scheduled(id, now));
  if (ready.asset != p.asset || ready.address != p.address)
    return fail(SafetyError(SafetyError::Kind::ScheduledNotFound));
  // Paying less than was scheduled is allowed, paying more is not, as only the scheduled amount
  // has served the wait.
  if (p.amount_units > ready.amount_units) return fail(SafetyError(SafetyError::Kind::MoreThanScheduled));
  // The value is worked out again at the present price. Doing so before the entry is taken means a
  // missing price leaves the schedule untouched.
  const uint64_t value = TW_TRY(usd_value(p, now));
  UsdScheduledSend entry = TW_TRY(take_usd_scheduled(id));
  // The entry has been taken out by now, so a refusal must put it back before returning.
  if (auto r = check_usd_limit(value, now, p.history_value); !r) {
    put_back_usd_scheduled(std::move(entry));
    return fail(r.error());
  }
  const uint64_t hold = next_id;
  next_id = sat::add(next_id, uint64_t{1});
  usd.spends.push_back({hold, safety_clock(now), value, destination_key(p.asset, p.address), true});
  return std::pair{std::move(entry), hold};
}

// Records without testing any limit, so the check must come from the caller.
uint64_t SafetyState::push_usd_spend(uint64_t value, const Hash32& key, uint64_t now) {
  const uint64_t id = next_id;
  next_id = sat::add(next_id, uint64_t{1});
  usd.spends.push_back({id, safety_clock(now), value, key, true});
  return id;
}

void SafetyState::put_back_usd_scheduled(UsdScheduledSend s) { usd.scheduled.push_back(std::move(s)); }

// A transaction already held is skipped; when the list is full the oldest entry makes room.
void SafetyState::remember_signed_tx(SignedTx tx) {
  if (std::find(usd.signed_.begin(), usd.signed_.end(), tx) != usd.signed_.end()) return;
  if (usd.signed_.size() >= kMaxSigned) usd.signed_.erase(usd.signed_.begin());
  usd.signed_.push_back(std::move(tx));
}

// Ethereum records.

const EthSentVersion* EthSent::find_version() const {
  if (!mined) return nullptr;
  for (const auto& v : versions)
    if (v.hash == mined->hash) return &v;
  return nullptr;
}

bool EthSent::has_version(const Hash32& h) const {
  return std::any_of(versions.begin(), versions.end(), [&](const EthSentVersion& v) { return v.hash == h; });
}

// The current hash comes first, so the result is never empty.
std::vector<Hash32> EthPending::replaced_hashes() const {
  std::vector<Hash32> out{hash};
  out.insert(out.end(), replaced.begin(), replaced.end());
  return out;
}

// A full list refuses the new entry instead of dropping an old one, so the caller must heed a
// false.
bool UsdBucket::add_eth_pending(EthPending p) {
  if (eth_pending.size() >= kMaxEthPending) return false;
  eth_pending.push_back(std::move(p));
  return true;
}

void UsdBucket::add_eth_sent(EthSent s) {
  // One shared hash is enough to treat the payment as already recorded; the new entry is then
  // dropped whole, and its other versions are not added.
  for (const auto& v : s.versions)
    for (const auto& e : eth_sent)
      if (e.has_version(v.hash)) return;
  eth_sent.push_back(std::move(s));
  while (eth_sent.size() > kMaxEthSent) {
    // The oldest settled entry goes first. Only if none is settled does the oldest of all go, so
    // unsettled payments are kept as long as possible.
    auto it = std::find_if(eth_sent.begin(), eth_sent.end(), [](const EthSent& e) { return e.settled(); });
    eth_sent.erase(it == eth_sent.end() ? eth_sent.begin() : it);
  }
}

// Keeping entries across payments.

void SafetyState::restore_scheduled_send(ScheduledSend saved, uint64_t id) {
  std::erase_if(spends, [&](const Spend& s) { return s.id == id; });
  if (std::none_of(scheduled.begin(), scheduled.end(),
                   [&](const ScheduledSend& s) { return s.id == saved.id; }))
    scheduled.push_back(std::move(saved));
}

void SafetyState::restore_usd_scheduled_send(UsdScheduledSend saved, uint64_t id) {
  std::erase_if(usd.spends, [&](const UsdSpend& s) { return s.id == id; });
  if (std::none_of(usd.scheduled.begin(), usd.scheduled.end(),
                   [&](const UsdScheduledSend& s) { return s.id == saved.id; }))
    usd.scheduled.push_back(std::move(saved));
}

// Removing the node works at once, while a new address waits a day and the current one stays in
// use until catch_up switches over. Returns when the change takes effect, or nothing if none is
// waiting.
std::optional<uint64_t> SafetyState::set_xmr_own_node(std::optional<std::string> url, uint64_t now) {
  catch_up(now);
  if (!url) {
    xmr_own_node.reset();
    xmr_own_node_pending.reset();
    return std::nullopt;
  }
  if (xmr_own_node && *xmr_own_node == *url) {
    xmr_own_node_pending.reset();
    return std::nullopt;
  }
  // Asking again for the address already waiting keeps its time, so a repeated call does not
  // restart the day.
  if (xmr_own_node_pending && xmr_own_node_pending->url == *url) return xmr_own_node_pending->effective_at;
  xmr_own_node_pending = PendingXmrNode{std::move(*url), sat::add(std::max(now, chain_time), kDay)};
  return xmr_own_node_pending->effective_at;
}

// Joins another state into this one without loosening a limit: the stricter settings win and
// counters take the higher value. The family, claims and chat generation are simply replaced by
// the other side's.
void SafetyState::merge(SafetyState other) {
  settings.daily_limit = stricter(settings.daily_limit, other.settings.daily_limit);
  settings.large_send = stricter(settings.large_send, other.settings.large_send);
  usd.settings.daily_limit = stricter(usd.settings.daily_limit, other.usd.settings.daily_limit);
  usd.settings.large_send = stricter(usd.settings.large_send, other.usd.settings.large_send);
  family = std::move(other.family);
  claims = std::move(other.claims);
  chat_generation = other.chat_generation;
  if (other.finality_mark) {
    if (finality_mark) {
      finality_mark->target = std::max(finality_mark->target, other.finality_mark->target);
      finality_mark->source = std::max(finality_mark->source, other.finality_mark->source);
    } else {
      finality_mark = other.finality_mark;
    }
  }
  for (auto& theirs : other.usd.latest) {
    auto mine = std::find_if(usd.latest.begin(), usd.latest.end(),
                             [&](const PriceMark& m) { return m.asset == theirs.asset; });
    if (mine == usd.latest.end()) {
      if (usd.latest.size() < kMaxMarks) usd.latest.push_back(std::move(theirs));
      continue;
    }
    // The later of the two marks decides which highs are still recent enough to keep.
    const uint64_t today = std::max(mine->time, theirs.time) / kDay;
    PriceMark joined;
    joined.highs = mine->highs;
    for (const auto& h : theirs.highs) joined.note_day_high(h.day, h.per_coin, today);
    joined.note_day_high(mine->time / kDay, mine->per_coin, today);
    joined.note_day_high(theirs.time / kDay, theirs.per_coin, today);
    // The newer mark supplies the price and on a tie ours stays, but the highs come from both.
    // With 50 on day 10 and 45 on day 12, the price becomes 45 and the high of 50 remains. The
    // highs must be joined before this line, since it may move `theirs` away.
    PriceMark later = theirs.time > mine->time ? std::move(theirs) : *mine;
    later.highs = std::move(joined.highs);
    *mine = std::move(later);
  }
  for (auto& tx : other.usd.signed_) remember_signed_tx(std::move(tx));
  swap_next = std::max(swap_next, other.swap_next);
  // Locked numbers are joined before the unlocked ones, so that a number either side has already
  // used is not offered again below.
  for (uint32_t n : other.swap_locked) take_swap_number(n);
  swap_handed_out.insert(swap_handed_out.end(), other.swap_handed_out.begin(), other.swap_handed_out.end());
  for (uint32_t n : other.swap_unlocked)
    if (std::find(swap_unlocked.begin(), swap_unlocked.end(), n) == swap_unlocked.end() &&
        !swap_number_taken(n))
      swap_unlocked.push_back(n);
}

}  // namespace tallwick::wallet_core::safety
