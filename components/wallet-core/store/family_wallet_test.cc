/*
 * Tests the ownership checks and the page writing with real key derivation and real files in a
 * temporary folder. Two public BIP-39 test phrases stand for the wallet and a stranger. The second
 * test builds on its own first step: the pages written there must still be in the folder for the
 * later refusals to mean anything.
 */
#include "components/wallet-core/store/family_wallet.h"

#include <gtest/gtest.h>

#include "components/wallet-core/texts/phrase.h"
#include "platform/bitcoin/bip39.h"

namespace tallwick::wallet_core::family {
namespace {

namespace stdfs = std::filesystem;

const std::string kMine =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
const std::string kOther = "legal winner thank year wave sausage worth useful legal winner thank yellow";

// The seed is dereferenced unchecked, so the phrase must be a valid one.
store::KeySet keys_of(const std::string& phrase) {
  return store::KeySet(*platform::bitcoin::bip39::phrase_to_seed(phrase), common::Network::Testnet);
}

struct TempDir {
  stdfs::path path;
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string of its own.
    std::string t = (stdfs::temp_directory_path() / "tw-family-wallet-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { stdfs::remove_all(path); }
};

TEST(FamilyWallet, PiecesMatchOnlyTheirWallet) {
  const auto own = keys_of(kMine);
  const auto pieces = *slip39::make_family_pieces(kMine, 2, 3);
  // Any two of the three pieces are enough; this takes the second and third.
  const std::vector<std::string> two = {pieces[1], pieces[2]};
  EXPECT_TRUE(*pieces_match_keys(two, own));
  EXPECT_FALSE(*pieces_match_keys(two, keys_of(kOther)));
  // One piece is below the threshold of two, which is an error and not a plain false.
  const auto err = pieces_match_keys(std::vector<std::string>{pieces[0]}, own).error();
  EXPECT_EQ(err.kind, store::WalletError::Kind::Slip39);
  EXPECT_EQ(err.text(), "not enough recovery pieces yet");
}

TEST(FamilyWallet, MakingPagesInOrderOfChecks) {
  TempDir dir;
  const auto own = keys_of(kMine);
  const std::vector<std::string> names = {" Ann", "Bob", "Cy"};
  auto made = make_wallet_pages(own, kMine, 2, 3, names, dir.path.string(), 86'400);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->names.front(), "Ann");
  EXPECT_EQ(made->paths.size(), 3u);
  EXPECT_EQ(stdfs::path(made->paths[0]).filename(), "Tallwick recovery piece 1 of 3 - for Ann.html");

  // "a" and "A" count as the same name, so case does not tell people apart.
  EXPECT_EQ(make_wallet_pages(own, kMine, 2, 3, std::vector<std::string>{"a", "A", "b"}, dir.path.string(), 0)
                .error()
                .text(),
            "give each person a different name");
  // The byte FF never occurs in UTF-8, so the folder is refused before the phrase is looked at.
  EXPECT_EQ(make_wallet_pages(own, kMine, 2, 3, names, "/tmp/\xFF", 0).error().text(),
            "choose a folder whose name uses ordinary letters");
  // The folder already holds these pages, so getting the phrase error shows that ownership is
  // checked before the files.
  EXPECT_EQ(make_wallet_pages(own, kOther, 2, 3, names, dir.path.string(), 0).error().text(),
            "that is not this wallet's recovery phrase");
  // The pages are there already: nothing is written and the old ones stay.
  const auto again = make_wallet_pages(own, kMine, 2, 3, names, dir.path.string(), 0).error();
  EXPECT_EQ(again.kind, store::WalletError::Kind::Family);
  EXPECT_EQ(
      again.text(),
      "a file named \"Tallwick recovery piece 1 of 3 - for Ann.html\" is already in that folder; choose "
      "another folder");
  // One file for each of the three pieces, so the refused call neither added nor removed any.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path), stdfs::directory_iterator{}), 3);
}

}  // namespace
}  // namespace tallwick::wallet_core::family
