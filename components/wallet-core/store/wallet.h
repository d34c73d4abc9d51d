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
#include "components/wallet-core/keys/rollback_pin.h"
#include "components/wallet-core/ledger/plan_note.h"
#include "components/wallet-core/store/db.h"
#include "components/wallet-core/store/key_chain.h"
#include "components/wallet-core/store/wallet_error.h"

namespace tallwick::wallet_core {
struct FamilyRecord;
namespace safety {
struct SafetySession;
struct SafetyState;
}  // namespace safety
}  // namespace tallwick::wallet_core

namespace tallwick::wallet_core::store {

using safety::SafetyState;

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

// The high-water marks of the safety state that the rollback pin raises.
struct SafetyMarks {
  std::optional<FinalityMark> finality_mark;
  uint32_t swap_next = 0;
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
  // A new wallet in `folder` (made 0700): the password file, the first
  // safety file, then wallet.db. An existing wallet.db (with its log files)
  // and a safety.json that does not open under this seed are moved aside,
  // never deleted. With a pin store the first rollback record is written.
  static WalletResult<Wallet> create(const std::filesystem::path& folder, Network network,
                                     std::string_view phrase, std::string_view password,
                                     const KdfParams& settings, bool restored,
                                     std::shared_ptr<PinStore> pin_store = nullptr);
  // create with the given phrase, marked restored.
  static WalletResult<Wallet> restore(const std::filesystem::path& folder, Network network,
                                      std::string_view phrase, std::string_view password,
                                      const KdfParams& settings,
                                      std::shared_ptr<PinStore> pin_store = nullptr);
  static WalletResult<Wallet> create_new(const std::filesystem::path& folder, Network network,
                                         std::string_view password, const KdfParams& settings,
                                         std::shared_ptr<PinStore> pin_store = nullptr);
  // With a pin store, the rollback record is read first: a record that says
  // the history is sealed while the password file is older makes a plain or
  // unreadable wallet.db an older copy; otherwise the password file is brought
  // to version 3. A pin that cannot be set up leaves the wallet without one.
  // Then the wallet's files are checked against the record (rollback_verdict).
  static WalletResult<Wallet> open(const std::filesystem::path& folder, Network network,
                                   std::string_view password, std::shared_ptr<PinStore> pin_store = nullptr);
  // wallet.db at `path` through the at-rest opener, then open_database.
  static WalletResult<Wallet> open_database_at(
      const std::filesystem::path& path, Network network, const ByteArray<64>& seed, bool keystore_v2,
      bool history_sealed, std::optional<std::filesystem::path> folder = std::nullopt,
      bool set_safety_pin = false, const std::function<WalletResult<void>(Wallet&)>& first_writes = {});

  // The shared second half of create and open, over a connection that the
  // at-rest opener keyed: schema version, tables, genesis check, safety pin
  // (at create), claims list, pool top-up and address repair. Without the
  // wallet folder there is no safety file, so neither pin nor claims. With
  // `first_writes` (a new wallet's marks) all of it and they are one
  // transaction, so that a new wallet.db is synced once.
  static WalletResult<Wallet> open_database(
      Db db, Network network, const ByteArray<64>& seed, bool keystore_v2, bool history_sealed,
      std::optional<std::filesystem::path> folder = std::nullopt, bool set_safety_pin = false,
      const std::function<WalletResult<void>(Wallet&)>& first_writes = {});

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
  // Decodes the safety state's claim codes (those that do not decode are
  // left out) and builds each claimed plan's lock.
  WalletResult<void> refresh_claims();
  // Appends the claim's code to the safety state's claims.
  WalletResult<void> remember_claim_code(const Claim& claim);
  // The user's claim code: checked, remembered, claims and addresses rebuilt.
  WalletResult<void> add_claim_code(std::string_view code);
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
  WalletResult<std::vector<ledger::InheritancePlan>> noted_plans();
  // The plans as the ledger last worked them out, the safety state's ended
  // plans counted in. Dropped whenever the notes or that list may have
  // changed (a scan, an unwinding, a note of an own payment).
  std::optional<std::vector<ledger::InheritancePlan>>& plan_cache() { return plan_cache_; }
  void drop_plan_cache() { plan_cache_.reset(); }
  // Every plan number of a note that opens, ascending, once each: the ended
  // plans of a reset safety state.
  WalletResult<std::vector<uint32_t>> noted_plan_numbers();

