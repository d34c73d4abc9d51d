// A node process started empty syncs a regtest chain from another over
// loopback: the headers without proofs, the same headers with proofs, then
// the blocks. Beside it, in this process, the bare work the sync stands
// for: both passes of the presync over the same headers with no network,
// and store_block of the same blocks into a fresh store on disk. Each figure is
// printed as a ratio of its bare part, measured in the same run. Beside
// it, the same sync from three sources as a ratio of the sync from one.
//
// The second figure is the phases apart: this process plays the sending
// node by hand over the real handshake and wire, so that it sees what the
// node process asks for and when. The node asks one thing at a time (its
// presync turns to proofs, then blocks, every 2,000 headers), so the time
// from the end of an answer to the next request is that answer's cost on
// the receiving side. Summed over a chain of 100,000 blocks: the header
// answers beside the bare header checks and branch extension of the same
// headers, the proof answers beside the bare proof pass, and the download
// of the first 1,000 blocks beside store_block of the same blocks into a
// fresh store on disk, as the node keeps them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "components/common/clock.h"
#include "components/node/peers/connections_testing.h"
#include "components/node/switch/chain_switch_testing.h"
#include "components/node/sync/presync.h"
#include "components/node/templates/template_testing.h"
#include "tests/net/net_process.h"

using namespace tallwick;
using namespace tallwick::node;
using Steady = std::chrono::steady_clock;
namespace ct = chain::testing;
namespace nt = tallwick::node::testing;

