/*
 * Tests how swap numbers are chosen and what is derived from them, against a real wallet database
 * in a temporary folder and an in-memory safety state. The fixture can plant note rows and set
 * swap_next directly, which lets a test build a history without running swaps. The number tests
 * then reserve and compare the result with both counters, swap_next and safety.next. The last two
 * tests cover derivation and the checks on lock terms.
 */
#include "components/wallet-core/ledger/swap_keys.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "components/common/hash.h"
#include "components/wallet-core/keys/crypto.h"
#include "components/wallet-core/ledger/swap_testing.h"
#include "components/wallet-core/store/store_testing.h"
#include "platform/bitcoin/bip39.h"

namespace tallwick::wallet_core::ledger {
namespace {

using store::testing::TempDir;
using testing::MemorySafety;

// Members are destroyed in reverse order, so the wallet closes before its folder object goes; keep
// w declared after dir and seed, which it needs to open.
struct SwapNumbers : ::testing::Test {
  TempDir dir;
  ByteArray<64> seed = *platform::bitcoin::bip39::phrase_to_seed(store::testing::kPhrase);
  Wallet w = std::move(
      Wallet::open_database_at(dir.path / "wallet.db", store::Network::Regtest, seed, true, true).value());
  MemorySafety safety;

  // Plants a bare row for its counter alone; the one-byte blobs are no real note. The txid is made
  // from the counter's low two bytes, so rows differ for counters below 65536.
  void note_row(uint32_t counter) {
    Hash32 txid{};
    txid[0] = static_cast<uint8_t>(counter);
    txid[1] = static_cast<uint8_t>(counter >> 8);
    ASSERT_TRUE(w.db().run("INSERT INTO swap_notes VALUES (?1, ?2, 0, ?3, 5, x'00', x'00')",
                           {txid, counter, Hash32{}}));
  }
  std::optional<uint32_t> next() { return stored_swap_next(w.db()).value(); }
  // Writes the bytes past set_swap_next, which would refuse to lower the counter.
  void set_next(uint32_t v) {
    const Bytes b{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    ASSERT_TRUE(w.put_meta("swap_next", b));
  }
};

TEST_F(SwapNumbers, SwapNextOnlyRises) {
  struct Case {
    std::optional<uint32_t> before;
    uint32_t used, after;
  };
  // Each case is value before, number used, value after. Using 7 lifts 5 to 8 and 7 to 8 but
  // leaves 9 alone; an absent counter becomes 1 after number 0.
  for (const Case c : {Case{5, 7, 8}, Case{9, 7, 9}, Case{7, 7, 8}, Case{std::nullopt, 0, 1}}) {
    ASSERT_TRUE(w.delete_meta("swap_next"));
    if (c.before) set_next(*c.before);
    ASSERT_TRUE(set_swap_next(w.db(), c.used));
    EXPECT_EQ(next(), c.after) << c.used;
  }
  EXPECT_EQ(set_swap_next(w.db(), kSwapNumberLimit).error().text(), "that swap number is out of range");
  ASSERT_TRUE(w.put_meta("swap_next", Bytes{1, 0, 0}));  // wrong length reads as absent
  EXPECT_EQ(next(), std::nullopt);
}

TEST_F(SwapNumbers, FreshWalletStartsAtZeroAndNotesCount) {
  EXPECT_EQ(reserve_swap_number(w, safety, {}, 1000).value(), 0u);
  EXPECT_EQ(next(), 1u);
  EXPECT_EQ(safety.next, 1u);
  for (uint32_t c = 0; c <= 4; ++c) note_row(c);
  set_next(3);
  // Notes 0 to 4 put the first unused number at 5, which beats the stored 3.
  EXPECT_EQ(max_swap_note_counter(w.db()).value(), 5u);
}

TEST_F(SwapNumbers, RestoredWalletJumpsPastItsNotesOnce) {
  ASSERT_TRUE(w.mark_restored());
  for (uint32_t c = 0; c <= 12; ++c) note_row(c);
  // Notes up to 12 give 13, and the one-time gap of 100 gives 113. Handing it out then moves both
  // counters to 114.
  EXPECT_EQ(reserve_swap_number(w, safety, {}, 1000).value(), 113u);
  EXPECT_EQ(next(), 114u);
  EXPECT_EQ(safety.next, 114u);
  EXPECT_EQ(w.meta_value("swap_floor_set").value(), Bytes({1, 0, 0, 0, 0, 0, 0, 0}));
  // 113 was handed out and never locked, so a swap that doesn't hold it gets it again.
  EXPECT_EQ(reserve_swap_number(w, safety, {}, 1000).value(), 113u);
  // With 113 held, a fresh number is needed. The floor is already set, so the result is 114 and
  // not another jump of 100.
  EXPECT_EQ(reserve_swap_number(w, safety, {113}, 1000).value(), 114u);
  EXPECT_EQ(next(), 115u);
}

// Every case starts with 20 handed out and the safety state's next number at 30. A result of 20
// means the hand-out was reused; 30 means it was passed over and a fresh number taken.
TEST_F(SwapNumbers, AnUnlockedHandOutComesBackUnlessSomethingMarksItUsed) {
  struct Case {
    const char* name;
    std::function<void(SwapNumbers&)> mark;
    std::set<uint32_t> in_use;
    uint32_t want;
  };
  const std::vector<Case> cases = {
      {"nothing", [](SwapNumbers&) {}, {}, 20},
      {"held by a swap", [](SwapNumbers&) {}, {20}, 30},
      {"note on chain", [](SwapNumbers& f) { f.note_row(20); }, {}, 30},
      {"secret revealed",
       [](SwapNumbers& f) {
         // Stores the preimage itself, as a claim would reveal it; the lookup goes by its SHA-256.
         const Secret<32> s = swap_preimage(f.w.keys(), 20);
         Hash32 h;
         std::copy(s.data(), s.data() + 32, h.begin());
         ASSERT_TRUE(store_swap_secret(f.w.db(), h));
       },
       {},
       30},
      {"locked", [](SwapNumbers& f) { f.safety.locked.insert(20); }, {}, 30},
  };
  for (const Case& c : cases) {
    // The cases share one fixture, so marks and the counter raised by the case before must be
    // cleared.
    ASSERT_TRUE(w.db().exec(
        "DELETE FROM swap_notes; DELETE FROM swap_secrets; DELETE FROM meta WHERE key = 'swap_next';"));
    safety.locked.clear();
    safety.handed = {20};
    safety.next = 30;
    c.mark(*this);
    EXPECT_EQ(reserve_swap_number(w, safety, c.in_use, 1000).value(), c.want) << c.name;
  }
  // The last case left 20 in the locked set, so the direct check refuses it with the full text.
  EXPECT_EQ(check_swap_number_unused(w, safety, 20).error().text(),
            "that swap number was used before; start the swap again for a new one");
}

TEST_F(SwapNumbers, RefusalsOfTheSafetyStateAndTheRange) {
  safety.refuse = "too many swaps were set up today; try again tomorrow";
  const auto r = reserve_swap_number(w, safety, {}, 1000);
  EXPECT_EQ(r.error().kind, WalletError::Kind::Safety);
  EXPECT_EQ(r.error().text(), *safety.refuse);
  // Still absent: the refusal came before swap_next was raised.
  EXPECT_EQ(next(), std::nullopt);
  safety.refuse.reset();
  // The limit itself is refused, while the number just below it is the last that can be handed
  // out.
  safety.next = kSwapNumberLimit;
  EXPECT_EQ(reserve_swap_number(w, safety, {}, 1000).error().text(),
            "wallet data is damaged: the wallet's swap counter is out of range");
  safety.next = kSwapNumberLimit - 1;
  EXPECT_EQ(reserve_swap_number(w, safety, {}, 1000).value(), kSwapNumberLimit - 1);
}

TEST_F(SwapNumbers, SecretIsHkdfOfTheSeedAndKeyIsChainSix) {
  for (uint32_t n : {0u, 7u, kSwapNumberLimit - 1}) {
    // Computes the secret a second way, from the raw seed with no salt. The info text carries the
    // network name and the number in decimal, so changing either would change every secret.
    const auto okm = crypto::hkdf_sha256(ByteView(seed.data(), 64), {},
                                         as_bytes(fmt::format("tallwick/swap-secret/v1/regtest/{}", n)), 32);
    ASSERT_TRUE(okm);
    const Secret<32> s = swap_preimage(w.keys(), n);
    EXPECT_EQ(Bytes(s.data(), s.data() + 32), Bytes(okm->data(), okm->data() + 32));
    EXPECT_EQ(swap_secret(w.keys(), n), common::hash::sha256(okm->view()));
    const auto key = store::wallet::derive_chain_key(w.keys(), store::KeyChain::Swap, n);
    EXPECT_EQ(swap_public_key(w.keys(), n).value(), *store::wallet::public_key_of(*key));
  }
  // Pins the path: coin type 1, chain 6 and index 5, all hardened.
  EXPECT_EQ(store::chain_path(1, store::KeyChain::Swap, 5), "m/44'/1'/0'/6'/5'");
  EXPECT_NE(swap_secret(w.keys(), 1), swap_secret(w.keys(), 2));
}

TEST_F(SwapNumbers, OwnLockChecksTheTermsFirst) {
  SwapLockTerms t;
  t.hash = swap_secret(w.keys(), 4);
  t.amount = 5000;
  t.timeout = 144;
  // Any valid key of another number serves as the other side's key here.
  t.their_key = swap_public_key(w.keys(), 900).value();
  const SpendPolicy p = own_swap_lock(w.keys(), 4, t).value();
  EXPECT_EQ(p.hash, t.hash);
  EXPECT_EQ(p.timeout, 144u);
  EXPECT_EQ(p.claim.keys, std::vector<Key33>{t.their_key});
  EXPECT_EQ(p.refund.keys, std::vector<Key33>{swap_public_key(w.keys(), 4).value()});

  SwapLockTerms other = t;
  // One flipped bit makes the hash foreign. It is refused as our own secret, yet accepted below
  // once the terms say that the secret is theirs.
  other.hash[0] ^= 1;
  EXPECT_EQ(own_swap_lock(w.keys(), 4, other).error().text(),
            "that swap's hash is not this wallet's secret for it");
  other.secret_is_theirs = true;
  EXPECT_TRUE(own_swap_lock(w.keys(), 4, other));
  SwapLockTerms big = t;
  // The limit is exclusive, so the amount equal to it is already too large.
  big.amount = swap_note::kAmountLimit;
  EXPECT_EQ(own_swap_lock(w.keys(), 4, big).error().text(), "that swap amount is too large");
  SwapLockTerms no_wait = t;
  no_wait.timeout = 0;
  EXPECT_EQ(own_swap_lock(w.keys(), 4, no_wait).error().text(), "a swap lock needs a refund wait");
  SwapLockTerms bad_key = t;
  bad_key.their_key = Key33{};
  // The refusal starts in build_hash_lock and reaches the caller as wallet error text through
  // swap_lock.
  EXPECT_EQ(own_swap_lock(w.keys(), 4, bad_key).error().text(),
            "a hash lock nobody could ever spend: a malformed condition, or too many keys");
}

}  // namespace
}  // namespace tallwick::wallet_core::ledger
