// The light client's wallet path: a light sync of 1,000 blocks (every filter
// fetched from a node on loopback and checked against its header, and the
// matched blocks, one in 25, downloaded and checked) beside the bare filter
// and block checks of the same blocks, in one run, as a ratio.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "bench/side_by_side.h"
#include "components/chain-source/chain_source_testing.h"
#include "components/consensus/model/block_body.h"
#include "components/consensus/model/filter.h"
#include "components/light/headers_testing.h"
#include "components/light/served_chain_testing.h"
#include "components/light/source.h"

using namespace tallwick;

namespace {

constexpr std::size_t kBlocks = 1'000;
constexpr std::size_t kMatchedEvery = 25;

const std::vector<consensus::Block>& blocks() {
  static const std::vector<consensus::Block> made = [] {
    consensus::chain_testing::Chain chain(light::testing::regtest());
    std::vector<consensus::Block> out{chain.tip().block};
    for (std::size_t i = 0; i < kBlocks; ++i) {
      if (chain_source::testing::mine_block(chain, Hash32{1})) std::abort();
      out.push_back(chain.tip().block);
    }
    return out;
  }();
  return made;
}

// What the client proves, with nothing fetched or stored: each filter chains
// to its header's filter root, each matched block's merkle root is its header's.
void bare_checks(const std::vector<consensus::Block>& all) {
  Hash32 prev{};
  for (std::size_t h = 0; h < all.size(); ++h) {
    const consensus::BlockFilter f = consensus::filter::block_filter(all[h]);
    const Hash32 header = consensus::filter::chain_filter_header(consensus::filter::filter_id(f), prev);
    if (header != all[h].header.filter_root) std::abort();
    prev = header;
    if (h % kMatchedEvery == 0 && consensus::block::merkle_root(all[h]) != all[h].header.merkle_root)
      std::abort();
  }
}

// The disk's share: one small write made durable per matched block, in the
// same folder as the store.
void bare_syncs(const std::filesystem::path& dir, std::size_t n) {
  const int fd = ::open((dir / "sync-probe").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (std::size_t i = 0; i < n; ++i)
    if (::write(fd, "x", 1) != 1 || ::fdatasync(fd) != 0) std::abort();
  ::close(fd);
}

void BM_LightSyncOfBlocks(benchmark::State& state) {
  const auto& all = blocks();
  light::testing::ServedChain node(light::testing::regtest(), all);
  double synced = 0, bare = 0, filters = 0, matched = 0, syncs = 0;
  for (auto _ : state) {
    light::testing::TempDir d;
    auto s = light::HeaderStore::open(d.db(), light::testing::regtest());
    if (!s) std::abort();
    light::LightSource src(std::move(*s), {node.addr()});
    if (!src.sync_headers()) std::abort();
    if (!src.with_store([&](light::HeaderStore& h) { return h.set_active(all.back().id()); })) std::abort();
    synced += bench::seconds_of([&] {
      for (std::size_t h = 0; h < all.size(); ++h) {
        filters += bench::seconds_of([&] {
          auto f = src.block_filter(all[h].id());
          if (!f || !*f) std::abort();
        });
        if (h % kMatchedEvery == 0) {
          matched += bench::seconds_of([&] {
            auto b = src.block(all[h].id());
            if (!b || !*b) std::abort();
          });
        }
      }
    });
    bare += bench::seconds_of([&] { bare_checks(all); });
    syncs +=
        bench::seconds_of([&] { bare_syncs(d.path(), (all.size() + kMatchedEvery - 1) / kMatchedEvery); });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["light_s"] = synced / n;
  state.counters["bare_s"] = bare / n;
  // Where the time goes: the filter requests and their checks, and the
  // matched blocks with the record of each written to the store.
  state.counters["filters_s"] = filters / n;
  state.counters["blocks_s"] = matched / n;
  state.counters["fsyncs_s"] = syncs / n;
  state.counters["ratio"] = synced / bare;
  // Beside the checks and one durable write per recorded block: the floor
  // while each "downloaded" record must survive a power cut.
  state.counters["durable_ratio"] = synced / (bare + syncs);
}
BENCHMARK(BM_LightSyncOfBlocks)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
