// The address book's hot paths with both tables full (16,384 new and 4,096
// tried entries) beside an empty book: adding a fresh address and choosing
// one for an outbound connection; and saving and loading the full book
// (peers.dat) beside a bare write_replace and read of the same bytes. Each
// prints its figures and the ratio, all measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "bench/side_by_side.h"
#include "components/common/fs.h"
#include "components/node/peers/address_book_files.h"
#include "components/node/peers/address_book_testing.h"
#include "components/node/store/chain_testing.h"

using namespace tallwick;
using namespace tallwick::node;
using namespace tallwick::node::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kNow = 1'800'000'000;

SocketAddr nth(uint32_t i) {
  return v4(static_cast<uint8_t>(1 + i % 200), static_cast<uint8_t>(i / 200), static_cast<uint8_t>(i >> 16),
            static_cast<uint8_t>(i >> 3), 1);
}

// Every slot of both tables filled, placed as the book places them.
const AddrBook& full_book() {
  static const AddrBook book = [] {
    AddrBook b(key_of(3), 0, true);
    uint32_t i = 0;
    for (; b.slots().size() < 4096 && i < 2'000'000; ++i) {
      const SocketAddr a = nth(i);
      if (b.find(a)) continue;
      AddrEntry e;
      e.source_group = addrbook::net_group(a);
      e.time = e.last_success = kNow - 100;
      b.restore_tried(a, e);
    }
    for (; b.slots().size() < 4096 + 16'384 && i < 4'000'000; ++i) {
      const SocketAddr a = nth(i);
      AddrEntry e;
      e.source_group = {4, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
      e.time = kNow - 100;
      if (b.find(a) || b.slots().contains(b.new_slot(a, e.source_group))) continue;
      b.place_new(a, e, kNow);
    }
    if (b.slots().size() != 4096 + 16'384) std::abort();
    return b;
  }();
  return book;
}

// One fresh address a round, from a fresh source; the full book stays full
// (a newcomer evicts or is refused), the empty one is emptied again.
void BM_AddFreshAddress(benchmark::State& state) {
  AddrBook full = full_book();
  AddrBook empty(key_of(3), 0, true);
  uint32_t i = 5'000'000;
  double full_s = 0, empty_s = 0;
  for (auto _ : state) {
    const SocketAddr a = nth(++i), source = nth(++i);
    full_s += bench::seconds_of([&] { benchmark::DoNotOptimize(full.add({{a, kNow}}, source, kNow)); });
    state.PauseTiming();
    empty_s += bench::seconds_of([&] {
      benchmark::DoNotOptimize(empty.add({{a, kNow}}, source, kNow));
      empty.remove(a);
    });
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["full_us"] = full_s * 1e6 / n;
  state.counters["empty_us"] = empty_s * 1e6 / n;
  state.counters["ratio"] = full_s / empty_s;
}
BENCHMARK(BM_AddFreshAddress)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_SelectOutbound(benchmark::State& state) {
  const AddrBook& full = full_book();
  AddrBook one(key_of(3), 0, true);
  one.add({{nth(1), kNow}}, nth(2), kNow);
  uint64_t r = 0;
  double full_s = 0, one_s = 0;
  for (auto _ : state) {
    ++r;
    full_s += bench::seconds_of([&] { benchmark::DoNotOptimize(full.select({}, {}, kNow, r, false)); });
    state.PauseTiming();
    one_s += bench::seconds_of([&] { benchmark::DoNotOptimize(one.select({}, {}, kNow, r, false)); });
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["full_us"] = full_s * 1e6 / n;
  state.counters["one_entry_us"] = one_s * 1e6 / n;
  state.counters["ratio"] = full_s / one_s;
}
BENCHMARK(BM_SelectOutbound)->Unit(benchmark::kMicrosecond)->Iterations(200);

// Save and load of the full book against write_replace and read_all of the
// very bytes it saves. Goal: at most 1.3 x.
void BM_SaveAndLoadFullBook(benchmark::State& state) {
  const AddrBook& full = full_book();
  chain::testing::TempDir dir;
  const auto book_path = dir / "peers.dat", bare_path = dir / "bare.dat";
  const Bytes bytes = addrbook::encode_book(full);
  double book_s = 0, bare_s = 0;
  for (auto _ : state) {
    book_s += bench::seconds_of([&] {
      if (!addrbook::save(full, book_path)) std::abort();
      auto back = addrbook::load(book_path, 0, kNow);
      if (!back || back->size() != full.size()) std::abort();
    });
    state.PauseTiming();
    bare_s += bench::seconds_of([&] {
      if (!common::fs::write_replace(bare_path, bytes)) std::abort();
      auto back = common::fs::read_all(bare_path, addrbook::kMaxFileSize);
      if (!back || back->size() != bytes.size()) std::abort();
    });
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["book_ms"] = book_s * 1e3 / n;
  state.counters["bare_ms"] = bare_s * 1e3 / n;
  state.counters["file_kb"] = static_cast<double>(bytes.size()) / 1024;
  state.counters["ratio"] = book_s / bare_s;
}
BENCHMARK(BM_SaveAndLoadFullBook)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
