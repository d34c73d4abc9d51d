// A finality mark held in memory, standing in for the sealed safety state.
#pragma once

#include <optional>

#include "components/wallet-core/ledger/finality_signing.h"

namespace tallwick::wallet_core::ledger {

struct MemoryMarks : FinalityMarkStore {
  std::optional<FinalityMark> mark;
  int saves = 0;
  bool fail_save = false;

  WalletResult<std::optional<FinalityMark>> load_mark() override { return mark; }
  WalletResult<void> save_mark(const FinalityMark& m) override {
    if (fail_save)
      return fail(WalletError::with_text(WalletError::Kind::Safety, "the safety file could not be saved"));
    mark = m;
    ++saves;
    return {};
  }
};

}  // namespace tallwick::wallet_core::ledger
