/*
 * Decides whether a phrase or a set of recovery pieces belongs to a wallet, and writes the
 * recovery pages for its phrase. Ownership is settled by deriving receive key 0 from both sides
 * and comparing the public keys. Pieces are first rebuilt into a phrase and then take the same
 * path. make_wallet_pages() runs its checks before any page is made, and errors of the layers
 * below come out as WalletError.
 */
#include "components/wallet-core/store/family_wallet.h"

#include "components/common/utf8.h"
#include "components/wallet-core/texts/phrase.h"
#include "platform/bitcoin/bip39.h"

namespace tallwick::wallet_core::family {

using store::WalletError;
using WK = WalletError::Kind;

namespace {

store::WalletResult<Key33> receive_key_0(const store::KeySet& keys) {
  auto secret = store::wallet::derive_chain_key(keys, store::KeyChain::Receive, 0);
  if (!secret) return Unexpected<WalletError>(WalletError::from(secret.error()));
  auto pub = store::wallet::public_key_of(*secret);
  if (!pub) return Unexpected<WalletError>(WalletError::from(pub.error()));
  return *pub;
}

// Any kind other than BadName and SameName is reported as a wrong count.
WalletError names_error(const NameError& e) {
  WalletError w(WK::FamilyNames);
  w.names_kind = e.kind == NameError::Kind::BadName    ? WalletError::NamesKind::NameLength
                 : e.kind == NameError::Kind::SameName ? WalletError::NamesKind::Duplicate
                                                       : WalletError::NamesKind::Count;
  return w;
}

}  // namespace

store::WalletResult<bool> phrase_is_wallets(std::string_view phrase, const store::KeySet& own) {
  auto seed = platform::bitcoin::bip39::phrase_to_seed(phrase);
  // A phrase that gives no seed cannot be this wallet's, so the answer is false and not an error.
  if (!seed) return false;
  // Built on the wallet's own network, so that the two keys differ only if the seeds do.
  const store::KeySet theirs(*seed, own.network);
  // The seed is needed only to build the key set, so it is wiped before the steps that can return
  // early.
  platform::bitcoin::slip39::wipe(seed->data(), seed->size());
  auto a = receive_key_0(theirs);
  if (!a) return Unexpected<WalletError>(a.error());
  auto b = receive_key_0(own);
  if (!b) return Unexpected<WalletError>(b.error());
  return *a == *b;
}

store::WalletResult<bool> pieces_match_keys(std::span<const std::string> pieces, const store::KeySet& own) {
  auto phrase = slip39::recover_phrase(pieces);
  // Pieces that do not combine are an error; pieces that rebuild another wallet's phrase give
  // false.
  if (!phrase) return Unexpected<WalletError>(WalletError::with_text(WK::Slip39, phrase.error().text()));
  return phrase_is_wallets(phrase->str(), own);
}

store::WalletResult<MadePages> make_wallet_pages(const store::KeySet& own, std::string_view phrase,
                                                 uint8_t threshold, uint8_t count,
                                                 std::span<const std::string> names, std::string_view folder,
                                                 uint64_t now) {
  auto checked = check_names(names, count);
  if (!checked) return Unexpected<WalletError>(names_error(checked.error()));
  if (!common::utf8::valid(as_bytes(folder)))
    return Unexpected<WalletError>(
        WalletError::with_text(WK::Family, FamilyError{FamilyError::Kind::BadFolder, {}}.text()));
  auto mine = phrase_is_wallets(phrase, own);
  if (!mine) return Unexpected<WalletError>(mine.error());
  if (!*mine)
    return Unexpected<WalletError>(
        WalletError::with_text(WK::Family, "that is not this wallet's recovery phrase"));
  auto paths = make_pages(phrase, threshold, *checked, std::filesystem::path(std::string(folder)), now);
  // The pieces field tells a failure in making the pieces from one with the pages or folder, and
  // so picks the error kind.
  if (!paths)
    return Unexpected<WalletError>(
        WalletError::with_text(paths.error().pieces ? WK::Slip39 : WK::Family, paths.error().text()));
  return MadePages{std::move(*checked), std::move(*paths), now};
}

}  // namespace tallwick::wallet_core::family
