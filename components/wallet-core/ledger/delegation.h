// Transactions that carry helper-node records and stake delegations: plain
// own coins in, the change out, and the signed records in an extension.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "components/chain-source/chain_source.h"
#include "components/consensus/stake/delegation.h"
#include "components/wallet-core/ledger/ledger.h"
#include "components/wallet-core/store/service_key.h"

namespace tallwick::wallet_core::ledger {

// Blocks a record stays valid after the tip: a wallet setting, kept within
// the chain's own bound.
uint32_t record_window(common::Network n);
// tip + the window, never past the chain's bound; none past 32 bits.
std::optional<uint32_t> record_valid_until(uint64_t tip, const consensus::Params& params);

struct HelperRecordTerms {
  std::string name;
  uint16_t commission = 0;
  Hash32 payout{};
};

struct StakeChoice {
  consensus::Txid txid{};
  uint32_t index = 0;
  uint32_t number = 0;
};

struct PreparedRecords {
  Transaction transaction;
  uint64_t fee = 0;
  std::optional<consensus::NodeRecord> node_record;
  std::vector<consensus::DelegationRecord> delegations;
  std::vector<OutPoint> stakes;
  std::optional<Key33> helper_key;
  consensus::NodeAction action = consensus::NodeAction::Register;
  uint64_t tip = 0;
  uint32_t valid_until = 0;
};

WalletResult<PreparedRecords> prepare_helper_record(Ledger& ledger, const store::HelperNodeKey& helper,
                                                    consensus::NodeAction action,
                                                    const std::optional<HelperRecordTerms>& terms,
                                                    uint32_t number, uint64_t tip);
WalletResult<PreparedRecords> prepare_delegation(Ledger& ledger, const std::vector<StakeChoice>& stakes,
                                                 const std::optional<Key33>& helper_key, uint64_t tip);
// Submits, then records the transaction in the history.
WalletResult<consensus::Txid> send_records(Ledger& ledger, const PreparedRecords& prepared,
                                           chain_source::ChainSource& source);

}  // namespace tallwick::wallet_core::ledger
