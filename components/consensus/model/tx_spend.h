// Spend conditions: lock ids, witness form rules, signature hashes and the
// checks that a revealed condition is satisfied.
#pragma once

#include <secp256k1.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "components/consensus/model/params.h"
#include "components/consensus/model/tx.h"
#include "components/consensus/model/tx_error.h"

namespace tallwick::consensus {

inline constexpr std::size_t kMaxPolicyBranches = 4;
inline constexpr std::size_t kMaxSpendPolicy = 1024;

// t of n compressed secp256k1 keys.
struct KeySet {
  uint8_t threshold = 0;
  std::vector<Key33> keys;
  bool operator==(const KeySet&) const = default;
};

struct PolicyBranch {
  uint32_t wait = 0;  // blocks since the coin was created; 0 for none
  uint8_t threshold = 0;
  std::vector<Key33> keys;
  bool operator==(const PolicyBranch&) const = default;
};

// One to four branches, in the order the lock's maker fixed.
struct BranchPolicy {
  std::vector<PolicyBranch> branches;
  bool operator==(const BranchPolicy&) const = default;
};

// The hash lock: claim with the secret, or refund after the timeout.
struct SpendPolicy {
  Hash32 hash{};  // SHA-256 of the 32-byte secret
  KeySet claim;
  uint32_t timeout = 0;  // blocks since the coin was created
  KeySet refund;

  Bytes encode() const;
  // The whole program must be used; anything else is BadHashLock.
  static Result<SpendPolicy, TxRuleError> parse(ByteView program);
  // parse, then tx::check_policy.
  static Result<SpendPolicy, TxRuleError> decode_checked(ByteView program);
  bool operator==(const SpendPolicy&) const = default;
};

// The data items of a hash-lock spend, parsed.
struct HashLockData {
  enum class Path : uint8_t { Claim = 0, Refund = 1 };
  Path path = Path::Claim;
  Hash32 secret{};  // claim only
  std::vector<KeySignature> signatures;
};

// Which way a hash-locked coin was spent; a refund also gives the policy's timeout.
struct HashLockPath {
  HashLockData::Path path = HashLockData::Path::Claim;
  uint32_t timeout = 0;
  bool operator==(const HashLockPath&) const = default;
};

// One signature a spend needs: `signature` over `hash` under `key`, the
// key at `key_index` of the input's own witness when `witness_key`.
struct SignatureCheck {
  const Key33& key;
  const Sig64& signature;
  const Hash32& hash;
  uint32_t input = 0;
  std::size_t key_index = 0;
  bool witness_key = false;
};

// What a check of one signature is known by: what was signed, the key and
// the signature, hashed together.
Hash32 signature_digest(const Hash32& hash, ByteView key, ByteView signature);

// Signatures already verified, by their digest.
class CheckedSignatures {
 public:
  virtual ~CheckedSignatures() = default;
  virtual bool contains(const Hash32& digest) const = 0;
  // Sets found[i] when digests[i] is held; many at once.
  virtual void contains_each(std::span<const Hash32> digests, std::span<bool> found) const {
    for (std::size_t i = 0; i < digests.size(); ++i) found[i] = contains(digests[i]);
  }
};

// Where the signature checks of a spend go. This one verifies each at once;
// a block's check takes them over to run later on other threads, the
// mempool's records what passed.
class SignatureVerifier {
 public:
  virtual ~SignatureVerifier() = default;
  // The check's failure (BadPubkey or BadSignature at the input), or
  // nothing when it passed or was taken over.
  virtual Result<void, TxRuleError> check(const SignatureCheck& c);
  // A stake output's deposit signature: false when it fails now.
  virtual bool check_deposit(const BlsKey48& key, const Hash32& hash, const BlsSig96& signature);

  // The shared verifier that checks at once.
  static SignatureVerifier& immediate();
};

// The keys of a transaction's plain and branch witnesses, parsed by the
// form check, input by input, so that their signature checks need not
// parse them again.
struct ParsedWitnessKeys {
  std::vector<secp256k1_pubkey> keys;
  std::vector<uint32_t> first;  // per input, where its keys start

  const secp256k1_pubkey* at(uint32_t input, std::size_t key_index) const {
    if (input >= first.size()) return nullptr;
    const std::size_t end = input + 1 < first.size() ? first[input + 1] : keys.size();
    const std::size_t k = first[input] + key_index;
    return k < end ? &keys[k] : nullptr;
  }
};

namespace tx {

// The network magic as signature hashes take it: its four bytes read as a little-endian u32.
inline uint32_t magic_u32(const ByteArray<4>& magic) {
  return uint32_t{magic[0]} | uint32_t{magic[1]} << 8 | uint32_t{magic[2]} << 16 | uint32_t{magic[3]} << 24;
}

KeySet single_key_condition(const Key33& key);
Result<void, TxRuleError> check_multisig(const KeySet& set);
Hash32 lock_id_v0(const KeySet& set);

Result<BranchPolicy, TxRuleError> check_policy_branches(const BranchPolicy& policy);
Hash32 branch_hash(const PolicyBranch& branch);
Hash32 lock_id_v1(std::span<const Hash32> branch_hashes);
Hash32 policy_lock_id(const BranchPolicy& policy);
// The witness a spender fills in for branch `index` (no signatures yet).
std::optional<Witness::Branch> branch_at(const BranchPolicy& policy, std::size_t index);

Result<void, TxRuleError> check_policy(const SpendPolicy& policy);
Hash32 lock_id_v2(const SpendPolicy& policy);

// The lock id of the condition a witness reveals.
Hash32 condition_lock_id(const Witness& w);

// Form rules only; no signature is verified. With `parsed`, the keys of a
// plain or branch witness are appended to it as parsed.
Result<void, TxRuleError> check_witness_keys(const Witness& w,
                                             std::vector<secp256k1_pubkey>* parsed = nullptr);

// `magic` is the network magic read as a little-endian u32.
Hash32 sighash_v1(uint32_t magic, const Txid& txid, uint32_t index, const TxOutput& spent);
Hash32 sighash_v2(uint32_t magic, const Txid& txid, uint32_t index, const TxOutput& spent, uint8_t position);
Hash32 sighash_v3(uint32_t magic, const Txid& txid, uint32_t index, const TxOutput& spent, uint8_t path);

// Satisfies a version 2 program for input `index`, spending a coin created at
// `coin_height`, checked at `height`.
Result<HashLockPath, TxRuleError> check_hash_lock_spend(
    const Txid& txid, uint32_t index, const TxOutput& spent, uint64_t coin_height, uint64_t height,
    uint32_t magic, ByteView program, const std::vector<Bytes>& data,
    SignatureVerifier& verifier = SignatureVerifier::immediate());

// A signature list item: u32 count, then u8 key index and 64 bytes each.
Bytes encode_signature_list(const std::vector<KeySignature>& signatures);
Witness hash_lock_claim_witness(const SpendPolicy& policy, const Hash32& secret,
                                const std::vector<KeySignature>& signatures);
Witness hash_lock_refund_witness(const SpendPolicy& policy, const std::vector<KeySignature>& signatures);

}  // namespace tx

namespace validate {
// Input `index` of `t` against the coin it spends: the revealed condition must
// hash to the coin's lock and, for plain and branch witnesses, every signature
// must verify (through `verifier`). A program witness only has to match here.
Result<void, TxRuleError> check_input_spend(const Transaction& t, const Txid& txid, uint32_t index,
                                            const TxOutput& spent, const Params& params,
                                            SignatureVerifier& verifier = SignatureVerifier::immediate());
}  // namespace validate

}  // namespace tallwick::consensus
