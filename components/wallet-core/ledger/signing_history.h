// The finality-signing history as an EIP-3076 slashing-protection
// interchange document (version 5), written from ffg_signed and read back
// into it, so that a computer taking over signing never signs a vote that
// conflicts with one signed before.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "components/common/json.h"
#include "components/consensus/model/params.h"
#include "components/wallet-core/ledger/finality_signing.h"
#include "components/wallet-core/store/finality_records.h"

namespace tallwick::wallet_core::ledger {

// One ffg_signed row as stored.
using store::SignedRow;

// One attestation kept from an imported document.
struct ImportedVote {
  uint64_t source_epoch = 0;
  uint64_t target_epoch = 0;
  std::string signing_root;  // empty when the member is missing or not a string
  bool operator==(const ImportedVote&) const = default;
};

struct ImportSummary {
  uint64_t changed = 0;         // rows inserted or updated
  uint64_t highest_target = 0;  // 0 when none was imported
  bool operator==(const ImportSummary&) const = default;
};

// "0x" and the lowercase hex of the network's genesis block id.
std::string genesis_validators_root(const consensus::Params& params);
// "0x" and the lowercase hex of the wallet's finality public key.
std::string finality_pubkey_text(Wallet& w);

// The "signed_attestations" objects of the rows, in the rows' order.
common::json::Value signed_attestation_items(const consensus::Params& params,
                                             const std::vector<SignedRow>& rows);

// Checks a document for this network and key and returns its votes; every
// refusal is the interchange error "signing history: {reason}".
WalletResult<std::vector<ImportedVote>> read_signing_history(ByteView document, std::string_view genesis_root,
                                                             std::string_view pubkey, uint64_t current_epoch);

WalletResult<Bytes> export_signing_history(Wallet& w, FinalityMarkStore& marks);
// `current_epoch` is the finality epoch of the chain's tip.
WalletResult<ImportSummary> import_signing_history(Wallet& w, ByteView document, uint64_t current_epoch);

}  // namespace tallwick::wallet_core::ledger
