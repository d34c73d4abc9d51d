// The rollback record: per wallet folder the latest safety-file generation
// and the high-water marks, kept outside the folder and authenticated with
// a key from the seed, so that putting back an older copy of the folder is
// noticed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "components/common/network.h"
#include "components/wallet-core/keys/pin_store.h"
#include "components/wallet-core/keys/secret.h"

namespace tallwick::wallet_core {

struct FinalityMark {
  uint64_t target = 0;
  uint64_t source = 0;
  bool operator==(const FinalityMark&) const = default;
};

struct Stored {
  std::map<std::string, uint64_t> generations;  // folder id -> generation
  std::map<std::string, std::string> tags;      // folder id -> path tag
  std::optional<FinalityMark> finality;
  uint32_t swap_next = 0;
  bool sealed = false;
  std::string install;
  bool operator==(const Stored&) const = default;
};

struct PinContext {
  std::string entry;  // "wallet-<network>-<record id>"
  std::string install;
  std::vector<std::string> other_installs;
  std::string network;
  std::shared_ptr<PinStore> store;
  Secret<32> mac_key;
};

// What loading found: a record, none, or one that does not check out.
struct LoadedPin {
  enum class Kind : uint8_t { Present, Absent, Damaged };
  Kind kind = Kind::Absent;
  Stored record;
};

enum class RollbackVerdict : uint8_t { OlderCopy = 0, RecordMissing = 1, Fine = 2 };

// What the check at open compares the record with: the safety file as read.
struct SafetyFacts {
  bool readable = false;
  std::optional<std::string> folder;  // the state's folder id
  uint64_t generation = 0;
  std::string pinned_on;  // empty when the state names no install
};

// Why the record could not be set up or written: the key could not be
// derived, no random install id could be drawn, or the store failed.
struct RollbackPinError {
  enum class Kind : uint8_t { KeyDerivation, Random, Store };
  Kind kind = Kind::Store;
  std::optional<PinStoreError> store;  // Store

  static RollbackPinError of(Kind k) { return {k, {}}; }
  static RollbackPinError of(PinStoreError e) { return {Kind::Store, std::move(e)}; }
  // "key derivation"; "the operating system's random number generator
  // failed"; the store's text.
  std::string text() const;
};

namespace rollback_pin {

Result<PinContext, RollbackPinError> open(std::shared_ptr<PinStore> store, const Secret<64>& seed,
                                          common::Network network);
Result<LoadedPin, PinStoreError> load(const PinContext& ctx);
// Merges `update` into the current record, writes it, returns it.
Result<Stored, RollbackPinError> store(const PinContext& ctx, const Stored& update);

std::string mac_text(const PinContext& ctx, const Stored& r);
std::string to_json(const PinContext& ctx, const Stored& r);
// The record read from its text, or nothing when it does not check out.
std::optional<Stored> from_json(const PinContext& ctx, std::string_view text);

std::optional<uint64_t> folder_generation(const Stored& r, const std::string& folder_id);
std::optional<std::string> folder_by_path_tag(const Stored& r, const std::string& tag);
std::string path_tag(const PinContext& ctx, const std::filesystem::path& wallet_folder);
std::string groups_value(const PinContext& ctx);
Result<bool, PinStoreError> groups_match(const PinContext& ctx);
Result<void, PinStoreError> write_groups(const PinContext& ctx);
bool is_this_install(const PinContext& ctx, const std::string& id);
bool is_folder_id(std::string_view s);

// The verdict of the check at open (the wallet keeps the flags):
// `upgraded_now` when the password file was raised to version 3 during this
// open because the record said sealed; `meta_folder` is meta rollback_folder.
RollbackVerdict verdict(const PinContext& ctx, const LoadedPin& loaded, bool upgraded_now,
                        const SafetyFacts& safety, const std::optional<std::string>& meta_folder);

}  // namespace rollback_pin
}  // namespace tallwick::wallet_core
