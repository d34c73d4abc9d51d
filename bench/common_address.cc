// Address and amount text: the paths every pasted address and typed amount
// takes.
#include <benchmark/benchmark.h>

#include "components/common/address.h"
#include "components/common/amount.h"
#include "platform/bitcoin/bech32.h"

using namespace tallwick;
using namespace tallwick::common;

namespace {

constexpr const char* kAddress = "tlwk1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0s56qyue";

void BM_AddressDecode(benchmark::State& state) {
  // DoNotOptimize takes the result, so the compiler cannot drop a call whose value is otherwise
  // unused.
  for (auto _ : state) benchmark::DoNotOptimize(address::decode(kAddress, "tlwk"));
}
BENCHMARK(BM_AddressDecode);

void BM_AddressEncode(benchmark::State& state) {
  // All bytes but the first stay zero. The payload is set up once, outside the timed loop.
  Hash32 payload{};
  payload[0] = 7;
  for (auto _ : state) benchmark::DoNotOptimize(address::encode("tlwk", payload));
}
BENCHMARK(BM_AddressEncode);

void BM_SegwitDecode(benchmark::State& state) {
  const char* addr = "tb1qqqqqp399et2xygdj5xreqhjjvcmzhxw4aywxecjdzew6hylgvsesrxh6hy";
  for (auto _ : state) benchmark::DoNotOptimize(platform::bitcoin::bech32::decode_segwit("tb", addr));
}
BENCHMARK(BM_SegwitDecode);

void BM_AmountParse(benchmark::State& state) {
  // The spaces on both sides belong to the input, so dealing with them is timed too.
  for (auto _ : state) benchmark::DoNotOptimize(amount::parse_units(" 20999999.99999999 "));
}
BENCHMARK(BM_AmountParse);

void BM_AmountFormat(benchmark::State& state) {
  // Read with eight decimals this is 20999999.99999999, the same amount the parse benchmark reads.
  uint64_t v = 2'099'999'999'999'999;
  for (auto _ : state) benchmark::DoNotOptimize(amount::format_units(v));
}
BENCHMARK(BM_AmountFormat);

}  // namespace
