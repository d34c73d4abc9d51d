/*
 * Estimates how many distinct keys were seen in a day, in total and by country and version, and
 * keeps each day's sketches in a file of its own. On the sending side, DayToken holds one random
 * key per day and remembers which peers were already given it. On the receiving side,
 * NetStatsRecorder feeds such keys into the current NetStats, and its observe call is what rolls
 * the day over, flushes to disk and prunes old files. Both sides derive the day as now / kDay and
 * guard their state with locks.
 */
#include "components/node/services/netstats.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <tuple>

#include "components/common/codec.h"
#include "components/common/fs.h"
#include "components/common/hash.h"

namespace tallwick::node {

namespace codec = common::codec;
namespace fs = common::fs;
namespace hash = common::hash;

namespace netstats {

// The first eight hash bytes are read big-endian: the top 12 bits choose the register (0 to 4095),
// and the rank is one more than the leading zeros of the other 52. A rest of 1 << 51 gives rank 1,
// and a rest of 1 gives 52.
HllSlot hll_slot(const Hash32& h) {
  uint64_t head = 0;
  for (int i = 0; i < 8; ++i) head = (head << 8) | h[i];
  std::size_t index = static_cast<std::size_t>(head >> 52);
  uint64_t rest = head & ((uint64_t{1} << 52) - 1);
  // __builtin_clzll is undefined for 0, so an all-zero rest is set to 52 zeros, rank 53. The 12
  // taken off are the index bits masked out above.
  int zeros = rest == 0 ? 52 : __builtin_clzll(rest) - 12;
  return {index, static_cast<uint8_t>(zeros + 1)};
}

void hll_add(Sketch& sketch, const Key& key) {
  auto [index, rank] =
      hll_slot(hash::Sha256().update(std::string_view("tallwick-hll-v1")).update(key).finish());
  // Only the maximum is kept, so adding a key again changes nothing and the order of keys does not
  // matter.
  if (rank > sketch[index]) sketch[index] = rank;
}

namespace {
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// Bounds the map however many labels peers send: at the limit, a new label shares the overflow
// entry, which may itself be one entry beyond the limit.
Sketch& pick(std::map<std::string, Sketch>& m, const std::string& label, std::size_t limit,
             const char* overflow) {
  if (auto it = m.find(label); it != m.end()) return it->second;
  if (m.size() < limit) return m.emplace(label, Sketch{}).first->second;
  return m.try_emplace(overflow).first->second;
}

void write_sketch(Bytes& out, uint8_t kind, std::string_view name, const Sketch& s) {
  codec::write_u8(out, kind);
  // The length takes one byte, so a name must stay under 256 bytes.
  codec::write_u8(out, static_cast<uint8_t>(name.size()));
  codec::write_raw(out, as_bytes(name));
  codec::write_u8(out, 1);
  codec::write_u8(out, kIndexBits);
  codec::write_raw(out, s);
}
}  // namespace

std::string country_label(std::optional<std::string_view> code) {
  if (!code || code->size() != 2 || !ascii_letter((*code)[0]) || !ascii_letter((*code)[1])) return "??";
  std::string out(*code);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string version_label(ByteView v) {
  // Digits and dots only, so the text is ASCII and thus valid UTF-8.
  int parts = 0;
  std::size_t run = 0;
  // The loop runs one step past the end so that the last part is closed as if by a dot. "1.22.333"
  // passes, while "1..2", "1.2" and an empty input become "other".
  for (std::size_t i = 0; i <= v.size(); ++i) {
    if (i == v.size() || v[i] == '.') {
      if (run < 1 || run > 3) return "other";
      ++parts;
      run = 0;
    } else if (ascii_digit(v[i])) {
      ++run;
    } else {
      return "other";
    }
  }
  if (parts != 3) return "other";
  return std::string(v.begin(), v.end());
}

std::filesystem::path day_file(const std::filesystem::path& dir, uint64_t day) {
  return dir / fmt::format("day-{}.counts", day);
}

fs::FsResult<void> write_day_file(const std::filesystem::path& dir, const NetStats& stats) {
  return fs::write_replace(day_file(dir, stats.day), stats.encode(), 0644);
}

std::optional<uint64_t> day_of_file_name(std::string_view name) {
  constexpr std::string_view prefix = "day-", suffix = ".counts";
  // The length check keeps prefix and suffix from overlapping, so the subtraction below cannot
  // wrap.
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return std::nullopt;
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return ascii_digit(c); }))
    return std::nullopt;
  uint64_t day = 0;
  auto [p, err] = std::from_chars(digits.data(), digits.data() + digits.size(), day);
  // A number too large for 64 bits is reported by from_chars and refused here.
  if (err != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return day;
}

void prune_day_files(const std::filesystem::path& dir, uint64_t current_day) {
  // Keeps current_day - 2 from wrapping. On day 100, files up to day 98 go and those of 99 and
  // later stay.
  if (current_day < 2) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  // Clean-up is best effort: an entry or a deletion that fails is passed by.
  for (; !ec && it != end; it.increment(ec)) {
    auto day = day_of_file_name(it->path().filename().native());
    if (day && *day <= current_day - 2) ::unlink(it->path().c_str());
  }
}

}  // namespace netstats

