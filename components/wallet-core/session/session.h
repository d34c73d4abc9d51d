// The wallet's life cycle over its folder: the password file, the rollback
// pin, wallet.db and the safety file, in that order, handed over as one open
// wallet that carries its safety session. Closing is the wallet's end: its
// connection closes with it and the session goes with the last holder.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "components/wallet-core/keys/keystore.h"
#include "components/wallet-core/keys/pin_store.h"
#include "components/wallet-core/store/wallet.h"

namespace tallwick::wallet_core::session {

using store::Network;
using store::Wallet;
using store::WalletResult;

// A new wallet in `folder` (made 0700): the password file, the first safety
// file, then wallet.db. An existing wallet.db (with its log files) and a
// safety.json that does not open under this seed are moved aside, never
// deleted. With a pin store the first rollback record is written.
WalletResult<Wallet> create(const std::filesystem::path& folder, Network network, std::string_view phrase,
                            std::string_view password, const KdfParams& settings, bool restored,
                            std::shared_ptr<PinStore> pin_store = nullptr);
// create with the given phrase, marked restored.
WalletResult<Wallet> restore(const std::filesystem::path& folder, Network network, std::string_view phrase,
                             std::string_view password, const KdfParams& settings,
                             std::shared_ptr<PinStore> pin_store = nullptr);
// create with a fresh phrase, kept in the wallet for the backup screens.
WalletResult<Wallet> create_new(const std::filesystem::path& folder, Network network,
                                std::string_view password, const KdfParams& settings,
                                std::shared_ptr<PinStore> pin_store = nullptr);
// With a pin store, the rollback record is read first: a record that says
// the history is sealed while the password file is older makes a plain or
// unreadable wallet.db an older copy; otherwise the password file is brought
// to version 3. A pin that cannot be set up leaves the wallet without one.
// Then the wallet's files are checked against the record (rollback_verdict).
WalletResult<Wallet> open(const std::filesystem::path& folder, Network network, std::string_view password,
                          std::shared_ptr<PinStore> pin_store = nullptr);

}  // namespace tallwick::wallet_core::session
