// The opened wallet of one folder: its wallet.db connection, network, seed
// and keys, and the store's operations on them (schema, meta keys, address
// pool, helper-node key).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "components/consensus/model/tx.h"
#include "components/consensus/model/tx_spend.h"
#include "components/consensus/stake/vote.h"
#include "components/wallet-core/keys/hd.h"
#include "components/wallet-core/keys/keystore.h"
#include "components/wallet-core/keys/plan_note.h"
#include "components/wallet-core/keys/rollback_pin.h"
#include "components/wallet-core/store/db.h"
#include "components/wallet-core/store/key_chain.h"
#include "components/wallet-core/store/wallet_error.h"

namespace tallwick::wallet_core::safety {
// Carried by the open wallet for the floors above; the store never looks inside.
struct SafetySession;
}  // namespace tallwick::wallet_core::safety

namespace tallwick::wallet_core::store {

inline constexpr int64_t kSchemaVersion = 7;
inline constexpr uint32_t kLookAhead = 20;
inline constexpr std::size_t kWaitingLimit = 10;

// A claim this wallet holds as heir, with the plan's lock.
struct ClaimEntry {
  Claim claim;
  Hash32 lock{};
};

struct HelperNodeKey {
  const Params* params = nullptr;
  SecretKey secret;
  Key33 public_key{};
};

// Twice the unlock delay (at most 2^32 - 1), on mainnet and testnet at least 129,600 blocks.
uint32_t shortest_plan_wait(const Params& params);

struct StoredBlock {
  uint64_t height = 0;
  Hash32 hash{};
  Hash32 filter_root{};
  bool operator==(const StoredBlock&) const = default;
};

// Thread contract: a Wallet is not safe for concurrent use. One thread at a
// time calls it (its owner serialises the calls, as the ledger's lock does);
// it may move between threads between calls, and it starts no thread of its
// own. Each answer reflects wallet.db and the files beside it as the call
// found them; a write is on disk (synced) when the call returns. Calls block
// on wallet.db and the side files, opening and unlocking on the password
// hash (seconds by design), and a pin store's keychain on its own bound.
class Wallet {
 public:
  // A step of the opening run after the schema and the genesis check and
  // before the pool top-up and the address repair (the session reads the
  // claims list there, which the repair must know).
  using OpenStep = std::function<WalletResult<void>(Wallet&)>;

  // wallet.db at `path` through the at-rest opener, then open_database.
  static WalletResult<Wallet> open_database_at(const std::filesystem::path& path, Network network,
                                               const ByteArray<64>& seed, bool keystore_v2,
                                               bool history_sealed, const OpenStep& before_pool = {},
                                               const OpenStep& first_writes = {});

  // The store's part of create and open, over a connection that the at-rest
  // opener keyed: schema version, tables, genesis check, the step, pool
  // top-up and address repair. With `first_writes` (a new wallet's marks)
  // all of it and they are one transaction, so that a new wallet.db is
  // synced once.
  static WalletResult<Wallet> open_database(Db db, Network network, const ByteArray<64>& seed,
                                            bool keystore_v2, bool history_sealed,
                                            const OpenStep& before_pool = {},
                                            const OpenStep& first_writes = {});

  Wallet(Wallet&&) = default;
  Wallet& operator=(Wallet&&) = default;

  Db& db() { return db_; }
  const Params& params() const { return *params_; }
  Network network() const { return keys_.network; }
  const KeySet& keys() const { return keys_; }
  bool history_sealed() const { return history_sealed_; }
  bool keystore_v2() const { return keystore_v2_; }
  // The fresh recovery phrase of a wallet create_new made, for the backup
  // screens; empty otherwise. Wiped with the wallet.
  std::string_view new_phrase() const {
    return {reinterpret_cast<const char*>(new_phrase_.data()), new_phrase_.size()};
  }
  // Files that create moved aside (shown to the user), in the order moved.
  const std::vector<std::filesystem::path>& moved_aside() const { return moved_aside_; }
  // The wallet folder; empty for a wallet.db opened without it.
  const std::filesystem::path& folder() const { return folder_; }