NetStats NetStats::new_(uint64_t day) {
  NetStats s;
  s.counter = 0;
  s.day = day;
  return s;
}

void NetStats::count() {
  // An absent counter stays absent, and a full one stops at its maximum instead of wrapping to 0.
  if (counter && *counter != UINT64_MAX) ++*counter;
}

void NetStats::observe_located(const netstats::Key& key, const std::string& country,
                               const std::string& version) {
  // The counter rises on repeats too, unlike the sketches, so it tells observations and not
  // distinct keys.
  count();
  netstats::hll_add(sketch0, key);
  netstats::hll_add(netstats::pick(countries, country, netstats::kMaxCountries, "??"), key);
  add_to_version(key, version);
}

void NetStats::observe(const netstats::Key& key, const std::string& version) {
  count();
  netstats::hll_add(sketch3, key);
  add_to_version(key, version);
}

void NetStats::observe_other(const netstats::Key& key) { netstats::hll_add(sketch4, key); }

void NetStats::add_to_version(const netstats::Key& key, const std::string& version) {
  netstats::hll_add(netstats::pick(versions, version, netstats::kMaxVersions, "other"), key);
}

Bytes NetStats::encode() const {
  Bytes out;
  // 20 is the magic (8), day (8) and section count (4); 10 is the counter section.
  out.reserve(20 + (3 + countries.size() + versions.size()) * 4112 + 10);
  codec::write_raw(out, as_bytes("TLWKNS1\n"));
  codec::write_u64(out, day);
  // This count must match the sections written below: three fixed sketches, one per label, and the
  // counter when present.
  codec::write_u32(out, static_cast<uint32_t>(3 + countries.size() + versions.size() + (counter ? 1 : 0)));
  netstats::write_sketch(out, 0, "", sketch0);
  netstats::write_sketch(out, 3, "", sketch3);
  netstats::write_sketch(out, 4, "", sketch4);
  for (const auto& [label, s] : countries) netstats::write_sketch(out, 1, label, s);
  for (const auto& [label, s] : versions) netstats::write_sketch(out, 2, label, s);
  if (counter) {
    codec::write_u8(out, 5);
    codec::write_u8(out, 0);
    codec::write_u64(out, *counter);
  }
  return out;
}

namespace {

constexpr std::size_t kDayFileSize = 24;

void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

}  // namespace

bool DayToken::AddrLess::operator()(const wire::SocketAddr& a, const wire::SocketAddr& b) const {
  return std::tie(a.family, a.octets, a.port) < std::tie(b.family, b.octets, b.port);
}

void DayToken::set_path(std::filesystem::path path) {
  path_.with_lock([&](std::optional<std::filesystem::path>& held) {
    // Checked under the path lock: if a concurrent set_enabled(false) is missed here, it takes
    // this lock afterwards and removes the file at the new path itself.
    if (!enabled_.load()) remove_quietly(path);
    held = std::move(path);
  });
}

void DayToken::set_enabled(bool on) {
  // State is locked before path, here and in token(); the reverse order in either could deadlock.
  // Since token() checks enabled_ under the same state lock, it cannot write the file again after
  // this removal.
  Guarded<State>::Lock state(state_);
  enabled_.store(on);
  if (on) return;
  // Forgetting the day makes token() look for a file or draw anew if sending is enabled again the
  // same day.
  state->token_day.reset();
  Guarded<std::optional<std::filesystem::path>>::Lock path(path_);
  if (*path) remove_quietly(**path);
}

