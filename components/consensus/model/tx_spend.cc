/*
 * Turns spending conditions into lock ids, checks the form of the witnesses that reveal them, and
 * sends their signatures to a verifier. A condition's bytes are hashed under a tag that differs by
 * version, and a spend recomputes that id from the witness and compares it with the coin's lock
 * before it looks at signatures. For plain and branch witnesses, check_witness_keys must also run,
 * because check_input_spend relies on it for key order and signature count. A version 2 program
 * only has to match its lock there; check_hash_lock_spend then decides whether its secret or
 * timeout, and its signatures, satisfy it.
 */
#include "components/consensus/model/tx_spend.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "components/common/codec.h"
#include "components/common/hash.h"
#include "components/common/tags.h"
#include "components/consensus/model/bls.h"
#include "components/consensus/model/ecdsa.h"

namespace tallwick::consensus {

namespace codec = common::codec;
using common::hash::Sha256;
using K = TxRuleError::Kind;

namespace {

// These equal the HashLockData::Path values, so the path byte in a witness and the one signed in
// sighash_v3 are the same number.
constexpr uint8_t kClaimByte = 0x00;
constexpr uint8_t kRefundByte = 0x01;

// Midstates after the tag block, computed once per tag.
const Sha256& midstate(std::string_view tag) {
  struct Entry {
    std::string_view tag;
    Sha256 h;
  };
  // Built on the first call; C++ makes that initialization run once even with several threads.
  // Callers copy an entry before updating it, so the shared state stays as it was.
  static const Entry entries[] = {
      {common::tags::kLockV0, common::hash::tagged(common::tags::kLockV0)},
      {common::tags::kLockV1, common::hash::tagged(common::tags::kLockV1)},
      {common::tags::kBranchV1, common::hash::tagged(common::tags::kBranchV1)},
      {common::tags::kSighashV1, common::hash::tagged(common::tags::kSighashV1)},
      {common::tags::kSighashV2, common::hash::tagged(common::tags::kSighashV2)},
      {common::tags::kSighashV3, common::hash::tagged(common::tags::kSighashV3)},
  };
  for (const auto& e : entries)
    if (e.tag == tag) return e.h;
  // A tag without a row above is undefined behaviour, so add the row before using a new tag here.
  // The version 2 lock tag has none, which is why lock_id_v2 calls tagged_hash.
  __builtin_unreachable();
}

// The prefix is taken by value and extended with the threshold and the keys, so whatever a caller
// puts in it is hashed first: nothing for a version 0 lock, the wait for a branch.
Hash32 key_set_hash(std::string_view tag, Bytes prefix, uint8_t threshold, const std::vector<Key33>& keys) {
  codec::write_u8(prefix, threshold);
  codec::write_vec(prefix, keys, codec::write_array<33>);
  Sha256 h = midstate(tag);
  return h.update(prefix).finish();
}

// The key-set rules shared by conditions, witnesses and hash locks; with
// `parsed`, each key is appended to it as parsed.
bool valid_key_set(uint8_t threshold, const std::vector<Key33>& keys,
                   std::vector<secp256k1_pubkey>* parsed = nullptr) {
  // Counts are compared before any key is parsed, as parsing is the costly part. With three keys,
  // thresholds 1 to 3 pass and 0 or 4 fail.
  if (threshold == 0 || keys.empty() || keys.size() > kMaxKeys || keys.size() < threshold) return false;
  // Strict order refuses duplicates, so one key cannot count twice towards the threshold, and it
  // gives a set of keys a single encoding and so a single lock id.
  for (std::size_t i = 1; i < keys.size(); ++i)
    if (!(keys[i - 1] < keys[i])) return false;
  if (!parsed) return std::all_of(keys.begin(), keys.end(), ecdsa::valid_key);
  // Parsed once here and carried to the signature check, so the per-thread
  // cache of parsed keys is not needed (nor churned by a block's keys).
  for (const Key33& k : keys) {
    // The slot is added before parsing, so after a failure the vector still holds the earlier keys
    // and an unusable last entry. The caller has to discard it.
    secp256k1_pubkey& pk = parsed->emplace_back();
    if (!secp256k1_ec_pubkey_parse(ecdsa::context(), &pk, k.data(), k.size())) return false;
  }
  return true;
}

// Exactly `threshold` signatures, key indices strictly ascending and in range.
bool valid_signature_list(uint8_t threshold, std::size_t key_count, const std::vector<KeySignature>& sigs) {
  // For threshold 2 over three keys, indices {0, 2} pass, while {0}, {0, 1, 2}, {1, 1}, {2, 0} and
  // {0, 3} fail.
  if (sigs.size() != threshold) return false;
  for (std::size_t i = 1; i < sigs.size(); ++i)
    if (sigs[i - 1].key_index >= sigs[i].key_index) return false;
  return std::all_of(sigs.begin(), sigs.end(),
                     [&](const KeySignature& s) { return s.key_index < key_count; });
}

// Reads the layout only. Key order, threshold and curve checks are left to check_policy.
codec::CodecResult<KeySet> read_key_set(codec::Reader& r) {
  KeySet s;
  s.threshold = TW_TRY(codec::read_u8(r));
  s.keys = TW_TRY(codec::read_vec(r, kMaxKeys, codec::read_array<33>));
  return s;
}

Result<std::vector<KeySignature>, TxRuleError> parse_signature_list(const Bytes& item) {
  auto sigs = codec::decode_all(item, tx::decode_signatures);
  if (!sigs) return fail(TxRuleError::of(K::BadHashLock));
  return std::move(*sigs);
}

Hash32 sighash(std::string_view tag, uint32_t magic, const Txid& txid, uint32_t index, const TxOutput& spent,
               std::optional<uint8_t> extra) {
  // The preimage is magic, txid, input index, spent output and then the optional byte. Signing the
  // index and the output ties a signature to one input and to the amount, lock and kind of the
  // coin it spends.
  Bytes b;
  b.reserve(4 + 32 + 4 + 8 + 32 + 1 + 209 + 1);
  codec::write_u32(b, magic);
  codec::write_array(b, txid);
  codec::write_u32(b, index);
  tx::encode_output(b, spent);
  if (extra) codec::write_u8(b, *extra);
  Sha256 h = midstate(tag);
  return h.update(b).finish();
}

// Hands each signature in order, under its indexed key, to the verifier.
Result<void, TxRuleError> verify_signatures(const std::vector<Key33>& keys,
                                            const std::vector<KeySignature>& sigs, const Hash32& hash,
                                            uint32_t index, bool witness_keys, SignatureVerifier& verifier) {
  for (const auto& s : sigs) {
    // check_input_spend does not itself check the signature list, so this bound keeps the lookup
    // below from reading past the keys.
    if (s.key_index >= keys.size()) return fail(TxRuleError::of(K::BadSignatureList));
    // The check holds references to the key, signature and hash, and the hash may be the caller's
    // temporary, so a verifier that works later must copy what it needs. The first failure ends
    // the loop.
    TW_TRY(verifier.check(
        SignatureCheck{keys[s.key_index], s.signature, hash, index, s.key_index, witness_keys}));
  }
  return {};
}

// Must agree with SpendPolicy::encode. The fixed parts come to 46 bytes, so 15 claim and 15 refund
// keys give 46 + 30 * 33 = 1036.
std::size_t policy_encoded_size(const SpendPolicy& p) {
  return 32 + 1 + 4 + 33 * p.claim.keys.size() + 4 + 1 + 4 + 33 * p.refund.keys.size();
}

Witness::Program hash_lock_program(const SpendPolicy& policy, std::vector<Bytes> data) {
  Witness::Program g;
  g.version = 2;
  g.program = policy.encode();
  g.data = std::move(data);
  return g;
}

}  // namespace

Hash32 signature_digest(const Hash32& hash, ByteView key, ByteView signature) {
  // The parts are joined without lengths, so the digest relies on callers passing keys and
  // signatures of fixed size.
  Sha256 h;
  return h.update(hash).update(key).update(signature).finish();
}

Result<void, TxRuleError> SignatureVerifier::check(const SignatureCheck& c) {
  // Parsing comes first so that a bad key is reported as BadPubkey and not as a failed signature.
  auto key = ecdsa::parse_key(c.key);
  if (!key) return fail(TxRuleError::at(K::BadPubkey, c.input));
  if (!ecdsa::verify(*key, c.signature, c.hash)) return fail(TxRuleError::at(K::BadSignature, c.input));
  return {};
}

bool SignatureVerifier::check_deposit(const BlsKey48& key, const Hash32& hash, const BlsSig96& signature) {
  return ffg::verify_bls(key, hash, signature);
}

SignatureVerifier& SignatureVerifier::immediate() {
  // The object has no fields, so threads that share it share no state through it.
  static SignatureVerifier v;
  return v;
}

// ---- SpendPolicy ----

Bytes SpendPolicy::encode() const {
  // The order of these writes is part of the version 2 lock id and is what parse reads back.
  // Changing it would change the lock of existing policies.
  Bytes b;
  b.reserve(policy_encoded_size(*this));
  codec::write_array(b, hash);
  codec::write_u8(b, claim.threshold);
  codec::write_vec(b, claim.keys, codec::write_array<33>);
  codec::write_u32(b, timeout);
  codec::write_u8(b, refund.threshold);
  codec::write_vec(b, refund.keys, codec::write_array<33>);
  return b;
}

Result<SpendPolicy, TxRuleError> SpendPolicy::parse(ByteView program) {
  // A policy that decodes here may still be too large or have unsorted keys; use decode_checked
  // where those rules matter.
  auto p = codec::decode_all(program, [](codec::Reader& r) -> codec::CodecResult<SpendPolicy> {
    SpendPolicy s;
    s.hash = TW_TRY(codec::read_array<32>(r));
    s.claim = TW_TRY(read_key_set(r));
    s.timeout = TW_TRY(codec::read_u32(r));
    s.refund = TW_TRY(read_key_set(r));
    return s;
  });
  if (!p) return fail(TxRuleError::of(K::BadHashLock));
  return std::move(*p);
}

Result<SpendPolicy, TxRuleError> SpendPolicy::decode_checked(ByteView program) {
  SpendPolicy p = TW_TRY(parse(program));
  TW_TRY(tx::check_policy(p));
  return p;
}

// ---- Witness ----

Result<HashLockData, TxRuleError> Witness::parse_signatures(const std::vector<Bytes>& data) {
  const auto is_byte = [](const Bytes& item, uint8_t b) { return item.size() == 1 && item[0] == b; };
  HashLockData d;
  // The number of items and the path byte must agree: two items for a refund, three for a claim.
  // The claim test also fixes the secret at 32 bytes, which the copy into the array depends on.
  if (data.size() == 2 && is_byte(data[0], kRefundByte)) {
    d.path = HashLockData::Path::Refund;
  } else if (data.size() == 3 && is_byte(data[0], kClaimByte) && data[1].size() == 32) {
    d.path = HashLockData::Path::Claim;
    std::copy(data[1].begin(), data[1].end(), d.secret.begin());
  } else {
    return fail(TxRuleError::of(K::BadHashLock));
  }
  // The signature list is the last item on both paths, and the tests above ensure there is one.
  d.signatures = TW_TRY(parse_signature_list(data.back()));
  return d;
}

namespace tx {

// ---- conditions and lock ids ----

KeySet single_key_condition(const Key33& key) { return KeySet{1, {key}}; }

Result<void, TxRuleError> check_multisig(const KeySet& set) {
  if (!valid_key_set(set.threshold, set.keys)) return fail(TxRuleError::of(K::BadCondition));
  return {};
}

Hash32 lock_id_v0(const KeySet& set) {
  return key_set_hash(common::tags::kLockV0, {}, set.threshold, set.keys);
}

Result<BranchPolicy, TxRuleError> check_policy_branches(const BranchPolicy& policy) {
  // The order of the branches is not checked, since it is the maker's choice and part of the lock
  // id.
  const auto& bs = policy.branches;
  if (bs.empty() || bs.size() > kMaxPolicyBranches) return fail(TxRuleError::of(K::BadCondition));
  for (const auto& b : bs)
    if (!valid_key_set(b.threshold, b.keys)) return fail(TxRuleError::of(K::BadCondition));
  return policy;
}

Hash32 branch_hash(const PolicyBranch& branch) {
  Bytes prefix;
  prefix.reserve(4 + 1 + 4 + 33 * branch.keys.size());
  codec::write_u32(prefix, branch.wait);
  return key_set_hash(common::tags::kBranchV1, std::move(prefix), branch.threshold, branch.keys);
}

Hash32 lock_id_v1(std::span<const Hash32> branch_hashes) {
  Sha256 h = midstate(common::tags::kLockV1);
  // The count has one byte, so it stops at 255 while all the hashes are still fed in. Policies
  // that pass check_policy_branches stay far below that.
  const uint8_t n = static_cast<uint8_t>(std::min<std::size_t>(branch_hashes.size(), 255));
  h.update(ByteView(&n, 1));
  for (const auto& bh : branch_hashes) h.update(bh);
  return h.finish();
}

Hash32 policy_lock_id(const BranchPolicy& policy) {
  std::vector<Hash32> hashes;
  hashes.reserve(policy.branches.size());
  for (const auto& b : policy.branches) hashes.push_back(branch_hash(b));
  return lock_id_v1(hashes);
}

std::optional<Witness::Branch> branch_at(const BranchPolicy& policy, std::size_t index) {
  // The position is stored in one byte, hence the second bound.
  if (index >= policy.branches.size() || index > 255) return std::nullopt;
  const PolicyBranch& chosen = policy.branches[index];
  Witness::Branch w;
  w.position = static_cast<uint8_t>(index);
  w.wait = chosen.wait;
  w.threshold = chosen.threshold;
  w.keys = chosen.keys;
  // Siblings keep policy order so that condition_lock_id can rebuild the list. For index 1 of four
  // they are 0, 2, 3, and inserting the branch at 1 restores 0, 1, 2, 3.
  for (std::size_t i = 0; i < policy.branches.size(); ++i)
    if (i != index) w.siblings.push_back(branch_hash(policy.branches[i]));
  return w;
}

Result<void, TxRuleError> check_policy(const SpendPolicy& policy) {
  // The size is worked out from the key counts, so an oversized policy is refused before any key
  // is parsed.
  if (policy_encoded_size(policy) > kMaxSpendPolicy ||
      !valid_key_set(policy.claim.threshold, policy.claim.keys) ||
      !valid_key_set(policy.refund.threshold, policy.refund.keys))
    return fail(TxRuleError::of(K::BadHashLock));
  return {};
}

Hash32 lock_id_v2(const SpendPolicy& policy) {
  return common::hash::tagged_hash(common::tags::kLockV2, policy.encode());
}

Hash32 condition_lock_id(const Witness& w) {
  if (const auto* p = w.get<Witness::Plain>()) {
    return key_set_hash(common::tags::kLockV0, {}, p->threshold, p->keys);
  }
  if (const auto* b = w.get<Witness::Branch>()) {
    std::vector<Hash32> hashes = b->siblings;
    // Clamping keeps the insertion inside the vector. It does not refuse a position that is too
    // large; check_witness_keys does.
    const std::size_t at = std::min<std::size_t>(b->position, hashes.size());
    hashes.insert(hashes.begin() + static_cast<std::ptrdiff_t>(at),
                  branch_hash(PolicyBranch{b->wait, b->threshold, b->keys}));
    return lock_id_v1(hashes);
  }
  const auto& g = std::get<Witness::Program>(w.form);
  const std::string tag = fmt::format("{}{}", common::tags::kLockPrefix, unsigned{g.version});
  return common::hash::tagged_hash(tag, g.program);
}

// ---- witness form rules ----

Result<void, TxRuleError> check_witness_keys(const Witness& w, std::vector<secp256k1_pubkey>* parsed) {
  const auto key_rules = [parsed](uint8_t threshold, const std::vector<Key33>& keys,
                                  const std::vector<KeySignature>& sigs) -> Result<void, TxRuleError> {
    // Key faults are reported before signature faults. Keys may already have been appended to
    // `parsed` when the signature list is then refused.
    if (!valid_key_set(threshold, keys, parsed)) return fail(TxRuleError::of(K::BadCondition));
    if (!valid_signature_list(threshold, keys.size(), sigs))
      return fail(TxRuleError::of(K::BadSignatureList));
    return {};
  };
  if (const auto* p = w.get<Witness::Plain>()) return key_rules(p->threshold, p->keys, p->signatures);
  if (const auto* b = w.get<Witness::Branch>()) {
    // A position equal to the number of siblings is valid and means the last branch: three
    // siblings allow 0 to 3.
    if (b->siblings.size() > kMaxSiblings || b->position > b->siblings.size())
      return fail(TxRuleError::of(K::BadWitness));
    return key_rules(b->threshold, b->keys, b->signatures);
  }
  const auto& g = std::get<Witness::Program>(w.form);
  std::size_t total = 0;
  // Capping the sum at one past the limit on each step keeps it from overflowing and still shows
  // that the limit was passed.
  for (const auto& item : g.data) total = std::min<std::size_t>(total + item.size(), kMaxProgramData + 1);
  // Versions 0 and 1 are the plain and branch locks. A program with either would be hashed under
  // the same tag as those and could match such a lock without its signatures being checked.
  if (total > kMaxProgramData || g.version < 2 || g.program.size() > kMaxProgram ||
      g.data.size() > kMaxProgramItems)
    return fail(TxRuleError::of(K::BadWitness));
  return {};
}

// ---- signature hashes ----

Hash32 sighash_v1(uint32_t magic, const Txid& txid, uint32_t index, const TxOutput& spent) {
  return sighash(common::tags::kSighashV1, magic, txid, index, spent, std::nullopt);
}

Hash32 sighash_v2(uint32_t magic, const Txid& txid, uint32_t index, const TxOutput& spent, uint8_t position) {
  return sighash(common::tags::kSighashV2, magic, txid, index, spent, position);
}

// Signing the path stops a claim signature from being used for a refund, or the reverse, even
// where a key is in both sets.
Hash32 sighash_v3(uint32_t magic, const Txid& txid, uint32_t index, const TxOutput& spent, uint8_t path) {
  return sighash(common::tags::kSighashV3, magic, txid, index, spent, path);
}

// ---- hash locks ----

Result<HashLockPath, TxRuleError> check_hash_lock_spend(const Txid& txid, uint32_t index,
                                                        const TxOutput& spent, uint64_t coin_height,
                                                        uint64_t height, uint32_t magic, ByteView program,
                                                        const std::vector<Bytes>& data,
                                                        SignatureVerifier& verifier) {
  // Cheap tests run first: layout, then secret or timeout, then the policy's keys, then
  // signatures. That order also decides which error a spend with several faults reports. The
  // program is not compared with the coin's lock here; check_input_spend does that.
  const SpendPolicy policy = TW_TRY(SpendPolicy::parse(program));
  const HashLockData d = TW_TRY(Witness::parse_signatures(data));
  const bool claim = d.path == HashLockData::Path::Claim;
  if (claim) {
    if (common::hash::sha256(d.secret) != policy.hash) return fail(TxRuleError::at(K::WrongSecret, index));
  } else {
    // A height below the coin's counts as age 0, since the unsigned subtraction would otherwise
    // wrap to a huge age and pass the timeout. A coin made at 1000 with timeout 144 can be
    // refunded from 1144.
    const uint64_t age = height >= coin_height ? height - coin_height : 0;
    if (age < policy.timeout) return fail(TxRuleError::at(K::TooSoon, index));
  }
  TW_TRY(check_policy(policy));
  const KeySet& set = claim ? policy.claim : policy.refund;
  if (!valid_signature_list(set.threshold, set.keys.size(), d.signatures))
    return fail(TxRuleError::of(K::BadSignatureList));
  const Hash32 h = sighash_v3(magic, txid, index, spent, static_cast<uint8_t>(d.path));
  // The keys come from the program and not from a plain or branch witness, so the checks are not
  // marked as witness keys.
  TW_TRY(verify_signatures(set.keys, d.signatures, h, index, false, verifier));
  if (claim) return HashLockPath{HashLockData::Path::Claim, 0};
  return HashLockPath{HashLockData::Path::Refund, policy.timeout};
}

Bytes encode_signature_list(const std::vector<KeySignature>& signatures) {
  Bytes b;
  // Four bytes of count, then 65 for each signature: one for the key index and 64 for the
  // signature.
  b.reserve(4 + 65 * signatures.size());
  encode_signatures(b, signatures);
  return b;
}

Witness hash_lock_claim_witness(const SpendPolicy& policy, const Hash32& secret,
                                const std::vector<KeySignature>& signatures) {
  return Witness(hash_lock_program(
      policy, {Bytes{kClaimByte}, Bytes(secret.begin(), secret.end()), encode_signature_list(signatures)}));
}

Witness hash_lock_refund_witness(const SpendPolicy& policy, const std::vector<KeySignature>& signatures) {
  return Witness(hash_lock_program(policy, {Bytes{kRefundByte}, encode_signature_list(signatures)}));
}

}  // namespace tx

namespace validate {

Result<void, TxRuleError> check_input_spend(const Transaction& t, const Txid& txid, uint32_t index,
                                            const TxOutput& spent, const Params& params,
                                            SignatureVerifier& verifier) {
  // An index past the inputs names no input at all.
  if (index >= t.inputs.size()) return fail(TxRuleError::at(K::MissingInput, index));
  const Witness& w = t.inputs[index].witness;
  const uint32_t magic = tx::magic_u32(params.magic);
  // The lock is compared first, so the keys used below are known to be the ones the coin was
  // locked to.
  if (tx::condition_lock_id(w) != spent.lock) return fail(TxRuleError::at(K::WrongCondition, index));
  if (const auto* p = w.get<Witness::Plain>()) {
    return verify_signatures(p->keys, p->signatures, tx::sighash_v1(magic, txid, index, spent), index, true,
                             verifier);
  }
  if (const auto* b = w.get<Witness::Branch>()) {
    return verify_signatures(b->keys, b->signatures, tx::sighash_v2(magic, txid, index, spent, b->position),
                             index, true, verifier);
  }
  // A program gets here once its hash matches, whatever its version and data.
  return {};
}

}  // namespace validate
}  // namespace tallwick::consensus
