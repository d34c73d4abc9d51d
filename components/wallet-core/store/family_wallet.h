// The wallet's side of family backups over its key set: whether pieces or a
// phrase are this wallet's, and writing the pages of its phrase. Storing the
// record in the safety state is left to the wallet.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "components/wallet-core/store/key_chain.h"
#include "components/wallet-core/store/wallet_error.h"
#include "components/wallet-core/texts/family.h"

namespace tallwick::wallet_core::family {

// Whether the phrase's receive key 0 is the wallet's own.
store::WalletResult<bool> phrase_is_wallets(std::string_view phrase, const store::KeySet& own);
// What Wallet::pieces_match_wallet answers: Slip39 when the pieces rebuild
// nothing, false for another wallet's pieces.
store::WalletResult<bool> pieces_match_keys(std::span<const std::string> pieces, const store::KeySet& own);

struct MadePages {
  std::vector<std::string> names;  // trimmed
  std::vector<std::string> paths;  // in piece order
  uint64_t created_at = 0;
};

// Wallet::make_family_pieces up to the safety state: names, folder, the
// phrase's owner, the pieces and the pages (all or none). The caller stores
// new_record(...) and removes the pages again if that fails.
store::WalletResult<MadePages> make_wallet_pages(const store::KeySet& own, std::string_view phrase,
                                                 uint8_t threshold, uint8_t count,
                                                 std::span<const std::string> names, std::string_view folder,
                                                 uint64_t now);

}  // namespace tallwick::wallet_core::family
