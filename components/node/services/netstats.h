// A node's day statistics of the peers it meets: HyperLogLog sketches of
// distinct peers, overall, per country and per software version.
#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/sync.h"
#include "components/common/fs.h"
#include "components/node/services/random_source.h"
#include "components/node/store/lock_order.h"
#include "components/wire/peer_addr.h"

namespace tallwick::node {

namespace netstats {
constexpr std::size_t kRegisters = 4096;
constexpr uint8_t kIndexBits = 12;
constexpr std::size_t kMaxCountries = 300;
constexpr std::size_t kMaxVersions = 64;
using Sketch = std::array<uint8_t, kRegisters>;
using Key = ByteArray<16>;

void hll_add(Sketch& sketch, const Key& key);
// The register and rank a key's hash selects.
struct HllSlot {
  std::size_t index;
  uint8_t rank;
};
HllSlot hll_slot(const Hash32& h);
std::string country_label(std::optional<std::string_view> code);
std::string version_label(ByteView version);
}  // namespace netstats

struct NetStats {
  std::optional<uint64_t> counter;
  netstats::Sketch sketch0{};
  netstats::Sketch sketch3{};
  netstats::Sketch sketch4{};
  uint64_t day = 0;
  std::map<std::string, netstats::Sketch> countries;
  std::map<std::string, netstats::Sketch> versions;

  static NetStats new_(uint64_t day);

  void observe_located(const netstats::Key& key, const std::string& country, const std::string& version);
  void observe(const netstats::Key& key, const std::string& version);
  void observe_other(const netstats::Key& key);
  void add_to_version(const netstats::Key& key, const std::string& version);

  Bytes encode() const;

 private:
  void count();
};

namespace netstats {
// "day-{}.counts" in `dir`, written through a fresh temporary beside it and
// renamed over it.
std::filesystem::path day_file(const std::filesystem::path& dir, uint64_t day);
common::fs::FsResult<void> write_day_file(const std::filesystem::path& dir, const NetStats& stats);
// The day of a name "day-{}.counts": decimal digits after an optional "+",
// within 64 bits; nothing for any other name.
std::optional<uint64_t> day_of_file_name(std::string_view name);
// Deletes the day files of days up to current_day - 2; other names stay.
// Best effort: no error reaches the caller.
void prune_day_files(const std::filesystem::path& dir, uint64_t current_day);
}  // namespace netstats

// The node's own day token: 16 random bytes a day, sent with the version
// text to the seeds the node connects to, so that the network can count its
// distinct nodes of a day without learning who they are. Kept in
// stats-day.dat (the day, then the token: 24 bytes), so that a restart on
// the same day sends the same token.
//
// Thread contract. Any thread may call (the message dispatchers, discovery,
// the settings command). Each call takes the token's lock; token(), which
// may read or write the file, and set_enabled take the file's lock inside it.
class DayToken {
 public:
  explicit DayToken(std::string version, RandomSource random = os_random)
      : version_(std::move(version)), random_(std::move(random)) {}

  // Where the token is kept; with counting off, an old file is deleted first.
  void set_path(std::filesystem::path path);
  // The user's setting. Turning it off forgets the token and deletes its file.
  void set_enabled(bool on);
  bool enabled() const { return enabled_.load(); }
  // Whether `peer` is still due today's token.
  bool should_send(const wire::SocketAddr& peer, uint64_t now);
  // Whether discovery should dial a seed for it: counting is on and no seed
  // has had today's token.
  bool dial_needed(uint64_t now);
  // Today's token and the version text; none when counting is off or the
  // random source fails.
  std::optional<std::pair<netstats::Key, std::string>> token(uint64_t now);
  void mark_sent(const wire::SocketAddr& peer, uint64_t now);

  static constexpr uint64_t kDay = 86'400;

 private:
  struct AddrLess {
    bool operator()(const wire::SocketAddr& a, const wire::SocketAddr& b) const;
  };
  struct State {
    std::optional<uint64_t> seen_day;
    std::set<wire::SocketAddr, AddrLess> seen;
    netstats::Key token{};
    std::optional<uint64_t> token_day;
  };

  const std::string version_;
  const RandomSource random_;
  std::atomic<bool> enabled_{true};
  Guarded<State> state_{locks::kDayToken};
  Guarded<std::optional<std::filesystem::path>> path_ ACQUIRED_AFTER(state_){locks::kDayTokenFile};
};

namespace netstats {
// An IP address as the recorder keys it: its family and its 16 bytes.
using Ip = std::pair<wire::SocketAddr::Family, ByteArray<16>>;
inline Ip ip_of(const wire::SocketAddr& a) { return {a.family, a.octets}; }
}  // namespace netstats

// The collector's side: other nodes' day tokens counted into the day's
// sketches, by country and version, and written to "day-{day}.counts" in
// its folder at most every 600 seconds and once more when the day ends;
// only the current and the previous day's files are kept.
//
// Thread contract. Every message dispatcher may call; one mutex covers the
// sketches and the time of the last write, and is held while a day file is
// written.
class NetStatsRecorder {
 public:
  using Locate = std::function<std::optional<std::string>(const netstats::Ip&)>;

  NetStatsRecorder(std::filesystem::path folder, Locate locate,
                   std::optional<std::set<netstats::Ip>> excluded, uint64_t now)
      : folder_(std::move(folder)),
        locate_(std::move(locate)),
        excluded_(std::move(excluded)),
        state_(locks::kStatsRecorder, State{NetStats::new_(now / DayToken::kDay), 0}) {}

  void observe(const netstats::Ip& ip, const netstats::Key& token, ByteView version, uint64_t now);
  // A peer whose port a reachability check reached, with the token it sent.
  void observe_reachable(const netstats::Ip& ip, const netstats::Key& token, uint64_t now);
  // A copy of the current day's sketches.
  NetStats snapshot();

 private:
  struct State {
    NetStats stats;
    uint64_t last_flush = 0;
  };
  bool excluded(const netstats::Ip& ip) const { return excluded_ && excluded_->contains(ip); }

  const std::filesystem::path folder_;
  const Locate locate_;
  const std::optional<std::set<netstats::Ip>> excluded_;
  Guarded<State> state_;
};

namespace netstats {
// A connection's own gate for counted tokens: at most one a day.
// True (and the day noted) when `last_day` is not today.
bool first_today(std::optional<uint64_t>& last_day, uint64_t now);
}  // namespace netstats

}  // namespace tallwick::node
