/*
 * Pins the numbers and display texts that the store's errors give. The first test runs a table of
 * wallet errors through error_number() and text(), after filling the fields that some texts draw
 * on. The second checks key errors, node key errors and formatted amounts one at a time. The
 * numbers expected here equal the place of a kind in its enum, counted from zero, so a kind
 * inserted in the middle moves those after it away from the numbers below.
 */
#include "components/wallet-core/store/wallet_error.h"

#include <gtest/gtest.h>

namespace tallwick::wallet_core::store {
namespace {

using K = WalletError::Kind;

TEST(WalletErrors, EveryVariantKeepsItsNumberAndText) {
  WalletError funds(K::InsufficientFunds);
  // Amounts are in base units, 100,000,000 to one coin: 150,000,000 prints as 1.50000000 and
  // 200,010,000 as 2.00010000.
  funds.amount = 150'000'000;
  funds.needed = 200'010'000;
  WalletError stake(K::StakeTooSmall);
  stake.amount = 1'250'000'000;
  WalletError small(K::TooManySmallCoins);
  small.amount = 1;
  WalletError msg(K::Message);
  msg.message_kind = WalletError::MessageKind::TooLong;
  // FamilyNames and Message have one number each; the sub-kind changes only the text, so Count
  // still gives 30 and TooLong 16.
  WalletError names(K::FamilyNames);
  names.names_kind = WalletError::NamesKind::Count;
  struct Case {
    WalletError e;
    uint32_t number;
    std::string text;
  };
  // Both Network rows expect the same prefix: from(SourceError) stores only the source's own text,
  // and text() puts "could not reach the network: " before it once. The Helper row shows that a
  // kind without a prefix returns its message as it is, even when empty.
  const Case table[] = {
      {WalletError::with_text(K::Keystore, "wrong password, or the wallet file is damaged"), 0,
       "wrong password, or the wallet file is damaged"},
      {WalletError::from(KeyError(KeyError::Kind::FeeTooLarge)), 1, "the fee is as large as the coin"},
      {WalletError::from(common::address::AddressError::bad_encoding()), 2,
       common::address::AddressError::bad_encoding().text()},
      {WalletError::with_text(K::Network, "timed out"), 4, "could not reach the network: timed out"},
      {WalletError::from(
           chain_source::SourceError{chain_source::SourceError::Kind::Failed, "connection refused"}),
       4, "could not reach the network: connection refused"},
      {WalletError::of(K::NoWallet), 5, "no wallet exists in this folder yet"},
      {funds, 8,
       "not enough money: you can spend 1.50000000 TLWK, but this needs 2.00010000 TLWK including the fee"},
      {stake, 9, "the smallest amount you can stake is 12.50000000 TLWK"},
      {WalletError::with_text(K::BadChainData, "bad filter"), 11,
       "the chain data received does not check out (bad filter); not using it"},
      {WalletError::damaged("bad coin lock"), 12, "wallet data is damaged: bad coin lock"},
      {msg, 16, "a message can be at most 1,000 characters"},
      {WalletError::of(K::NameLength), 18, "a name needs 1 to 40 characters"},
      {WalletError::of(K::AddressBookFull), 19,
       "the address book is full (1000 people); remove someone first"},
      {WalletError::of(K::TooManyUnpaid), 20,
       "10 of your addresses are still waiting to be paid; use one of those first"},
      {WalletError::of(K::FeeRateRange), 22, "the fee must be between 1 and 1000 base units per byte"},
      {WalletError::of(K::TooManyCoinsChosen), 25, "choose at most 500 coins for one payment"},
      {small, 26,
       "your money is spread over too many small coins for one transaction (at most 500 fit), so up to "
       "0.00000001 "
       "TLWK can be used now; to use it all, first combine small coins on the Send money screen"},
      {names, 30, "there must be one name per piece"},
      {WalletError::code(WalletError::CodeKind::OtherNetwork), 32, "that code is for a different network"},
      {WalletError::with_text(K::SealedFile, "the file swaps.sealed is damaged or isn't this wallet's"), 35,
       "the file swaps.sealed is damaged or isn't this wallet's"},
      {WalletError::with_text(K::Helper, ""), 41, ""},
  };
  for (const auto& c : table) {
    // Names the failing row by its expected text, since all rows share the same two checks.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_number(c.e), c.number);
    EXPECT_EQ(c.e.text(), c.text);
  }
}

TEST(WalletErrors, KeyAndNodeKeyTexts) {
  KeyError have(KeyError::Kind::MissingSignatures);
  have.have = 1;
  have.need = 2;
  EXPECT_EQ(have.text(), "have 1 of the 2 keys needed to sign");
  // A KeyError has its own numbering: FeeTooLarge is 10 here, while the same error wrapped in a
  // WalletError is 1 in the table above.
  EXPECT_EQ(error_number(KeyError(KeyError::Kind::FeeTooLarge)), 10u);
  NodeKeyError net(NodeKeyError::Kind::OtherNetwork);
  // The file's network comes first in the text and the running one second, so swapping the two
  // fields would tell the user the opposite.
  net.file_network = "testnet";
  net.network = "mainnet";
  EXPECT_EQ(net.text(), "the node key file is for testnet, but this is mainnet");
  // For Exists the detail is the path, and it opens the sentence.
  EXPECT_EQ(NodeKeyError(NodeKeyError::Kind::Exists, "/k").text(),
            "/k already exists; refusing to overwrite a key");
  // The variable named in this text has to stay the same as kServiceKeyPasswordVariable, or users
  // would set the wrong one.
  EXPECT_EQ(NodeKeyError(NodeKeyError::Kind::NeedsPassword).text(),
            "the node key file is encrypted: set TLWK_SERVICE_KEY_PASSWORD or start from a terminal to be "
            "asked for "
            "its password");
  EXPECT_EQ(error_number(NodeKeyError(NodeKeyError::Kind::RewardToNodeKey)), 14u);
  // Zero and a single base unit both keep all eight digits after the point.
  EXPECT_EQ(amount_text(0), "0.00000000 TLWK");
  EXPECT_EQ(amount_text(1), "0.00000001 TLWK");
}

}  // namespace
}  // namespace tallwick::wallet_core::store
