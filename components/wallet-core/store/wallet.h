// The opened wallet of one folder: its wallet.db connection, network, seed
// and keys, and the store's operations on them (schema, meta keys, address
// pool, helper-node key).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "components/consensus/tx.h"
#include "components/consensus/vote.h"
#include "components/wallet-core/keys/hd.h"
#include "components/wallet-core/keys/keystore.h"
#include "components/wallet-core/keys/rollback_pin.h"
#include "components/wallet-core/store/db.h"
#include "components/wallet-core/store/key_chain.h"
#include "components/wallet-core/store/wallet_error.h"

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

// The high-water marks of the safety state that the rollback pin raises.
struct SafetyMarks {
  std::optional<FinalityMark> finality_mark;
  uint32_t swap_next = 0;
};

// Twice the unlock delay (at most 2^32 - 1), on mainnet and testnet at least 129,600 blocks.
uint32_t shortest_plan_wait(const Params& params);

// A signed stake deposit, not yet handed to the network.
struct PreparedStake {
  consensus::Transaction tx;
  uint64_t amount = 0, fee = 0, change = 0;
  bool new_vote_key = false;
  uint32_t vote_index = 0;
};

class Wallet {
 public:
  // A new wallet in `folder` (made 0700): the password file, then wallet.db.
  // An existing wallet.db (with its log files) is moved aside, never deleted.
  static WalletResult<Wallet> create(const std::filesystem::path& folder, Network network,
                                     std::string_view phrase, std::string_view password,
                                     const KdfParams& settings, bool restored);
  static WalletResult<Wallet> create_new(const std::filesystem::path& folder, Network network,
                                         std::string_view password, const KdfParams& settings);
  // With a pin store, the rollback record is read first: a record that says
  // the history is sealed while the password file is older makes a plain or
  // unreadable wallet.db an older copy; otherwise the password file is brought
  // to version 3. A pin that cannot be set up leaves the wallet without one.
  static WalletResult<Wallet> open(const std::filesystem::path& folder, Network network,
                                   std::string_view password, std::shared_ptr<PinStore> pin_store = nullptr);
  // wallet.db at `path` through the at-rest opener, then open_database.
  static WalletResult<Wallet> open_database_at(const std::filesystem::path& path, Network network,
                                               const ByteArray<64>& seed, bool keystore_v2,
                                               bool history_sealed);

  // The shared second half of create and open, over a connection that the
  // at-rest opener keyed: schema version, tables, genesis check, safety pin
  // (left to the safety side), pool top-up and address repair.
  static WalletResult<Wallet> open_database(Db db, Network network, const ByteArray<64>& seed,
                                            bool keystore_v2, bool history_sealed);

  Wallet(Wallet&&) = default;
  Wallet& operator=(Wallet&&) = default;

  Db& db() { return db_; }
  const Params& params() const { return *params_; }
  Network network() const { return keys_.network; }
  const KeySet& keys() const { return keys_; }
  bool history_sealed() const { return history_sealed_; }
  bool keystore_v2() const { return keystore_v2_; }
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
  // The claims list (rebuilt from the safety state's codes by the ledger).
  void set_claims(std::vector<ClaimEntry> claims) { claims_ = std::move(claims); }
  const std::vector<ClaimEntry>& claims() const { return claims_; }

  // Vote keys and stakes.
  WalletResult<void> note_own_stakes(const std::vector<consensus::Transaction>& txs);
  WalletResult<std::optional<uint32_t>> find_vote_key(const Key33& key);
  WalletResult<std::optional<consensus::Vote>> sign_stake_vote(const consensus::OutPoint& stake,
                                                               const Key33& voting_key,
                                                               const consensus::BlockId& block_id,
                                                               uint8_t vote);
  WalletResult<PreparedStake> prepare_stake(uint64_t amount, std::optional<Key33> voting_key = std::nullopt);
  WalletResult<PreparedStake> prepare_stake_with_key(uint64_t amount, const Key33& voting_key) {
    return prepare_stake(amount, voting_key);
  }
  // The height of the highest stored block.
  WalletResult<uint64_t> tip();

  // The chat keys of this wallet's seed and network.
  ChatKeys chat_keys() const;

  // Upkeep.
  WalletResult<void> mark_history_sealed(std::string_view password);
  // Raises the state's marks to the pin's; true when one rose.
  bool rollback_pin_snapshot(SafetyMarks& state) const;
  const std::optional<Stored>& pin_record() const { return pin_record_; }
  bool no_pin_mode() const { return no_pin_; }
  bool key_store_upgraded() const { return key_store_upgraded_; }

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
  std::vector<std::filesystem::path> moved_aside_;
  std::vector<Key33> vote_keys_;
  std::filesystem::path folder_;
  std::optional<PinContext> pin_;
  std::optional<Stored> pin_record_;
  bool no_pin_ = false;
  bool key_store_upgraded_ = false;  // chain-2 public keys from index 0, only ever extended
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

}  // namespace wallet

// The schema batch of version 7 and the two lists of what is thrown away.
extern const char* const kSchemaSettings;
extern const char* const kSchemaBatch;
extern const char* const kDropList[9];

}  // namespace tallwick::wallet_core::store
