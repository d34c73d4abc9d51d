// The wallet's finality-signing records: the votes its key signed or was seen
// signing (ffg_signed), the signer's on/off state with its watch for the same
// key signing elsewhere (ffg_signer and three meta keys), the floor kept in
// the sealed safety state, and the vote signer that never signs two
// conflicting votes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>

#include "base/bytes.h"
#include "components/consensus/model/attestation.h"
#include "components/wallet-core/keys/rollback_pin.h"
#include "components/wallet-core/store/wallet.h"

namespace tallwick::wallet_core::ledger {

using store::Wallet;
using store::WalletError;
using store::WalletResult;

// The row of ffg_signer; a missing row reads as enabled, no watch, not stopped.
struct FfgSigner {
  bool enabled = true;
  std::optional<uint64_t> watch_from;
  bool stopped = false;
  bool operator==(const FfgSigner&) const = default;
};

// The highest (target, source) epochs this wallet ever signed or set as a floor.
using wallet_core::FinalityMark;

// Where the finality mark lives: the sealed safety state, which the rollback
// pin guards against an older copy, so a copied wallet.db cannot lower it.
class FinalityMarkStore {
 public:
  virtual ~FinalityMarkStore() = default;
  virtual WalletResult<std::optional<FinalityMark>> load_mark() = 0;
  virtual WalletResult<void> save_mark(const FinalityMark& mark) = 0;
};

struct FinalitySigningStatus {
  enum class Kind : uint8_t { Off, Watching, On, Stopped };
  Kind kind = Kind::Off;
  uint64_t epoch = 0;  // Watching: the earliest epoch at which signing can begin
  bool operator==(const FinalitySigningStatus&) const = default;
};

// One random byte from the operating system, or nothing when it fails.
using RandomByte = std::function<std::optional<uint8_t>()>;
std::optional<uint8_t> os_random_byte();

// Stored epochs are signed: writers cap at the largest signed value, readers
// take a negative value as 0.
int64_t stored_epoch(uint64_t epoch);
uint64_t read_epoch(int64_t stored);

WalletResult<FfgSigner> ffg_signer_state(Wallet& w);
WalletResult<void> set_ffg_signer(Wallet& w, bool enabled, std::optional<uint64_t> watch_from, bool stopped);
// (count of distinct epochs with a duty since the watch began, last counted epoch).
WalletResult<std::pair<uint64_t, uint64_t>> ffg_duties(Wallet& w);
WalletResult<bool> ffg_long(Wallet& w);
// How many epochs a watch lasts: 2, or 36 for a long one, plus 0 to 2.
WalletResult<uint64_t> finality_wait_epochs(Wallet& w);
WalletResult<FinalitySigningStatus> finality_signing_status(Wallet& w, uint64_t epoch);
WalletResult<void> set_finality_signing(Wallet& w, bool on);

// Sets a signing floor at (target, source) and starts a watch there.
WalletResult<void> record_ffg_vote(Wallet& w, FinalityMarkStore& marks, uint64_t target, uint64_t source,
                                   bool long_watch, const RandomByte& random = os_random_byte);
WalletResult<void> start_ffg_watch(Wallet& w, FinalityMarkStore& marks, uint64_t target, uint64_t source);
WalletResult<void> start_long_ffg_watch(Wallet& w, FinalityMarkStore& marks, uint64_t target,
                                        uint64_t source);
WalletResult<void> note_ffg_duty(Wallet& w, uint64_t epoch);
// The key's votes seen on the chain; true when this call stopped signing.
WalletResult<bool> observe_ffg_votes(Wallet& w, std::span<const consensus::AttestationData> votes);
WalletResult<void> restart_ffg_watch(Wallet& w);

// (MAX(target_epoch), MAX(source_epoch)) of ffg_signed; none for an empty table.
WalletResult<std::pair<std::optional<int64_t>, std::optional<int64_t>>> signed_epoch_maxima(Wallet& w);

// The 96-byte signature of the vote, or none when it must not be signed now.
WalletResult<std::optional<BlsSig96>> sign_finality_vote(Wallet& w, FinalityMarkStore& marks,
                                                         const consensus::AttestationData& vote,
                                                         uint64_t current_epoch);

// The height from which an unbonding coin at `height` may be spent.
uint64_t withdrawable_height(Wallet& w, const Hash32& txid, uint32_t vout, uint64_t height);

}  // namespace tallwick::wallet_core::ledger
