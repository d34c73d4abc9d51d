// The errors of the wallet store: keys, node key files and the one error of
// every wallet operation, each with its display text.
#pragma once

#include <cstdint>
#include <string>

#include "components/chain-source/chain_source.h"
#include "components/common/address.h"
#include "components/wallet-core/store/db.h"

namespace tallwick::wallet_core::store {

struct KeyError {
  enum class Kind : uint8_t {
    NoRandomness,
    InvalidSecretKey,
    DerivationFailed,
    InputIndexOutOfRange,
    MissingSignatures,
    ConditionMismatch,
    BadPolicy,
    PolicyNeedsVersion3,
    UnspendableHashLock,
    SecretMismatch,
    FeeTooLarge,
  };
  Kind kind = Kind::DerivationFailed;
  uint64_t index = 0;           // InputIndexOutOfRange
  uint64_t have = 0, need = 0;  // MissingSignatures
  KeyError() = default;
  explicit KeyError(Kind k) : kind(k) {}
  std::string text() const;
  bool operator==(const KeyError&) const = default;
};

struct NodeKeyError {
  enum class Kind : uint8_t {
    PlainOnMainnet,
    NotOpenYet,
    Io,
    NoKey,
    NeedsPassword,
    PasswordNotText,
    PasswordTooShort,
    PasswordsDiffer,
    WrongPassword,
    OtherNetwork,
    UnsupportedVersion,
    Exists,
    NoRandomness,
    OtherNodesKey,
    RewardToNodeKey,
  };
  Kind kind = Kind::NoKey;
  std::string detail;                 // Io: the system's text; Exists: the path
  std::string file_network, network;  // OtherNetwork
  uint8_t version = 0;                // UnsupportedVersion
  NodeKeyError() = default;
  explicit NodeKeyError(Kind k, std::string d = {}) : kind(k), detail(std::move(d)) {}
  std::string text() const;
  bool operator==(const NodeKeyError&) const = default;
};

// The name of the environment variable that holds a node key file's password.
inline constexpr const char* kServiceKeyPasswordVariable = "TLWK_SERVICE_KEY_PASSWORD";

struct WalletError {
  enum class Kind : uint8_t {
    Keystore,
    Key,
    Address,
    Database,
    Network,
    NoWallet,
    BackupNotConfirmed,
    ZeroAmount,
    InsufficientFunds,
    StakeTooSmall,
    StakeNotFound,
    BadChainData,
    Damaged,
    OlderCopy,
    Interchange,
    Safety,
    Message,
    NotOurAddress,
    NameLength,
    AddressBookFull,
    TooManyUnpaid,
    PlanAddressOnly,
    FeeRateRange,
    CoinNotSpendable,
    DuplicateCoin,
    TooManyCoinsChosen,
    TooManySmallCoins,
    NothingToCombine,
    DroppedStillPending,
    Slip39,
    FamilyNames,
    Family,
    Code,
    Inheritance,
    Swap,
    SealedFile,
    Bitcoin,
    Solana,
    Ethereum,
    Monero,
    Delegation,
    Helper,
  };
  enum class MessageKind : uint8_t { Empty, TooLong, LooksLikeTransaction, LooksLikeApproval };
  enum class NamesKind : uint8_t { NameLength, Duplicate, Count };
  enum class CodeKind : uint8_t { Malformed, OtherNetwork, NewerVersion };

  Kind kind = Kind::NoWallet;
  // The display text of a nested error of another part (key store, safety,
  // SLIP-39, sealed files), or the text of a text variant.
  std::string message;
  KeyError key{};
  common::address::AddressError address{};
  DbError db{};
  uint64_t amount = 0, needed = 0;  // InsufficientFunds (available, needed); StakeTooSmall; TooManySmallCoins
  MessageKind message_kind = MessageKind::Empty;
  NamesKind names_kind = NamesKind::NameLength;
  CodeKind code_kind = CodeKind::Malformed;

  WalletError() = default;
  explicit WalletError(Kind k) : kind(k) {}
  std::string text() const;

  static WalletError of(Kind k) { return WalletError(k); }
  static WalletError with_text(Kind k, std::string t) {
    WalletError e(k);
    e.message = std::move(t);
    return e;
  }
  static WalletError from(KeyError k) {
    WalletError e(Kind::Key);
    e.key = k;
    return e;
  }
  static WalletError from(DbError d) {
    WalletError e(Kind::Database);
    e.db = std::move(d);
    return e;
  }
  static WalletError from(common::address::AddressError a) {
    WalletError e(Kind::Address);
    e.address = std::move(a);
    return e;
  }
  // A chain source's failure, shown as "could not reach the network: {}".
  static WalletError from(const chain_source::SourceError& e) { return with_text(Kind::Network, e.text()); }
  static WalletError damaged(std::string why) { return with_text(Kind::Damaged, std::move(why)); }
  static WalletError code(CodeKind c) {
    WalletError e(Kind::Code);
    e.code_kind = c;
    return e;
  }
};

template <class T>
using WalletResult = Result<T, WalletError>;

// "12.50000000 TLWK": whole coins, a point, eight digits, a space and the ticker.
std::string amount_text(uint64_t units);

}  // namespace tallwick::wallet_core::store
