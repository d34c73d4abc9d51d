#include "components/wallet-core/ledger/plans.h"

#include <sodium.h>

#include <cstring>

#include "components/wallet-core/keys/crypto.h"

namespace tallwick::wallet_core::ledger {

using consensus::BranchPolicy;
using consensus::KeySet;
using consensus::PolicyBranch;
using store::KeyError;

namespace {

constexpr std::string_view kNoteAd = "tallwick/plan-note/v1";

void put_u32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t get_u32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

namespace plan_note {

Bytes plaintext(const PlanNote& note) {
  Bytes out;
  out.reserve(kPlainBytes);
  out.push_back(1);
  out.push_back(static_cast<uint8_t>(note.kind));
  put_u32(out, note.terms.number);
  out.insert(out.end(), note.terms.heir_key.begin(), note.terms.heir_key.end());
  put_u32(out, note.terms.heir_key_index);
  put_u32(out, note.terms.wait_blocks);
  put_u32(out, note.terms.made_at_height);
  return out;
}

Bytes seal_with_nonce(const PlanNote& note, const Secret<32>& key, const ByteArray<12>& nonce) {
  Bytes plain = plaintext(note);
  Bytes out(kSealedBytes);
  std::memcpy(out.data(), nonce.data(), nonce.size());
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + 12, &len, plain.data(), plain.size(),
                                            reinterpret_cast<const uint8_t*>(kNoteAd.data()), kNoteAd.size(),
                                            nullptr, nonce.data(), key.data());
  sodium_memzero(plain.data(), plain.size());
  return out;
}

WalletResult<Bytes> seal(const PlanNote& note, const Secret<32>& key) {
  ByteArray<12> nonce{};
  if (!crypto::random_bytes(nonce.data(), nonce.size()))
    return fail(WalletError::from(KeyError(KeyError::Kind::NoRandomness)));
  return seal_with_nonce(note, key, nonce);
}

std::optional<PlanNote> open(ByteView sealed, const Secret<32>& key) {
  if (sealed.size() != kSealedBytes) return std::nullopt;
  uint8_t plain[kSealedBytes];
  unsigned long long len = 0;
  const int rc = crypto_aead_chacha20poly1305_ietf_decrypt(
      plain, &len, nullptr, sealed.data() + 12, kSealedBytes - 12,
      reinterpret_cast<const uint8_t*>(kNoteAd.data()), kNoteAd.size(), sealed.data(), key.data());
  std::optional<PlanNote> out;
  if (rc == 0 && len == kPlainBytes && plain[0] == 1 && plain[1] <= 1) {
    PlanNote n;
    n.kind = static_cast<NoteKind>(plain[1]);
    n.terms.number = get_u32(plain + 2);
    std::memcpy(n.terms.heir_key.data(), plain + 6, 33);
    n.terms.heir_key_index = get_u32(plain + 39);
    n.terms.wait_blocks = get_u32(plain + 43);
    n.terms.made_at_height = get_u32(plain + 47);
    out = n;
  }
  sodium_memzero(plain, sizeof plain);
  return out;
}

}  // namespace plan_note

Result<BranchPolicy, KeyError> two_branch_policy(const KeySet& first, const KeySet& second, uint32_t delay) {
  if (delay == 0 || first == second) return fail(KeyError(KeyError::Kind::BadPolicy));
  BranchPolicy p;
  p.branches.push_back(PolicyBranch{0, first.threshold, first.keys});
  p.branches.push_back(PolicyBranch{delay, second.threshold, second.keys});
  auto checked = consensus::tx::check_policy_branches(p);
  if (!checked) return fail(KeyError(KeyError::Kind::BadPolicy));
  return *checked;
}

WalletResult<BranchPolicy> plan_policy(const store::KeySet& keys, const InheritancePlan& plan) {
  const auto owner = TW_TRY_MAP(store::wallet::derive_chain_key(keys, store::KeyChain::Plan, plan.number),
                                WalletError::from);
  const Key33 owner_pub = TW_TRY_MAP(store::wallet::public_key_of(owner), WalletError::from);
  return TW_TRY_MAP(two_branch_policy(consensus::tx::single_key_condition(owner_pub),
                                      consensus::tx::single_key_condition(plan.heir_key), plan.wait_blocks),
                    WalletError::from);
}

WalletResult<BranchPolicy> claim_policy(const store::KeySet& keys, const store::ClaimEntry& entry) {
  const auto heir =
      TW_TRY_MAP(store::wallet::derive_chain_key(keys, store::KeyChain::Heir, entry.claim.heir_key_index),
                 WalletError::from);
  const Key33 heir_pub = TW_TRY_MAP(store::wallet::public_key_of(heir), WalletError::from);
  return TW_TRY_MAP(two_branch_policy(consensus::tx::single_key_condition(entry.claim.owner_key),
                                      consensus::tx::single_key_condition(heir_pub), entry.claim.wait_blocks),
                    WalletError::from);
}

WalletResult<Hash32> plan_lock(const store::KeySet& keys, const InheritancePlan& plan) {
  return consensus::tx::policy_lock_id(TW_TRY(plan_policy(keys, plan)));
}

}  // namespace tallwick::wallet_core::ledger
