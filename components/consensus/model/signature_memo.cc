/*
 * Remembers digests in two hash sets behind one lock. New digests go into the current set; once it
 * holds half the capacity it becomes the previous set and the old previous one is dropped. The
 * verifier looks a digest up first, runs the base check on a miss, and adds the digest only after
 * that check passed.
 */
#include "components/consensus/model/signature_memo.h"

#include <sodium.h>

#include <algorithm>

#include "platform/siphash/siphash.h"

namespace tallwick::consensus {

namespace {

uint64_t random_u64() {
  uint64_t v;
  randombytes_buf(&v, sizeof v);
  return v;
}

}  // namespace

std::size_t SignatureMemo::DigestHash::operator()(const Hash32& d) const {
  return platform::siphash::siphash24(k0, k1, d);
}

// The half is at least 1, so a capacity of 0 or 1 still works, with a rotation on each new digest.
SignatureMemo::SignatureMemo(std::size_t capacity)
    : half_(std::max<std::size_t>(1, capacity / 2)),
      sets_("signature memo", Generations{Set(0, DigestHash{random_u64(), random_u64()}),
                                          Set(0, DigestHash{random_u64(), random_u64()})}) {}

SignatureMemo& SignatureMemo::shared() {
  static SignatureMemo memo;
  return memo;
}

SignatureMemo& SignatureMemo::transactions() {
  static SignatureMemo memo;
  return memo;
}

bool SignatureMemo::contains(const Hash32& digest) const {
  Guarded<Generations>::Lock g(sets_);
  return g->current.contains(digest) || g->previous.contains(digest);
}

void SignatureMemo::contains_each(std::span<const Hash32> digests, std::span<bool> found) const {
  Guarded<Generations>::Lock g(sets_);
  // The caller must pass a found span at least as long as digests, since span indexing isn't
  // checked.
  for (std::size_t i = 0; i < digests.size(); ++i)
    found[i] = g->current.contains(digests[i]) || g->previous.contains(digests[i]);
}

void SignatureMemo::add(const Hash32& digest) {
  Guarded<Generations>::Lock g(sets_);
  // Keeps the two sets disjoint, so size counts nothing twice. A digest found here isn't renewed
  // and goes with its generation.
  if (g->previous.contains(digest)) return;
  if (!g->current.insert(digest).second) return;
  if (g->current.size() < half_) return;
  // The swap exchanges the hashers as well, so each table keeps the key its entries were placed
  // under.
  g->previous.swap(g->current);
  g->current.clear();
}

std::size_t SignatureMemo::size() const {
  Guarded<Generations>::Lock g(sets_);
  return g->current.size() + g->previous.size();
}

Result<void, TxRuleError> RememberingVerifier::check(const SignatureCheck& c) {
  const Hash32 digest = signature_digest(c.hash, c.key, c.signature);
  if (memo_.contains(digest)) return {};
  TW_TRY(SignatureVerifier::check(c));
  // No lock is held during verification, so two threads may verify the same signature; the second
  // add changes nothing.
  memo_.add(digest);
  return {};
}

bool RememberingVerifier::check_deposit(const BlsKey48& key, const Hash32& hash, const BlsSig96& signature) {
  const Hash32 digest = signature_digest(hash, key, signature);
  if (memo_.contains(digest)) return true;
  if (!SignatureVerifier::check_deposit(key, hash, signature)) return false;
  memo_.add(digest);
  return true;
}

}  // namespace tallwick::consensus
