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

#include "components/wallet-core/store/db.h"
#include "components/wallet-core/store/key_chain.h"
#include "components/wallet-core/store/wallet_error.h"

namespace tallwick::wallet_core::store {

inline constexpr int64_t kSchemaVersion = 7;
inline constexpr uint32_t kLookAhead = 20;
inline constexpr std::size_t kWaitingLimit = 10;

// The HKDF-SHA-256 at-rest key of the seed ("tallwick/at-rest/v1"), wiped when it goes.
struct AtRestKey {
  ByteArray<32> key{};
  std::string network;
  ~AtRestKey();
};
AtRestKey at_rest_key(const ByteArray<64>& seed, Network network);

// Opens (or creates) an SQLCipher database keyed with the raw key. The keyed
// opener of the key-protection side builds on this; tests use it directly.
WalletResult<Db> open_keyed_database(const std::filesystem::path& path, const ByteArray<32>& key);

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

class Wallet {
 public:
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
};

namespace wallet {

// True unless the stored hash is exactly 32 bytes and equals the genesis block's id.
bool genesis_differs(const consensus::Block& genesis, const std::optional<Bytes>& stored);

// A new 12-word phrase from 16 bytes of the system's random source.
WalletResult<std::string> new_recovery_phrase();

// The 32-byte lock of a stored blob, or the damaged-data error "bad coin lock".
WalletResult<Hash32> read_lock(const Row& row, int col);

}  // namespace wallet

// The schema batch of version 7 and the two lists of what is thrown away.
extern const char* const kSchemaBatch;
extern const char* const kDropList[9];

}  // namespace tallwick::wallet_core::store
