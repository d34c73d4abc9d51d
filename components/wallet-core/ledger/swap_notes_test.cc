/*
 * Tests the sealed swap records file and the search that ties a swap note to its number. The
 * fixture opens a regtest wallet in a temporary folder, so a test can write through the wallet and
 * then read, damage or open the same file directly. The search tests need no wallet: one compares
 * NoteKeys with swap_note::note_key, the other seals its own notes and hands find_swap_note
 * transactions that do or don't pay the locks.
 */
#include "components/wallet-core/ledger/swap_notes.h"

#include <gtest/gtest.h>

#include <fstream>

#include "components/wallet-core/store/store_testing.h"
#include "platform/bitcoin/bip39.h"

namespace tallwick::wallet_core::ledger {
namespace {

using store::testing::TempDir;

// The order of the members matters: the wallet opens its database inside dir with seed, so both
// must be built before it, and the wallet is destroyed before its folder.
struct SwapRecords : ::testing::Test {
  TempDir dir;
  ByteArray<64> seed = *platform::bitcoin::bip39::phrase_to_seed(store::testing::kPhrase);
  Wallet w = std::move(
      Wallet::open_database_at(dir.path / "wallet.db", store::Network::Regtest, seed, true, true).value());
};

TEST_F(SwapRecords, SealedBesideTheWalletAndReadBack) {
  EXPECT_EQ(read_swap_records(w).value(), std::nullopt);  // no file yet is no error
  const FileKey key = swap_records_file(w).value();
  EXPECT_EQ(key.path, dir.path / "swaps.sealed");
  EXPECT_EQ(key.context, "tallwick/swap-records/v1|v1|regtest");
  const ByteView text = as_bytes("{\"swaps\":[]}");
  const Bytes book(text.begin(), text.end());
  ASSERT_TRUE(write_swap_records(w, book));
  const auto back = read_swap_records(w).value();
  ASSERT_TRUE(back);
  EXPECT_EQ(Bytes(back->data(), back->data() + back->size()), book);
  // The file holds no plaintext, and another seed or network can't open it.
  std::ifstream in(dir.path / "swaps.sealed", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(raw.find("swaps"), std::string::npos);
  // First the network alone is changed, then one bit of the seed alone, so each refusal shows that
  // this one part is enough to keep the file shut.
  KeySet other = w.keys();
  other.network = store::Network::Testnet;
  EXPECT_FALSE(at_rest::open_sealed_file(swap_records_key(dir.path, other).value()));
  other = w.keys();
  other.seed[0] ^= 1;
  EXPECT_FALSE(at_rest::open_sealed_file(swap_records_key(dir.path, other).value()));
  // A damaged file is the sealed-file error, not a missing one.
  {
    std::ofstream out(dir.path / "swaps.sealed", std::ios::binary | std::ios::trunc);
    // Flipped, so the byte always differs (a random seal can end in 'x').
    out << raw.substr(0, raw.size() - 1) << static_cast<char>(raw.back() ^ 1);
  }
  EXPECT_EQ(read_swap_records(w).error().kind, WalletError::Kind::SealedFile);
}

TEST(SwapRecordsFile, AWalletWithoutAFolderHasNone) {
  ByteArray<64> seed{};
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  // An in-memory database has no file and so no folder for swaps.sealed. That is an error, unlike
  // a missing file in a real folder, which reads as none.
  Wallet m =
      std::move(Wallet::open_database(store::Db(raw), store::Network::Regtest, seed, true, true).value());
  EXPECT_EQ(swap_records_file(m).error().text(), "wallet data is damaged: the wallet has no folder");
}

TEST(SwapNoteSearch, SearchKeysAreTheNoteKeys) {
  const ByteArray<64> seed = *platform::bitcoin::bip39::phrase_to_seed(store::testing::kPhrase);
  for (auto net : {store::Network::Mainnet, store::Network::Testnet, store::Network::Regtest}) {
    const NoteKeys search(KeySet(seed, net));
    // 0 and 4294967295 are the two ends of uint32_t; the keys must agree over the full range, not
    // just for numbers a wallet would reach.
    for (uint32_t n : {0u, 9u, 10u, 113u, 4294967295u, kSwapNumberLimit - 1}) {
      const Secret<32> want = swap_note::note_key(Secret<64>(seed), net, n);
      EXPECT_EQ(search.key(n).array(), want.array()) << n;
    }
  }
}

TEST(SwapNoteSearch, OnlyTheRightNumberRebuildsTheLock) {
  const ByteArray<64> seed = *platform::bitcoin::bip39::phrase_to_seed(store::testing::kZeroPhrase);
  const KeySet keys(seed, store::Network::Testnet);
  SwapLockTerms t;
  // 600 is the last number tried when the first unused one is 0, since 0 + 601 is the bound and is
  // itself left out.
  t.hash = swap_secret(keys, 600);
  t.amount = 12345;
  t.timeout = 30;
  t.their_key = swap_public_key(keys, 1).value();
  const SpendPolicy lock = own_swap_lock(keys, 600, t).value();
  const auto note = *swap_note::seal_note(t, Secret<64>(seed), keys.network, 600);
  consensus::Transaction tx;
  // A decoy output comes first, so the expected vout of 1 can only come from matching the lock.
  tx.outputs.push_back({1, Hash32{2}, {}});
  tx.outputs.push_back({12345, consensus::tx::lock_id_v2(lock), {}});
  const auto found = find_swap_note(keys, tx, note, 0);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->counter, 600u);
  EXPECT_EQ(found->vout, 1u);
  EXPECT_EQ(found->terms, t);
  // The search tries the numbers below the first unused one plus 601.
  SwapLockTerms t602 = t;
  t602.hash = swap_secret(keys, 602);
  const auto far = *swap_note::seal_note(t602, Secret<64>(seed), keys.network, 602);
  tx.outputs.push_back({12345, consensus::tx::lock_id_v2(own_swap_lock(keys, 602, t602).value()), {}});
  // With first unused 1 the search ends at 601 and misses 602; with 2 it ends at 602 and finds it.
  EXPECT_FALSE(find_swap_note(keys, tx, far, 1));
  EXPECT_EQ(find_swap_note(keys, tx, far, 2)->counter, 602u);
  // The two pops take away the locks of 602 and 600 and leave only the decoy.
  tx.outputs.pop_back();
  tx.outputs.pop_back();
  EXPECT_FALSE(find_swap_note(keys, tx, note, 0));  // the note's lock isn't paid here
}

}  // namespace
}  // namespace tallwick::wallet_core::ledger
