// Signatures already verified, remembered by digest (signature_digest: what
// was signed, the key and the signature) so that a transaction checked when
// it entered the mempool is not verified again by the block that carries it,
// nor by the template that builds one. Bounded: past its capacity the older
// half is forgotten.
//
// Thread contract: any thread may call anything; every call takes the memo's
// own lock for a lookup or an insert only, and nothing else is taken under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_set>

#include "base/bytes.h"
#include "base/sync.h"
#include "components/consensus/model/tx_spend.h"

namespace tallwick::consensus {

class SignatureMemo final : public CheckedSignatures {
 public:
  // A full 20,000,000-byte mempool holds fewer signatures than this: each
  // takes at least 98 bytes of its transaction (key and signature).
  static constexpr std::size_t kCapacity = 200'000;

  explicit SignatureMemo(std::size_t capacity = kCapacity);

  // The process's memo, which the mempool fills and blocks and templates read.
  static SignatureMemo& shared();
  // The process's memo of whole transactions the mempool admitted, by
  // validate::spends_key: their form, the spend conditions and signatures of
  // their inputs and their deposit signatures all passed.
  static SignatureMemo& transactions();

  bool contains(const Hash32& digest) const override;
  // Under one hold of the lock: a block's lookups do not contend with each other.
  void contains_each(std::span<const Hash32> digests, std::span<bool> found) const override;
  void add(const Hash32& digest);
  std::size_t size() const;

 private:
  // Keyed under a random key: the digests' bits are the signers' choice.
  struct DigestHash {
    uint64_t k0, k1;
    std::size_t operator()(const Hash32& d) const;
  };
  using Set = std::unordered_set<Hash32, DigestHash>;
  struct Generations {
    Set current, previous;
  };

  const std::size_t half_;
  mutable Guarded<Generations> sets_;
};

// Verifies each signature at once, as the base does, and remembers in `memo`
// every one that passed; one the memo already holds passes unverified.
class RememberingVerifier final : public SignatureVerifier {
 public:
  explicit RememberingVerifier(SignatureMemo& memo) : memo_(memo) {}
  Result<void, TxRuleError> check(const SignatureCheck& c) override;
  bool check_deposit(const BlsKey48& key, const Hash32& hash, const BlsSig96& signature) override;

 private:
  SignatureMemo& memo_;
};

}  // namespace tallwick::consensus