  // Set by the session as it opens the wallet.
  void set_folder(std::filesystem::path folder) { folder_ = std::move(folder); }
  void set_moved_aside(std::vector<std::filesystem::path> moved) { moved_aside_ = std::move(moved); }
  void set_new_phrase(SecretBytes phrase) { new_phrase_ = std::move(phrase); }
  void set_key_store_upgraded() { key_store_upgraded_ = true; }
  void set_history_sealed() { history_sealed_ = true; }
  void attach_safety(std::shared_ptr<safety::SafetySession> session) { safety_ = std::move(session); }
  safety::SafetySession* safety_session() { return safety_.get(); }
  const safety::SafetySession* safety_session() const { return safety_.get(); }

  // Meta keys.
  WalletResult<std::optional<Bytes>> meta_value(std::string_view key);
  WalletResult<void> put_meta(std::string_view key, ByteView value);
  WalletResult<void> insert_meta_if_absent(std::string_view key, ByteView value);
  WalletResult<void> delete_meta(std::string_view key);
  WalletResult<bool> backup_confirmed();
  WalletResult<void> confirm_backup();
  WalletResult<std::optional<uint64_t>> phrase_checked();
  WalletResult<void> mark_phrase_checked();
  WalletResult<bool> restored();
  WalletResult<void> mark_restored();
  WalletResult<bool> restore_confirmed();
  WalletResult<void> set_restore_confirmed();
  WalletResult<std::optional<uint64_t>> notices_seen_until();
  WalletResult<void> set_notices_seen_until(uint64_t v);
  WalletResult<uint32_t> next_vote_index();
  WalletResult<std::optional<std::string>> rollback_folder();
  WalletResult<bool> claims_lost();

  // Address pool.
  WalletResult<void> top_up_addresses();
  WalletResult<std::string> receive_address_string();
  WalletResult<std::pair<std::string, bool>> request_address();
  WalletResult<std::vector<std::pair<uint32_t, Hash32>>> waiting_addresses();
  WalletResult<Hash32> second_unused_address(uint32_t chain);
  WalletResult<std::pair<uint32_t, Hash32>> next_unused_address_after(uint32_t chain, const Hash32& lock);
  WalletResult<std::vector<std::pair<uint32_t, uint32_t>>> key_positions(const std::vector<Hash32>& locks);
  WalletResult<std::optional<uint64_t>> own_address_coinbase_total(const Hash32& lock);
  WalletResult<void> repair_addresses();
  WalletResult<void> execute_plain(const std::string& sql);
  WalletResult<std::pair<uint32_t, Hash32>> first_unused_address(uint32_t chain);
  WalletResult<Hash32> check_stored_address(uint32_t chain, uint32_t idx, const Bytes& stored);
  WalletResult<Hash32> receive_address();
  WalletResult<Hash32> change_address();
  WalletResult<bool> is_own_address(const Hash32& lock);
  const std::vector<Hash32>& held_locks() const { return held_locks_; }
  // The claims list, as refresh_claims rebuilds it from the safety state.
  const std::vector<ClaimEntry>& claims() const { return claims_; }
  // Whether the lock is the lock of a claim in the list.
  bool claim_for_lock(const Hash32& lock) const;
  // Replaces the claims list without the safety state (tests, callers that built it).
  void set_claims(std::vector<ClaimEntry> claims) { claims_ = std::move(claims); }
  // The lowest height from which blocks must be read again because a claim
  // lock (new, or back after it left the list) was not watched before; the
  // chain sync rescans from there and then clears it.
  WalletResult<std::optional<uint64_t>> claim_rescan_from();
  WalletResult<void> clear_claim_rescan_from();

  // Vote keys and stakes.
  WalletResult<void> note_own_stakes(const std::vector<consensus::Transaction>& txs);
  WalletResult<std::optional<uint32_t>> find_vote_key(const Key33& key);
  WalletResult<std::optional<consensus::Vote>> sign_stake_vote(const consensus::OutPoint& stake,
                                                               const Key33& voting_key,
                                                               const consensus::BlockId& block_id,
                                                               uint8_t vote);
  // The height of the highest stored block.
  WalletResult<uint64_t> tip();
  // The highest stored block, or none.
  WalletResult<std::optional<StoredBlock>> last_block();

