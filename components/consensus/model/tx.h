// Transactions: the in-memory model, the two byte encodings and the ids.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "components/common/codec.h"

namespace tallwick::consensus {

struct HashLockData;
struct TxRuleError;

using Txid = Hash32;
using Wtxid = Hash32;

// Decoder caps.
inline constexpr std::size_t kMaxTxInputs = 2000;
inline constexpr std::size_t kMaxTxOutputs = 2000;
inline constexpr std::size_t kMaxTxExtensions = 8;
inline constexpr std::size_t kMaxExtensionData = 1024;
inline constexpr std::size_t kMaxDataPayload = 80;
inline constexpr std::size_t kMaxExtensionPayload = 64;
inline constexpr std::size_t kMaxSiblings = 3;
inline constexpr std::size_t kMaxKeys = 15;
inline constexpr std::size_t kMaxSignatures = 15;
inline constexpr std::size_t kMaxProgram = 1024;
inline constexpr std::size_t kMaxProgramItems = 16;
inline constexpr std::size_t kMaxProgramData = 4096;

struct OutPoint {
  Txid txid{};
  uint32_t index = 0;

  static constexpr auto fields() { return common::codec::fields(&OutPoint::txid, &OutPoint::index); }

  // Txid bytes as an unsigned string, then the index: the key order of every coin map.
  auto operator<=>(const OutPoint&) const = default;
};

// What an output is; the tag byte and payload follow the amount and lock.
struct OutputKind {
  struct Pay {
    bool operator==(const Pay&) const = default;
  };
  struct Stake {
    Key33 voting_key{};
    Hash32 reward_lock{};
    BlsKey48 finality_key{};
    BlsSig96 deposit_signature{};
    bool operator==(const Stake&) const = default;
  };
  struct Unbonding {
    bool operator==(const Unbonding&) const = default;
  };
  // Payloads are held inline; bytes past `len` are always zero.
  struct Data {
    uint8_t len = 0;
    ByteArray<kMaxDataPayload> bytes{};
    ByteView payload() const { return {bytes.data(), len}; }
    bool operator==(const Data&) const = default;
  };
  struct Extension {
    uint8_t kind = 4;  // the tag byte, 4 to 255
    uint8_t len = 0;
    ByteArray<kMaxExtensionPayload> bytes{};
    ByteView payload() const { return {bytes.data(), len}; }
    bool operator==(const Extension&) const = default;
  };

  std::variant<Pay, Stake, Unbonding, Data, Extension> value;

  OutputKind() : value(Pay{}) {}
  template <class T>
  requires std::is_constructible_v<decltype(value), T&&> OutputKind(T&& v) : value(std::forward<T>(v)) {}

  uint8_t tag() const;
  // "pay", "stake", "unbonding", "data" or "extension".
  std::string_view short_name() const;
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }

  void encode(Bytes& out) const;
  static common::codec::CodecResult<OutputKind> decode(common::codec::Reader& r);
  // A Data kind, or nothing for a payload above 80 bytes.
  static std::optional<OutputKind> data(ByteView payload);
  // An Extension kind of tag 4..255 and at most 64 bytes, or nothing.
  static std::optional<OutputKind> extension(uint8_t kind, ByteView payload);
  static std::size_t data_len(const Data& d) { return d.len; }

  bool operator==(const OutputKind&) const = default;
};

struct TxOutput {
  uint64_t amount = 0;
  Hash32 lock{};
  OutputKind kind;

  static common::codec::CodecResult<TxOutput> decode(common::codec::Reader& r);
  bool operator==(const TxOutput&) const = default;
};

struct TxExtension {
  uint32_t kind = 0;
  Bytes data;
  bool operator==(const TxExtension&) const = default;
};

struct KeySignature {
  uint8_t key_index = 0;
  Sig64 signature{};
  bool operator==(const KeySignature&) const = default;
};

// GCC 12 warns that a variant's inactive Branch may be read uninitialized when
// a Witness is moved; the warning is bogus (only the active member is moved).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
struct Witness {
  // Reveals a threshold key set (lock version 0).
  struct Plain {
    uint8_t threshold = 0;
    std::vector<Key33> keys;
    std::vector<KeySignature> signatures;
    bool operator==(const Plain&) const = default;
  };
  // Reveals one branch of a policy and the hashes of the others (lock version 1).
  struct Branch {
    uint8_t position = 0;
    uint32_t wait = 0;
    std::vector<Hash32> siblings;
    uint8_t threshold = 0;
    std::vector<Key33> keys;
    std::vector<KeySignature> signatures;
    bool operator==(const Branch&) const = default;
  };
  // Reveals a lock body of version 2 and above.
  struct Program {
    uint8_t version = 2;
    Bytes program;
    std::vector<Bytes> data;
    bool operator==(const Program&) const = default;
  };

  std::variant<Plain, Branch, Program> form;

  Witness() : form(Plain{}) {}
  template <class T>
  requires std::is_constructible_v<decltype(form), T&&> Witness(T&& f) : form(std::forward<T>(f)) {}

  template <class T>
  const T* get() const {
    return std::get_if<T>(&form);
  }

  // The plain body: threshold, keys, signatures.
  static void encode_plain(Bytes& out, uint8_t threshold, const std::vector<Key33>& keys,
                           const std::vector<KeySignature>& signatures);
  static common::codec::CodecResult<Plain> decode_plain(common::codec::Reader& r);
  // The data items of a hash-lock spend: claim (0x00, secret, signatures) or
  // refund (0x01, signatures); anything else is BadHashLock. In tx_spend.cc.
  static Result<HashLockData, TxRuleError> parse_signatures(const std::vector<Bytes>& data);

  bool operator==(const Witness&) const = default;
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

struct TxInput {
  OutPoint prev;
  Witness witness;
  bool operator==(const TxInput&) const = default;
};

struct Transaction {
  uint32_t version = 2;
  std::vector<TxInput> inputs;
  std::vector<TxOutput> outputs;
  uint32_t lock_time = 0;
  std::vector<TxExtension> extensions;  // version 3 only

  // Appends the full encoding, witnesses included.
  void encode(Bytes& out) const;
  // Appends the encoding without witnesses, the Txid preimage.
  void encode_without_witnesses(Bytes& out) const;
  // Reads one transaction; a caller decoding a whole buffer also checks that nothing remains.
  static common::codec::CodecResult<Transaction> decode(common::codec::Reader& r);

  bool operator==(const Transaction&) const = default;
};

namespace tx {

uint64_t encoded_size(const Transaction& t);
Txid txid(const Transaction& t);
Wtxid wtxid(const Transaction& t);

void encode_outpoint(Bytes& out, const OutPoint& o);
common::codec::CodecResult<OutPoint> decode_outpoint(common::codec::Reader& r);
void encode_output(Bytes& out, const TxOutput& o);
// A signature list: u32 count (at most 15), then u8 key index and 64 bytes each.
void encode_signatures(Bytes& out, const std::vector<KeySignature>& signatures);
common::codec::CodecResult<std::vector<KeySignature>> decode_signatures(common::codec::Reader& r);

}  // namespace tx
}  // namespace tallwick::consensus