  // The chat keys of this wallet's seed and network.
  ChatKeys chat_keys() const;

  // Upkeep.
  WalletResult<void> mark_history_sealed(std::string_view password);
  // Raises the state's marks to the pin's; true when one rose.
  bool rollback_pin_snapshot(SafetyMarks& state) const;
  const std::optional<Stored>& pin_record() const;
  bool no_pin_mode() const;
  bool key_store_upgraded() const { return key_store_upgraded_; }
  // The outcome of the rollback check at open (Fine until then).
  RollbackVerdict rollback_verdict() const;
  // 2 without a rollback pin, else the pin store's kind (0 keychain, 1 settings folder).
  uint8_t rollback_protection_level() const;
  // Whether the pin store holds this install's restore-confirmation marker;
  // read once, then cached (no pin, or an unreadable store, is no).
  bool restore_confirmed_here();
  // Caches yes and writes the marker to the pin store (a failure is ignored).
  void note_restore_confirmed();
  // What to tell the user about rollback protection in this session.
  std::vector<std::string> rollback_notices() const;

  // The safety file (through safety/, with this wallet's session).
  // Without the wallet folder these fail.
  safety::SafetySession* safety_session() { return safety_.get(); }
  WalletResult<SafetyState> load_safety();
  WalletResult<void> save_safety(SafetyState& state);
  WalletResult<void> store_safety_pin(uint64_t generation);

  // Family backups.
  WalletResult<bool> pieces_match_wallet(std::span<const std::string> pieces);
  // Writes the pages and stores the record; on any failure the new pages are
  // removed again. The paths written, in piece order.
  WalletResult<std::vector<std::string>> make_family_pieces(std::string_view phrase, uint8_t threshold,
                                                            uint8_t count, std::span<const std::string> names,
                                                            std::string_view folder);
  WalletResult<void> save_family_record(FamilyRecord record, SafetyState& state);
  WalletResult<std::optional<FamilyRecord>> family_record();
  WalletResult<void> mark_piece_given(std::size_t index, bool given);
  // Deletes the pages this wallet wrote; the number deleted.
  WalletResult<std::size_t> delete_family_pages();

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
  std::optional<std::vector<ledger::InheritancePlan>> plan_cache_;
  std::vector<std::filesystem::path> moved_aside_;
  std::vector<Key33> vote_keys_;  // chain-2 public keys from index 0, only ever extended
  std::filesystem::path folder_;
  std::shared_ptr<safety::SafetySession> safety_;
  bool key_store_upgraded_ = false;
  uint8_t restore_confirmed_here_ = 2;  // 0 no, 1 yes, 2 not read yet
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

// The safety error of a wallet opened without its folder (no safety file).
WalletError no_safety_file();

// A new 12-word phrase from 16 bytes of the system's random source.
WalletResult<std::string> new_recovery_phrase();

// The 32-byte lock of a stored blob, or the damaged-data error "bad coin lock".
WalletResult<Hash32> read_lock(const Row& row, int col);

// Branch 0: first, at once; branch 1: second after `delay` blocks.
Result<consensus::BranchPolicy, KeyError> two_branch_policy(const consensus::KeySet& first,
                                                            const consensus::KeySet& second, uint32_t delay);
// A plan of this wallet's: its own key of chain 3 at the plan's number at
// once, the heir's key after the plan's wait.
WalletResult<consensus::BranchPolicy> plan_policy(const KeySet& keys, const ledger::InheritancePlan& plan);
WalletResult<Hash32> plan_lock(const KeySet& keys, const ledger::InheritancePlan& plan);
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