  // Plans rebuilt from the stored notes alone, in plan number order: a plan
  // counts as ended here only through an end note in a block (the safety
  // state's list of ended plans is the ledger's to add).
  WalletResult<std::vector<InheritancePlan>> noted_plans();
  // The plans as the ledger last worked them out, the safety state's ended
  // plans counted in. Dropped whenever the notes or that list may have
  // changed (a scan, an unwinding, a note of an own payment).
  std::optional<std::vector<InheritancePlan>>& plan_cache() { return plan_cache_; }
  void drop_plan_cache() { plan_cache_.reset(); }
  // Every plan number of a note that opens, ascending, once each: the ended
  // plans of a reset safety state.
  WalletResult<std::vector<uint32_t>> noted_plan_numbers();

  // The chat keys of this wallet's seed and network.
  ChatKeys chat_keys() const;

  // Upkeep.
  bool key_store_upgraded() const { return key_store_upgraded_; }
  // The restore-confirmation marker of this install, once read (none until then).
  std::optional<bool>& restore_confirmed_cache() { return restore_confirmed_here_; }

  // Family backups.
  WalletResult<bool> pieces_match_wallet(std::span<const std::string> pieces);

  // Heir codes.
  WalletResult<std::string> heir_code();

  // Helper-node key.
  WalletResult<std::optional<HelperNodeKey>> helper_node_key();
  WalletResult<HelperNodeKey> helper_node_key_or_new();
  WalletResult<std::optional<Key33>> helper_node_public_key();
  WalletResult<void> store_helper_node_key(const ByteArray<32>& secret);

 private:
  Wallet(Db db, Network network, const ByteArray<64>& seed);

  Db db_;
  const Params* params_ = nullptr;
  KeySet keys_;
  bool keystore_v2_ = false;
  bool history_sealed_ = false;
  std::vector<Hash32> held_locks_;
  std::vector<ClaimEntry> claims_;
  std::optional<std::vector<InheritancePlan>> plan_cache_;
  std::vector<std::filesystem::path> moved_aside_;
  std::vector<Key33> vote_keys_;  // chain-2 public keys from index 0, only ever extended
  std::filesystem::path folder_;
  std::shared_ptr<safety::SafetySession> safety_;
  bool key_store_upgraded_ = false;
  std::optional<bool> restore_confirmed_here_;
  SecretBytes new_phrase_;
};

namespace wallet {

// Whether the folder's wallet.json exists (anything at the name counts).
bool password_file_exists(const std::filesystem::path& folder);

struct OpenedPasswordFile {
  std::string phrase;
  bool keystore_v2 = false;
  bool history_sealed = false;
  ~OpenedPasswordFile();
};
WalletResult<OpenedPasswordFile> open_password_file(const std::filesystem::path& folder, Network network,
                                                    std::string_view password);

// True unless the stored hash is exactly 32 bytes and equals the genesis block's id.
bool genesis_differs(const consensus::Block& genesis, const std::optional<Bytes>& stored);

// A new 12-word phrase from 16 bytes of the system's random source.
WalletResult<std::string> new_recovery_phrase();

// The 32-byte lock of a stored blob, or the damaged-data error "bad coin lock".
WalletResult<Hash32> read_lock(const Row& row, int col);

// Branch 0: first, at once; branch 1: second after `delay` blocks.
Result<consensus::BranchPolicy, KeyError> two_branch_policy(const consensus::KeySet& first,
                                                            const consensus::KeySet& second, uint32_t delay);
// A plan of this wallet's: its own key of chain 3 at the plan's number at
// once, the heir's key after the plan's wait.
WalletResult<consensus::BranchPolicy> plan_policy(const KeySet& keys, const InheritancePlan& plan);
WalletResult<Hash32> plan_lock(const KeySet& keys, const InheritancePlan& plan);
// A claimed plan: the owner's key at once, this wallet's heir key (chain 4 at
// the claim's index) after the plan's wait. Its lock equals the owner's plan lock.
WalletResult<consensus::BranchPolicy> claim_policy(const KeySet& keys, const Claim& claim);
WalletResult<Hash32> claim_lock(const KeySet& keys, const Claim& claim);

}  // namespace wallet

// The schema batch of version 7 and the two lists of what is thrown away.
extern const char* const kSchemaSettings;
extern const char* const kSchemaBatch;
extern const char* const kDropList[9];

}  // namespace tallwick::wallet_core::store