bool DayToken::should_send(const wire::SocketAddr& peer, uint64_t now) {
  if (!enabled_.load()) return false;
  return state_.with_lock([&](State& s) {
    if (s.seen_day != now / kDay || s.seen.empty()) return true;
    return !s.seen.contains(peer);
  });
}

bool DayToken::dial_needed(uint64_t now) {
  if (!enabled_.load()) return false;
  // True until some peer has been marked today, whereas should_send asks about one given peer.
  return state_.with_lock([&](State& s) { return s.seen_day != now / kDay || s.seen.empty(); });
}

std::optional<std::pair<netstats::Key, std::string>> DayToken::token(uint64_t now) {
  Guarded<State>::Lock s(state_);
  if (!enabled_.load()) return std::nullopt;
  const uint64_t day = now / kDay;
  if (s->token_day == day) return std::make_pair(s->token, version_);
  Guarded<std::optional<std::filesystem::path>>::Lock path(path_);
  std::optional<netstats::Key> kept;
  if (*path) {
    // The node restarted on the same day: the same token again.
    auto bytes = fs::read_all(**path, kDayFileSize);
    if (bytes && bytes->size() == kDayFileSize) {
      codec::Reader r(*bytes);
      // A file from another day is ignored. The size check leaves exactly 16 bytes after the day,
      // so the array read has its full input.
      if (auto d = codec::read_u64(r); d && *d == day) kept = codec::read_array<16>(r).value();
    }
  }
  if (!kept) {
    netstats::Key fresh;
    // Nothing is stored when randomness fails, so the next call tries again.
    if (!random_(fresh)) return std::nullopt;
    kept = fresh;
    if (*path) {
      Bytes file;
      codec::write_u64(file, day);
      codec::write_array(file, fresh);
      // A failed write leaves the token in memory only.
      (void)fs::write_replace(**path, file, 0600);
    }
  }
  s->token = *kept;
  s->token_day = day;
  return std::make_pair(s->token, version_);
}

void DayToken::mark_sent(const wire::SocketAddr& peer, uint64_t now) {
  state_.with_lock([&](State& s) {
    if (s.seen_day != now / kDay) {
      // The set holds one day's peers, so it is emptied before the first peer of another day goes
      // in.
      s.seen.clear();
      s.seen_day = now / kDay;
    }
    s.seen.insert(peer);
  });
}

void NetStatsRecorder::observe(const netstats::Ip& ip, const netstats::Key& token, ByteView version,
                               uint64_t now) {
  // Lookup and labels are done before the lock is taken, which keeps the locked part short.
  const std::optional<std::string> located = locate_ ? locate_(ip) : std::nullopt;
  const std::string country =
      netstats::country_label(located ? std::optional<std::string_view>(*located) : std::nullopt);
  const std::string version_label = netstats::version_label(version);
  state_.with_lock([&](State& s) {
    const uint64_t day = now / DayToken::kDay;
    if (day != s.stats.day) {
      // The old day's last write; a failure loses at most its last 600 s.
      (void)netstats::write_day_file(folder_, s.stats);
      s.stats = NetStats::new_(day);
      netstats::prune_day_files(folder_, day);
    }
    if (!excluded(ip))
      s.stats.observe_located(token, country, version_label);
    else
      s.stats.observe(token, version_label);
    // The first comparison guards the unsigned subtraction against a clock set back. last_flush
    // moves only after a successful write, so a failed one is tried again at the next observation.
    if (now > s.last_flush && now - s.last_flush > 599 && netstats::write_day_file(folder_, s.stats))
      s.last_flush = now;
  });
}

void NetStatsRecorder::observe_reachable(const netstats::Ip& ip, const netstats::Key& token, uint64_t now) {
  if (excluded(ip)) return;
  state_.with_lock([&](State& s) {
    // A key from another day than the current stats is dropped; this call does not roll the day
    // over.
    if (now / DayToken::kDay == s.stats.day) s.stats.observe_other(token);
  });
}

NetStats NetStatsRecorder::snapshot() {
  return state_.with_lock([](State& s) { return s.stats; });
}

namespace netstats {
bool first_today(std::optional<uint64_t>& last_day, uint64_t now) {
  // An empty last_day equals no day, so the first call returns true.
  if (last_day == now / DayToken::kDay) return false;
  last_day = now / DayToken::kDay;
  return true;
}
}  // namespace netstats

}  // namespace tallwick::node
