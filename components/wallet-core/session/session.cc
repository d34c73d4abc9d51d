#include "components/wallet-core/session/session.h"

#include <sodium.h>

#include "components/common/clock.h"
#include "components/common/fs.h"
#include "components/wallet-core/keys/at_rest.h"
#include "components/wallet-core/safety/wallet_safety.h"
#include "components/wallet-core/store/finality_records.h"
#include "platform/bitcoin/bip39.h"

namespace tallwick::wallet_core::session {

using store::KeyError;
using store::WalletError;

namespace {

struct WipedSeed {
  ByteArray<64> s{};
  ~WipedSeed() { sodium_memzero(s.data(), s.size()); }
};

// Straight into the holder that wipes it: a seed passed back through a
// result would leave copies behind.
WalletResult<void> seed_of(std::string_view phrase, WipedSeed& out) {
  auto seed = platform::bitcoin::bip39::phrase_to_seed(phrase);
  if (!seed) return fail(WalletError::from(KeyError(KeyError::Kind::DerivationFailed)));
  out.s = *seed;
  sodium_memzero(seed->data(), seed->size());
  return {};
}

// wallet.db in its folder: the safety session is attached (its reset lists
// every noted plan as ended), the safety pin set at create, and the claims
// read from the safety state before the store repairs the addresses.
WalletResult<Wallet> open_folder_database(const std::filesystem::path& path, Network network,
                                          const ByteArray<64>& seed, bool keystore_v2, bool history_sealed,
                                          const std::filesystem::path& folder, bool set_safety_pin,
                                          const Wallet::OpenStep& first_writes = {}) {
  return Wallet::open_database_at(
      path, network, seed, keystore_v2, history_sealed,
      [&](Wallet& w) -> WalletResult<void> {
        w.set_folder(folder);
        auto s = std::make_shared<safety::SafetySession>(safety::SafetySession::for_wallet(w, folder));
        s->ended_plans = [](Wallet& wallet) { return wallet.noted_plan_numbers(); };
        w.attach_safety(std::move(s));
        if (set_safety_pin) {
          auto read = safety::read_file(w.safety_session()->ctx);
          if (!read) return fail(safety::safety_error(read.error()));
          if (*read) TW_TRY(safety::store_safety_pin(w, (*read)->generation));
        }
        // Before the pool's transaction: loading may write safety.json,
        // which a rollback of wallet.db must not leave without its pin.
        return safety::refresh_claims(w);
      },
      first_writes);
}

}  // namespace

WalletResult<Wallet> create(const std::filesystem::path& folder, Network network, std::string_view phrase,
                            std::string_view password, const KdfParams& settings, bool restored,
                            std::shared_ptr<PinStore> pin_store) {
  auto entropy = platform::bitcoin::bip39::phrase_to_entropy(phrase);
  if (!entropy) return fail(WalletError::from(KeyError(KeyError::Kind::DerivationFailed)));
  const SecretBytes ent(*entropy);
  sodium_memzero(entropy->data(), entropy->size());
  if (auto r = common::fs::create_private_dir(folder); !r)
    return fail(WalletError::with_text(WalletError::Kind::Keystore, r.error().text()));
  if (auto r =
          keystore::create(folder / "wallet.json", ent.view(), password, network, settings, kKeystoreVersion);
      !r)
    return fail(WalletError::with_text(WalletError::Kind::Keystore, r.error().text()));

  // An old database here holds someone's history: move it (and its log
  // files, which belong to it) aside rather than delete it.
  std::vector<std::filesystem::path> moved;
  const auto db_path = folder / "wallet.db";
  const uint64_t now = common::unix_now();
  for (const char* suffix : {"", "-wal", "-shm"}) {
    auto p = db_path;
    p += suffix;
    std::error_code ec;
    if (std::filesystem::symlink_status(p, ec).type() == std::filesystem::file_type::not_found) continue;
    auto r = common::fs::set_aside(p, "damaged", now);
    if (!r) return fail(WalletError::with_text(WalletError::Kind::Keystore, r.error().text()));
    moved.push_back(*r);
  }

  WipedSeed seed;
  TW_TRY(seed_of(phrase, seed));
  const auto safety_ctx = safety::SafetyContext::make(folder, Secret<64>(seed.s), network);
  if (auto aside = TW_TRY(safety::prepare_create_file(safety_ctx, now))) moved.push_back(*aside);
  // In the database's first transaction: a cut must not leave a restored
  // wallet unmarked, which would let it sign finality votes before its
  // restore is confirmed.
  auto flags = [&](Wallet& w) -> WalletResult<void> {
    TW_TRY(w.put_meta("safety_file", Bytes{0x01}));
    TW_TRY(w.put_meta("backup_confirmed", Bytes{static_cast<uint8_t>(restored ? 0x01 : 0x00)}));
    if (!restored) return {};
    TW_TRY(store::finality::enable_signer(w.db()));
    TW_TRY(w.mark_restored());
    return w.mark_phrase_checked();
  };
  auto opened = open_folder_database(db_path, network, seed.s, true, true, folder, true, flags);
  if (!opened) {
    // What was moved aside stays where it is; the caller must still hear of it.
    return fail(std::move(opened).error());
  }
  Wallet w = std::move(*opened);
  w.set_moved_aside(std::move(moved));
  if (pin_store) {
    std::optional<PinContext> ctx;
    LoadedPin loaded;
    if (auto c = rollback_pin::open(pin_store, Secret<64>(seed.s), network))
      if (auto l = rollback_pin::load(*c)) {
        ctx = std::move(*c);
        loaded = std::move(*l);
      }
    TW_TRY(safety::check_rollback_pin(w, *w.safety_session(), std::move(ctx), loaded, folder, true, false));
  }
  return w;
}

WalletResult<Wallet> create_new(const std::filesystem::path& folder, Network network,
                                std::string_view password, const KdfParams& settings,
                                std::shared_ptr<PinStore> pin_store) {
  std::string phrase = TW_TRY(store::wallet::new_recovery_phrase());
  auto w = create(folder, network, phrase, password, settings, false, std::move(pin_store));
  if (w) w->set_new_phrase(SecretBytes(as_bytes(phrase)));
  sodium_memzero(phrase.data(), phrase.size());
  return w;
}

WalletResult<Wallet> restore(const std::filesystem::path& folder, Network network, std::string_view phrase,
                             std::string_view password, const KdfParams& settings,
                             std::shared_ptr<PinStore> pin_store) {
  return create(folder, network, phrase, password, settings, true, std::move(pin_store));
}

WalletResult<Wallet> open(const std::filesystem::path& folder, Network network, std::string_view password,
                          std::shared_ptr<PinStore> pin_store) {
  const auto opened = TW_TRY(store::wallet::open_password_file(folder, network, password));
  WipedSeed seed;
  TW_TRY(seed_of(opened.phrase, seed));
  // A context or record that cannot be read leaves the wallet without a pin.
  std::optional<PinContext> pin;
  LoadedPin loaded;
  std::optional<Stored> record;
  if (pin_store) {
    if (auto ctx = rollback_pin::open(pin_store, Secret<64>(seed.s), network)) {
      if (auto l = rollback_pin::load(*ctx)) {
        loaded = std::move(*l);
        if (loaded.kind == LoadedPin::Kind::Present) record = loaded.record;
        pin = std::move(*ctx);
      }
    }
  }
  bool sealed = opened.history_sealed, upgraded = false;
  const auto db_path = folder / "wallet.db";
  if (record && record->sealed && !sealed) {
    auto plain = at_rest::file_kind(db_path);
    if (!plain || *plain) return fail(WalletError::of(WalletError::Kind::OlderCopy));
    if (auto r = keystore::upgrade_if_old(folder / "wallet.json", password, network); !r)
      return fail(WalletError::with_text(WalletError::Kind::Keystore, r.error().text()));
    sealed = upgraded = true;
  }
  Wallet w =
      TW_TRY(open_folder_database(db_path, network, seed.s, opened.keystore_v2, sealed, folder, false));
  if (upgraded) w.set_key_store_upgraded();
  if (pin_store)
    TW_TRY(
        safety::check_rollback_pin(w, *w.safety_session(), std::move(pin), loaded, folder, false, upgraded));
  return w;
}

}  // namespace tallwick::wallet_core::session