namespace {

constexpr uint64_t kBlocks = 2'000;

const std::vector<consensus::Block>& blocks() {
  static const auto* b = [] {
    auto* m = new ct::TemplateMiner;
    if (!m->mine(kBlocks)) std::abort();
    auto* out = new std::vector<consensus::Block>;
    for (uint64_t h = 1; h < m->chain().active().size(); ++h)
      out->push_back(*m->chain().load_block(m->chain().active()[h]).value());
    return out;
  }();
  return *b;
}

double seconds_since(Steady::time_point t0) {
  return std::chrono::duration<double>(Steady::now() - t0).count();
}

// The headers phase over the whole branch in answers of 2,000: contextual
// checks and branch extension; then, when asked, the proof pass over it.
struct BarePresync {
  double headers = 0, proofs = 0;
};
BarePresync bare_presync_phases(const std::vector<consensus::Block>& bs) {
  chain::Chain c = ct::memory_chain(ct::regtest_params());
  const uint64_t now = bs.back().header.time;
  BarePresync out;
  auto t0 = Steady::now();
  auto s = presync::start(c, bs.front().header.prev_id, {}, now);
  if (!s) std::abort();
  for (std::size_t at = 0; at < bs.size(); at += 2'000) {
    std::vector<consensus::HeaderWithHash> hs;
    std::vector<BlockId> ids;
    for (std::size_t i = at; i < std::min(bs.size(), at + 2'000); ++i) {
      hs.push_back({bs[i].header, bs[i].proof.hash()});
      ids.push_back(bs[i].id());
    }
    presync::prepare_answer(*s, c, ids);
    if (!presync::follow_headers(*s, hs, at + 2'000 < bs.size(), c.params(), now)) std::abort();
  }
  out.headers = seconds_since(t0);
  if (!std::holds_alternative<chain::plan::GetProofHeaders>(chain::plan_sync_from_peer(*s, c))) std::abort();
  t0 = Steady::now();
  for (std::size_t at = 0; at < bs.size(); at += 2'000) {
    std::vector<consensus::HeaderWithProof> es;
    std::vector<BlockId> ids;
    for (std::size_t i = at; i < std::min(bs.size(), at + 2'000); ++i) {
      es.push_back({bs[i].header, bs[i].proof});
      ids.push_back(bs[i].id());
    }
    presync::prepare_answer(*s, c, ids);
    if (!presync::handle_headers(*s, es, c.pow_engines(), c.spare_pow_engines(), c.params(), now))
      std::abort();
  }
  out.proofs = seconds_since(t0);
  return out;
}

// Both passes of the presync over every header, 2,000 at a time, against
// a store at genesis.
double bare_presync() {
  const BarePresync p = bare_presync_phases(blocks());
  return p.headers + p.proofs;
}

// store_block of the first `count` blocks into a fresh store on disk, as
// the receiving node keeps them.
double bare_store_on_disk(const std::vector<consensus::Block>& bs, std::size_t count) {
  net_test::TempDir dir;
  auto c = chain::Chain::open_at(dir.path() / "chain", ct::regtest_params());
  if (!c) std::abort();
  const auto t0 = Steady::now();
  for (std::size_t i = 0; i < std::min(count, bs.size()); ++i)
    if (!chain::store_block(*c, bs[i], bs[i].header.time)) std::abort();
  return seconds_since(t0);
}

struct ProcessSync {
  double seconds = 0;
  uint64_t served = 0;  // blocks the sources sent, together
};

// The time from the late node's start, dialling `sources` nodes that hold
// the chain, to its tip being theirs.
ProcessSync process_sync(int sources = 1) {
  net_test::TempDir dir;
  {
    std::filesystem::create_directories(dir.path() / "a");
    auto c = chain::Chain::open_at(dir.path() / "a" / "chain", ct::regtest_params());
    if (!c) std::abort();
    for (const auto& b : blocks())
      if (!chain::store_block(*c, b, b.header.time)) std::abort();
  }
  std::vector<std::unique_ptr<net_test::NodeProcess>> from;
  std::vector<std::string> dials;
  for (int i = 0; i < sources; ++i) {
    const std::string name(1, static_cast<char>('a' + i));
    if (i > 0)
      std::filesystem::copy(dir.path() / "a", dir.path() / name, std::filesystem::copy_options::recursive);
    from.push_back(std::make_unique<net_test::NodeProcess>(dir.path() / name,
                                                           "127." + std::to_string(210 + 4 * i) + ".0.1"));
    if (!from.back()->started()) std::abort();
    dials.insert(dials.end(), {"--dial", from.back()->addr().to_string()});
  }
  const std::string tip = hex::encode(blocks().back().id());
  const auto t0 = Steady::now();
  net_test::NodeProcess d(dir.path() / "z", "127.211.0.1", dials);
  if (!d.started()) std::abort();
  auto tip_of = [&] {
    auto r = d.call("getbestblockhash");
    const common::json::Value* v = r ? r->find("result") : nullptr;
    return v ? common::json::as_string(*v).value_or("") : std::string();
  };
  if (!node::testing::eventually([&] { return tip_of() == tip; }, std::chrono::minutes(10))) std::abort();
  ProcessSync out;
  out.seconds = seconds_since(t0);
  for (auto& f : from) {
    auto r = f->call("test_blocks_served");
    const common::json::Value* v = r ? r->find("result") : nullptr;
    out.served += v ? common::json::as_u64(*v).value_or(0) : 0;
  }
  return out;
}

void SyncProcessToProcess(benchmark::State& state) {
  (void)blocks();
  double sync = 0, presync = 0, store = 0;
  for (auto _ : state) {
    sync += process_sync().seconds;
    presync += bare_presync();
    store += bare_store_on_disk(blocks(), blocks().size());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["blocks"] = static_cast<double>(kBlocks);
  state.counters["sync_s"] = sync / n;
  state.counters["bare_presync_s"] = presync / n;
  state.counters["bare_store_s"] = store / n;
  state.counters["sync_vs_presync_plus_store"] = sync / (presync + store);
  state.counters["presync_share"] = presync / sync;
}
BENCHMARK(SyncProcessToProcess)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

// The same sync from three sources beside the sync from one, in turns:
// each block is fetched from one source only, so three are no slower.
void SyncFromThreeSourcesBesideOne(benchmark::State& state) {
  (void)blocks();
  double one = 0, three = 0;
  uint64_t served_one = 0, served_three = 0;
  for (auto _ : state) {
    const ProcessSync a = process_sync(1);
    const ProcessSync b = process_sync(3);
    one += a.seconds;
    three += b.seconds;
    served_one += a.served;
    served_three += b.served;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["blocks"] = static_cast<double>(kBlocks);
  state.counters["one_source_s"] = one / n;
  state.counters["three_sources_s"] = three / n;
  state.counters["three_vs_one"] = three / one;
  state.counters["blocks_sent_one"] = static_cast<double>(served_one) / n;
  state.counters["blocks_sent_three"] = static_cast<double>(served_three) / n;
}
BENCHMARK(SyncFromThreeSourcesBesideOne)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

// ---- The phases apart, with this process as the sender ----

constexpr std::size_t kDownload = 1'000;

std::size_t long_chain_length() {
  const char* v = std::getenv("TW_BENCH_HEADERS");
  return v ? std::strtoull(v, nullptr, 10) : 100'000;
}

const std::vector<consensus::Block>& long_chain() {
  static const auto* b = [] {
    auto* m = new ct::TemplateMiner;
    if (!m->mine(long_chain_length())) std::abort();
    auto* out = new std::vector<consensus::Block>;
    for (uint64_t h = 1; h < m->chain().active().size(); ++h)
      out->push_back(*m->chain().load_block(m->chain().active()[h]).value());
    delete m;
    return out;
  }();
  return *b;
}

// The receiving node's time per kind of answer: from the end of each of
// our answers to its next request.
struct Phases {
  double headers = 0, proofs = 0, blocks = 0, first_blocks = 0;
  uint64_t headers_sent = 0, proofs_sent = 0, blocks_sent = 0;
};

Phases raw_sender_sync() {
  const auto& bs = long_chain();
  std::map<BlockId, std::size_t> at;
  for (std::size_t i = 0; i < bs.size(); ++i) at.emplace(bs[i].id(), i);
  const BlockId genesis = bs.front().header.prev_id;
  // The index of the first block after the locator's first id we hold.
  auto after = [&](const std::vector<Hash32>& locator) -> std::size_t {
    for (const Hash32& id : locator) {
      if (id == genesis) return 0;
      if (auto it = at.find(id); it != at.end()) return it->second + 1;
    }
    return 0;
  };
  // The blocks leave as ready frames: loading and encoding them is the
  // sender's cost, not the receiver's.
  std::vector<Bytes> frames;
  frames.reserve(bs.size());
  for (const consensus::Block& b : bs)
    frames.push_back(wire::Message(wire::msg::Block{b}).encode_for_protocol(nt::kRegtestMagic, 31).value());
  // The receiver's clock past the last header's time, so that none is too new.
  const int64_t ahead = std::max<int64_t>(
      0, static_cast<int64_t>(bs.back().header.time) - static_cast<int64_t>(common::unix_now()));
  net_test::TempDir dir;
  net_test::NodeProcess d(dir.path() / "d", "127.212.0.1", {"--clock-offset", std::to_string(ahead + 60)});
  if (!d.started()) std::abort();
  nt::RawPeer p = nt::RawPeer::dial(d.addr(), nt::RawPeer::from(213));
  if (!p.greet(nt::hello()) || !p.ready()) std::abort();
  p.socket->set_read_timeout(std::chrono::seconds(300));

  Phases out;
  enum class Last { Nothing, Headers, Proofs, Blocks } last = Last::Nothing;
  Steady::time_point since{};
  bool first_batch_counts = true;
  for (;;) {
    auto m = p.read();
    if (!m) std::abort();
    const bool request = m->get<wire::msg::GetHeaders>() || m->get<wire::msg::GetProvenHeaders>() ||
                         m->get<wire::msg::GetData>();
    if (request) {
      const double spent = std::chrono::duration<double>(Steady::now() - since).count();
      if (last == Last::Headers) out.headers += spent;
      if (last == Last::Proofs) out.proofs += spent;
      if (last == Last::Blocks) {
        out.blocks += spent;
        if (first_batch_counts) out.first_blocks += spent;
        first_batch_counts = out.blocks_sent < kDownload;
        if (out.blocks_sent >= bs.size()) break;
      }
    }
    if (const auto* g = m->get<wire::msg::GetHeaders>()) {
      wire::msg::Headers h{g->request_id, {}};
      for (std::size_t i = after(g->locator); i < bs.size() && h.headers.size() < 2'000; ++i)
        h.headers.push_back({bs[i].header, bs[i].proof.hash()});
      out.headers_sent += h.headers.size();
      if (!p.send(wire::Message(std::move(h)))) std::abort();
      last = Last::Headers;
    } else if (const auto* g = m->get<wire::msg::GetProvenHeaders>()) {
      wire::msg::ProvenHeaders h{g->request_id, {}};
      for (std::size_t i = after(g->locator); i < bs.size() && h.headers.size() < 2'000; ++i)
        h.headers.push_back({bs[i].header, bs[i].proof});
      out.proofs_sent += h.headers.size();
      if (!p.send(wire::Message(std::move(h)))) std::abort();
      last = Last::Proofs;
    } else if (const auto* g = m->get<wire::msg::GetData>()) {
      for (const BlockId& id : g->ids) {
        if (!p.stream->write(frames.at(at.at(id)))) std::abort();
        ++out.blocks_sent;
      }
      last = Last::Blocks;
    } else if (const auto* ping = m->get<wire::msg::Ping>()) {
      if (!p.send(wire::Message(wire::msg::Pong{ping->nonce}))) std::abort();
      continue;
    } else {
      continue;
    }
    since = Steady::now();
  }
  return out;
}

// ---- An honest header answer while peers send made-up header chains ----

constexpr int kFlooders = 8;
constexpr std::size_t kHonestAnswers = 5;

// 2,000 headers on the genesis block with the version, bits and algorithm
// of the chain's first, times a second apart and random proof hashes.
wire::msg::Headers made_up_headers(uint32_t request_id, const consensus::BlockHeader& first,
                                   std::mt19937_64& rng) {
  wire::msg::Headers out{request_id, {}};
  BlockId prev = first.prev_id;
  for (uint64_t i = 0; i < 2'000; ++i) {
    consensus::BlockHeader h = first;
    h.prev_id = prev;
    h.time = first.time + i;
    h.nonce = rng();
    Hash32 proof{};
    for (auto& b : proof) b = static_cast<uint8_t>(rng());
    prev = consensus::block::block_id_with_proof_hash(h, proof);
    out.headers.push_back({h, proof});
  }
  return out;
}

// One address that answers each header request with a made-up chain on the
// genesis block, never gives proofs, and dials again when the node lets go.
void flood_from(const wire::SocketAddr& node, int k, const std::atomic<bool>& stop) {
  std::mt19937_64 rng(static_cast<uint64_t>(k));
  const consensus::BlockHeader first = blocks().front().header;
  while (!stop.load()) {
    nt::RawPeer p = nt::RawPeer::dial(node, nt::RawPeer::from(static_cast<uint8_t>(220 + k)));
    if (!p.socket || !p.handshake(nt::kRegtestMagic, nt::fixed_key(static_cast<uint8_t>(0x70 + k))) ||
        !p.greet(nt::hello()) || !p.ready())
      continue;
    p.socket->set_read_timeout(std::chrono::seconds(2));
    while (!stop.load()) {
      auto m = p.read();
      if (!m) break;
      if (const auto* g = m->get<wire::msg::GetHeaders>()) {
        if (!p.send(wire::Message(made_up_headers(g->request_id, first, rng)))) break;
      } else if (m->get<wire::msg::GetProvenHeaders>()) {
        break;  // never the proofs: dial again
      }
    }
  }
}

// The node's time over honest first answers of 2,000 headers, each on a
// connection of its own from an address of its own: from the end of the
// answer to the node's next request, summed.
double honest_answers(int flooders) {
  const auto& bs = blocks();
  const int64_t ahead = std::max<int64_t>(
      0, static_cast<int64_t>(bs.back().header.time) - static_cast<int64_t>(common::unix_now()));
  net_test::TempDir dir;
  net_test::NodeProcess d(dir.path() / "d", "127.212.0.1", {"--clock-offset", std::to_string(ahead + 60)});
  if (!d.started()) std::abort();
  std::atomic<bool> stop{false};
  std::vector<std::thread> flood;
  for (int k = 0; k < flooders; ++k) flood.emplace_back(flood_from, d.addr(), k, std::cref(stop));
  if (flooders > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double spent = 0;
  for (std::size_t r = 0; r < kHonestAnswers; ++r) {
    nt::RawPeer p = nt::RawPeer::dial(d.addr(), nt::RawPeer::from(static_cast<uint8_t>(230 + r)));
    if (!p.handshake(nt::kRegtestMagic, nt::fixed_key(static_cast<uint8_t>(0x20 + r))) ||
        !p.greet(nt::hello()) || !p.ready())
      std::abort();
    p.socket->set_read_timeout(std::chrono::seconds(60));
    bool answered = false;
    Steady::time_point since{};
    for (;;) {
      auto m = p.read();
      if (!m) std::abort();
      if (const auto* ping = m->get<wire::msg::Ping>()) {
        p.send(wire::Message(wire::msg::Pong{ping->nonce}));
        continue;
      }
      const auto* g = m->get<wire::msg::GetHeaders>();
      if (!g && !m->get<wire::msg::GetProvenHeaders>()) continue;
      if (answered) {
        spent += seconds_since(since);
        break;
      }
      wire::msg::Headers h{g->request_id, {}};
      for (std::size_t i = 0; i < bs.size() && h.headers.size() < 2'000; ++i)
        h.headers.push_back({bs[i].header, bs[i].proof.hash()});
      if (!p.send(wire::Message(std::move(h)))) std::abort();
      since = Steady::now();
      answered = true;
    }
  }
  stop.store(true);
  for (auto& t : flood) t.join();
  return spent;
}

// The first pass over the same first 2,000 headers in this process, no
// network, once per honest answer.
double bare_honest_answers() {
  const auto& all = blocks();
  const std::vector<consensus::Block> bs(
      all.begin(), all.begin() + std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(all.size()), 2'000));
  const uint64_t now = all.back().header.time;
  double spent = 0;
  for (std::size_t r = 0; r < kHonestAnswers; ++r) {
    chain::Chain c = ct::memory_chain(ct::regtest_params());
    const auto t0 = Steady::now();
    auto s = presync::start(c, bs.front().header.prev_id, {}, now);
    if (!s) std::abort();
    std::vector<consensus::HeaderWithHash> hs;
    std::vector<BlockId> ids;
    for (const auto& b : bs) {
      hs.push_back({b.header, b.proof.hash()});
      ids.push_back(b.id());
    }
    presync::prepare_answer(*s, c, ids);
    if (!presync::follow_headers(*s, hs, true, c.params(), now)) std::abort();
    (void)chain::plan_sync_from_peer(*s, c);
    spent += seconds_since(t0);
  }
  return spent;
}

void HonestHeaderAnswersWhileMadeUpChainsFlood(benchmark::State& state) {
  (void)blocks();
  double quiet = 0, flooded = 0, bare = 0;
  for (auto _ : state) {
    quiet += honest_answers(0);
    flooded += honest_answers(kFlooders);
    bare += bare_honest_answers();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["flooders"] = kFlooders;
  state.counters["quiet_s"] = quiet / n;
  state.counters["flooded_s"] = flooded / n;
  state.counters["bare_s"] = bare / n;
  state.counters["quiet_vs_bare"] = quiet / bare;
  state.counters["flooded_vs_bare"] = flooded / bare;
}
BENCHMARK(HonestHeaderAnswersWhileMadeUpChainsFlood)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

void SyncPhasesFromARawSender(benchmark::State& state) {
  (void)long_chain();
  Phases sum;
  BarePresync bare;
  double store = 0;
  for (auto _ : state) {
    // Right before the sync, whose first 1,000 blocks come first: the disk
    // is shared, and its load moves both figures alike only when they are
    // measured close together.
    store += bare_store_on_disk(long_chain(), kDownload);
    const Phases ph = raw_sender_sync();
    sum.headers += ph.headers;
    sum.proofs += ph.proofs;
    sum.blocks += ph.blocks;
    sum.first_blocks += ph.first_blocks;
    sum.headers_sent = ph.headers_sent;
    sum.proofs_sent = ph.proofs_sent;
    sum.blocks_sent = ph.blocks_sent;
    const BarePresync b = bare_presync_phases(long_chain());
    bare.headers += b.headers;
    bare.proofs += b.proofs;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["headers"] = static_cast<double>(sum.headers_sent);
  state.counters["headers_s"] = sum.headers / n;
  state.counters["bare_headers_s"] = bare.headers / n;
  state.counters["headers_ratio"] = sum.headers / bare.headers;
  state.counters["proof_headers"] = static_cast<double>(sum.proofs_sent);
  state.counters["proofs_s"] = sum.proofs / n;
  state.counters["bare_proofs_s"] = bare.proofs / n;
  state.counters["proofs_ratio"] = sum.proofs / bare.proofs;
  state.counters["header_sync_ratio"] = (sum.headers + sum.proofs) / (bare.headers + bare.proofs);
  state.counters["blocks"] = static_cast<double>(sum.blocks_sent);
  state.counters["all_blocks_s"] = sum.blocks / n;
  state.counters["first_1000_s"] = sum.first_blocks / n;
  state.counters["bare_store_1000_s"] = store / n;
  state.counters["download_ratio"] = sum.first_blocks / store;
}
BENCHMARK(SyncPhasesFromARawSender)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
