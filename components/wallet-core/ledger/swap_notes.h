// Swap recovery notes: each lock payment carries its swap's terms sealed in
// an 80-byte data output, so that a wallet restored from its words finds its
// swaps on chain. Rows of swap_notes carry a MAC under a key of the seed, so
// an edited database can drop a note but not plant one. Also the swap
// engine's sealed records file, swaps.sealed.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "components/consensus/model/tx.h"
#include "components/wallet-core/keys/sealed_file.h"
#include "components/wallet-core/keys/swap_note.h"
#include "components/wallet-core/ledger/swap_keys.h"

namespace tallwick::wallet_core::ledger {

// How far past the first unused number the scan tries a note's keys.
inline constexpr uint32_t kNoteSearchAhead = 601;

struct NoteSwap {
  SwapLockTerms terms;
  uint32_t counter = 0;
  SpendPolicy lock;
  Hash32 txid{};
  uint32_t vout = 0;
  uint64_t height = 0;
};

Hash32 swap_note_row_mac(const KeySet& keys, const Hash32& txid, uint32_t counter, uint32_t vout,
                         const Hash32& lock, uint64_t height, ByteView note);

// The swap number a note opens under, searched from 0 to `first_unused` +
// kNoteSearchAhead, with its terms and the output of `t` paying the rebuilt lock.
struct FoundNote {
  uint32_t counter = 0;
  SwapLockTerms terms;
  uint32_t vout = 0;
  Hash32 lock{};
};
// The note keys of one seed and network, each swap_note::note_key of its
// number, with the part common to all numbers worked out once.
class NoteKeys {
 public:
  explicit NoteKeys(const KeySet& keys);
  ~NoteKeys();
  NoteKeys(const NoteKeys&) = delete;
  NoteKeys& operator=(const NoteKeys&) = delete;
  Secret<32> key(uint32_t n) const;
  const KeySet& keys() const { return keys_; }

 private:
  KeySet keys_;
  struct Pads;  // SHA-256 after the key's inner and outer pads
  std::unique_ptr<Pads> pads_;
  std::string prefix_;
};

std::optional<FoundNote> find_swap_note(const NoteKeys& search, const consensus::Transaction& t,
                                        ByteView note, uint32_t first_unused);
std::optional<FoundNote> find_swap_note(const KeySet& keys, const consensus::Transaction& t, ByteView note,
                                        uint32_t first_unused);

// The scan's side for one of the wallet's own transactions: the first
// 80-byte data output, when it is a note that rebuilds a lock one of the
// transaction's outputs pays, gets a row, its lock is watched again and its
// number counts as used. Whether a note was stored.
WalletResult<bool> record_swap_notes(Db& db, const KeySet& keys, const consensus::Transaction& t,
                                     const Hash32& txid, uint64_t height);

// The swaps whose notes check out, by height, then counter; other rows are left out.
WalletResult<std::vector<NoteSwap>> swaps_from_notes(Wallet& w);

// The sealed-file handle of swaps.sealed in `folder` under the seed and network of `keys`.
WalletResult<FileKey> swap_records_key(const std::filesystem::path& folder, const KeySet& keys);
WalletResult<FileKey> swap_records_file(Wallet& w);
// The plaintext, or none when there is no file.
WalletResult<std::optional<SecretBytes>> read_swap_records(Wallet& w);
WalletResult<void> write_swap_records(Wallet& w, ByteView content);

}  // namespace tallwick::wallet_core::ledger
