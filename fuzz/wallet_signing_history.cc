// A signing-history document from the input: reading never fails without a
// text, and every vote it keeps has its source at or before its target and
// a target the chain could have reached.
#include <cstdint>

#include "components/wallet-core/ledger/signing_history.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::wallet_core;
using tallwick::fuzz::check;

namespace {
const std::string kRoot = "0x" + std::string(64, '0');
const std::string kKey = "0x" + std::string(96, 'a');
constexpr uint64_t kEpoch = 1000;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto votes = ledger::read_signing_history(ByteView(data, size), kRoot, kKey, kEpoch);
  if (!votes) {
    check(votes.error().kind == store::WalletError::Kind::Interchange);
    check(votes.error().text().starts_with("signing history: "));
    return 0;
  }
  for (const auto& v : *votes) check(v.source_epoch <= v.target_epoch && v.target_epoch <= kEpoch + 1);
  return 0;
}
