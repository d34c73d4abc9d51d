/*
 * Turns the wallet's error values into the sentences a user reads. Each text() switches on the
 * object's kind and builds a new string, adding details from other fields of the same object;
 * nothing checks those fields, so whoever creates the error must fill the ones its kind reads.
 * WalletError is the outer layer: key, address and database errors are passed to the nested
 * object's own text(), and several other kinds return a finished message as it stands.
 * NodeKeyError is not reached through WalletError here. Sums of money in these sentences go
 * through amount_text.
 */
#include "components/wallet-core/store/wallet_error.h"

#include <fmt/format.h>

namespace tallwick::wallet_core::store {

// Integer division and remainder keep the sum exact where floating point could round it. The
// fraction is padded to eight digits, without which small parts would read wrong: 150,000,005
// units give 1 and 50,000,005, so "1.50000005 TLWK", and 5 units give "0.00000005 TLWK".
std::string amount_text(uint64_t units) {
  return fmt::format("{}.{:08} TLWK", units / 100'000'000, units % 100'000'000);
}

std::string KeyError::text() const {
  switch (kind) {
    case Kind::NoRandomness:
      return "the operating system's random number generator failed";
    case Kind::InvalidSecretKey:
      return "not a valid secret key";
    case Kind::DerivationFailed:
      return "could not derive a key from the recovery phrase";
    case Kind::InputIndexOutOfRange:
      return fmt::format("input index {} is out of range", index);
    // With have = 1 and need = 2 this reads "have 1 of the 2 keys needed to sign".
    case Kind::MissingSignatures:
      return fmt::format("have {} of the {} keys needed to sign", have, need);
    case Kind::ConditionMismatch:
      return "spend condition does not match the coin being spent";
    case Kind::BadPolicy:
      return "a policy has no such branch, or isn't well formed";
    case Kind::PolicyNeedsVersion3:
      return "spending through a policy needs a version 3 transaction";
    case Kind::UnspendableHashLock:
      return "a hash lock nobody could ever spend: a malformed condition, or too many keys";
    case Kind::SecretMismatch:
      return "that secret doesn't match the hash lock";
    case Kind::FeeTooLarge:
      return "the fee is as large as the coin";
  }
  // Reached only when kind matches no case. The switch has no default, so a compiler with switch
  // warnings on can point out a new kind that has no sentence yet; until it gets one, its text is
  // empty.
  return {};
}

std::string NodeKeyError::text() const {
  switch (kind) {
    case Kind::PlainOnMainnet:
      return "mainnet refuses a plain node key file: encrypt it with `tlwk-keytool encrypt-node-key`";
    case Kind::NotOpenYet:
      return "helper nodes can't run on mainnet until delegation opens: its start height isn't set yet";
    // Here detail ends the sentence as the reason, while for Exists it opens the sentence as the
    // thing that already exists, so the two need different wording.
    case Kind::Io:
      return "can't read or write the node key file: " + detail;
    case Kind::NoKey:
      return "the node key file doesn't hold a key (64 hex digits, as tlwk-keytool new-key writes, or an "
             "encrypted node key file)";
    // The variable's name comes from the constant, so renaming it there also corrects this hint
    // and the one for PasswordNotText.
    case Kind::NeedsPassword:
      return fmt::format(
          "the node key file is encrypted: set {} or start from a terminal to be asked for its password",
          kServiceKeyPasswordVariable);
    case Kind::PasswordNotText:
      return fmt::format("{} isn't valid text", kServiceKeyPasswordVariable);
    case Kind::PasswordTooShort:
      return "the password must be at least 8 characters";
    case Kind::PasswordsDiffer:
      return "the two passwords don't match";
    // One kind stands for both causes, so the text names both instead of blaming the password
    // alone.
    case Kind::WrongPassword:
      return "wrong password, or the node key file is damaged";
    // The file's network goes first and the running one second; swapped, the sentence would still
    // read well but state the opposite.
    case Kind::OtherNetwork:
      return fmt::format("the node key file is for {}, but this is {}", file_network, network);
    // The number is the file's format version, not the program's.
    case Kind::UnsupportedVersion:
      return fmt::format("node key file version {} isn't supported by this version", version);
    case Kind::Exists:
      return detail + " already exists; refusing to overwrite a key";
    case Kind::NoRandomness:
      return "the operating system's random number generator failed";
    case Kind::OtherNodesKey:
      return "this record names another node's key";
    case Kind::RewardToNodeKey:
      return "the record's reward address is the node key's own address: commission paid there could be "
             "spent "
             "by whoever has the helper's key file; name an address of a wallet instead";
  }
  return {};
}

std::string WalletError::text() const {
  switch (kind) {
    // These kinds share one exit: message must already be a complete sentence, since no prefix is
    // added and an empty one shows the user nothing.
    case Kind::Keystore:
    case Kind::Safety:
    case Kind::Slip39:
    case Kind::SealedFile:
    case Kind::Interchange:
    case Kind::Family:
    case Kind::Inheritance:
    case Kind::Swap:
    case Kind::Bitcoin:
    case Kind::Solana:
    case Kind::Ethereum:
    case Kind::Monero:
    case Kind::Delegation:
    case Kind::Helper:
      return message;
    case Kind::Key:
      return key.text();
    case Kind::Address:
      return address.text();
    case Kind::Database:
      return "wallet database error: " + db.text();
    case Kind::Network:
      return "could not reach the network: " + message;
    case Kind::NoWallet:
      return "no wallet exists in this folder yet";
    case Kind::BackupNotConfirmed:
      return "confirm your recovery phrase before receiving money";
    case Kind::ZeroAmount:
      return "the amount must be more than zero";
    // For this kind amount is what can be spent and needed is the payment with its fee. With
    // 150,000,000 and 200,010,000 units the user reads "you can spend 1.50000000 TLWK, but this
    // needs 2.00010000 TLWK including the fee".
    case Kind::InsufficientFunds:
      return fmt::format("not enough money: you can spend {}, but this needs {} including the fee",
                         amount_text(amount), amount_text(needed));
    // Here amount holds the minimum stake, not the sum the user entered.
    case Kind::StakeTooSmall:
      return "the smallest amount you can stake is " + amount_text(amount);
    case Kind::StakeNotFound:
      return "that stake was not found, or is already being unlocked";
    // The message sits inside brackets, so it should be a short phrase without a full stop.
    case Kind::BadChainData:
      return "the chain data received does not check out (" + message + "); not using it";
    // The message is a fragment after the colon, such as read_lock's "bad coin lock".
    case Kind::Damaged:
      return "wallet data is damaged: " + message;
    // The text promises that nothing was changed, so this kind fits only failures raised before
    // any write.
    case Kind::OlderCopy:
      return "this wallet's files are an older copy, from before its history was encrypted on this computer, "
             "so "
             "they can't be trusted. Nothing was changed. To use this wallet here, restore it from its "
             "recovery "
             "words.";
    // Despite its name, this kind ignores the message field and chooses by message_kind.
    case Kind::Message:
      switch (message_kind) {
        case MessageKind::Empty:
          return "write a message to sign";
        case MessageKind::TooLong:
          return "a message can be at most 1,000 characters";
        case MessageKind::LooksLikeTransaction:
          return "this looks like a transaction. This tool only signs words you wrote yourself, never "
                 "transactions";
        case MessageKind::LooksLikeApproval:
          return "this looks like an approval request (EIP-712). This tool only signs words you wrote "
                 "yourself";
      }
      // Stops an unmatched message_kind from falling through into the next case, which would tell
      // the user that an address isn't theirs.
      return {};
    case Kind::NotOurAddress:
      return "that address does not belong to this wallet";
    case Kind::NameLength:
      return "a name needs 1 to 40 characters";
    case Kind::AddressBookFull:
      return "the address book is full (1000 people); remove someone first";
    // The 10 is plain text. kWaitingLimit in wallet.h has the same value but is not read here, so
    // changing it leaves this sentence as it was.
    case Kind::TooManyUnpaid:
      return "10 of your addresses are still waiting to be paid; use one of those first";
    case Kind::PlanAddressOnly:
      return "while an inheritance plan is on, payments to you all go to the plan's one address";
    case Kind::FeeRateRange:
      return "the fee must be between 1 and 1000 base units per byte";
    case Kind::CoinNotSpendable:
      return "one of the chosen coins cannot be spent: it is already being spent, is staked or unlocking, is "
             "a "
             "reward that is not spendable yet, or is not this wallet's";
    case Kind::DuplicateCoin:
      return "the same coin was chosen twice";
    case Kind::TooManyCoinsChosen:
      return "choose at most 500 coins for one payment";
    // Here amount is the sum that can be sent now, within the 500 coins that fit in one
    // transaction.
    case Kind::TooManySmallCoins:
      return "your money is spread over too many small coins for one transaction (at most 500 fit), so up "
             "to " +
             amount_text(amount) +
             " can be used now; to use it all, first combine small coins on the Send money screen";
    case Kind::NothingToCombine:
      return "there are not enough small coins to be worth combining";
    case Kind::DroppedStillPending:
      return "an earlier payment that the network dropped could still go through, and the money it used "
             "cannot "
             "be spent again yet to rule that out; try again once that money is spendable";
    case Kind::FamilyNames:
      switch (names_kind) {
        case NamesKind::NameLength:
          return "give each person a name of 1 to 40 characters";
        case NamesKind::Duplicate:
          return "give each person a different name";
        case NamesKind::Count:
          return "there must be one name per piece";
      }
      // Without this return an unmatched names_kind would run on into the Code case and be
      // answered from code_kind, a field that has nothing to do with names.
      return {};
    case Kind::Code:
      switch (code_kind) {
        case CodeKind::Malformed:
          return "that code isn't complete or has a typo";
        case CodeKind::OtherNetwork:
          return "that code is for a different network";
        case CodeKind::NewerVersion:
          return "that code is from a newer version of Tallwick";
      }
      return {};
  }
  return {};
}

}  // namespace tallwick::wallet_core::store
