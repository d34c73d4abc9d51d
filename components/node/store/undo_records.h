// The records that connecting a block writes: coins, the undo record, the
// serve entries that light clients read, and the voter snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "components/common/codec.h"
#include "components/consensus/model/block_body.h"
#include "components/consensus/model/tx.h"
#include "components/consensus/rules/validate_block.h"
#include "components/consensus/stake/reward.h"
#include "components/consensus/stake/stake.h"
#include "components/consensus/stake/vote.h"
#include "components/node/store/registry.h"

namespace tallwick::node::chain {

using common::codec::CodecResult;
using consensus::BlockId;
using consensus::CoinEntry;
using consensus::OutPoint;

// These bounds go to codec::capped as template arguments, so they are part of how the lists below
// are stored. At both of its bounds a TxPage holds 31,250 entries of 32 branch hashes each, which
// is 1,000,000 hashes or 32,000,000 bytes of branches alone.
inline constexpr std::size_t kMaxSpentCoins = 27'777;
inline constexpr std::size_t kMaxRecipients = 5;
inline constexpr std::size_t kMaxBurnedCoins = 10'000'000;
inline constexpr std::size_t kMaxPageEntries = 31'250;
inline constexpr std::size_t kMaxEntryBranch = 32;

// "utxo" and "stakes" keys.
Bytes outpoint_key(const OutPoint& o);
// A coin value using all of its bytes.
CodecResult<CoinEntry> decode_coin_value(ByteView v);

// Keeps the whole coin beside its outpoint, because the coin leaves the "utxo" family when it is
// spent and has to be put back from here.
struct SpentCoin {
  OutPoint outpoint;
  CoinEntry coin;
  static constexpr auto fields() { return common::codec::fields(&SpentCoin::outpoint, &SpentCoin::coin); }
  bool operator==(const SpentCoin&) const = default;
};

struct BurnedCoin {
  OutPoint outpoint;
  CoinEntry coin;
  // True when the burning block itself made the coin, false when the coin is older. An Unbonding
  // output created and burned by one block gets true. A stake that a child gives back by
  // cancelling its parent, and then burns, gets false. The two differ when the block is taken
  // back: only the older coin has to return.
  bool flag = false;
  static constexpr auto fields() {
    return common::codec::fields(&BurnedCoin::outpoint, &BurnedCoin::coin,
                                 common::codec::nonzero(&BurnedCoin::flag));
  }
  bool operator==(const BurnedCoin&) const = default;
};

// A default-made share has an expected count of 0, which is outside the range decode accepts, so
// expected must be set before the share is stored.
struct VoteShare {
  uint8_t votes = 0;
  uint8_t expected = 0;
  static constexpr auto fields() { return common::codec::fields(&VoteShare::votes, &VoteShare::expected); }
  void encode(Bytes& out) const;
  // Refuses more than 5 votes or an expected count outside 1 to 5.
  static CodecResult<VoteShare> decode(common::codec::Reader& r);
  bool operator==(const VoteShare&) const = default;
};

// One record per block, looked up by block id. It must hold all that taking the block back needs
// and that the chain before it no longer shows, such as coins already removed from the store.
struct BlockUndo {
  std::vector<SpentCoin> spent;
  uint64_t minted = 0;
  uint64_t taken_in = 0;
  uint64_t paid_out = 0;
  uint64_t per_slot = 0;
  uint64_t fund_cut = 0;
  uint64_t net_reward = 0;
  std::vector<consensus::RewardedVoter> recipients;
  std::optional<VoteShare> vote_share;  // none: not a voted block
  // Set when this block's votes cancel its parent's body. It is also needed after connecting:
  // block_attestation_signers passes it on when it rebuilds the finality state the block was
  // checked against.
  bool cancels_parent = false;
  deleg::RegistryDiff consensus_diff;
  deleg::RegistryDiff records_diff;
  std::vector<BurnedCoin> burned;
  deleg::RegistryDiff burns_diff;

  static constexpr auto fields() {
    namespace codec = common::codec;
    // A new member has to be added here as well as to the struct. The defaulted comparison covers
    // every member, but the codec is given only this list, so a member left out would be lost in
    // storage and a decoded record could differ from the encoded one.
    return codec::fields(
        codec::capped<kMaxSpentCoins>(&BlockUndo::spent), &BlockUndo::minted, &BlockUndo::taken_in,
        &BlockUndo::paid_out, &BlockUndo::per_slot, &BlockUndo::fund_cut, &BlockUndo::net_reward,
        codec::capped<kMaxRecipients>(&BlockUndo::recipients),
        codec::optional(&BlockUndo::vote_share, "vote share flag"),
        codec::nonzero(&BlockUndo::cancels_parent), &BlockUndo::consensus_diff, &BlockUndo::records_diff,
        codec::capped<kMaxBurnedCoins>(&BlockUndo::burned), &BlockUndo::burns_diff);
  }
  void encode(Bytes& out) const;
  Bytes encoded() const;
  static CodecResult<BlockUndo> decode(ByteView value);
  bool operator==(const BlockUndo&) const = default;
};

// Serve keys.
namespace serve {
// The kind is an argument of both key functions, so these letters must stay distinct to keep apart
// the different entries of one block.
inline constexpr uint8_t kVotes = 'v';
inline constexpr uint8_t kCounts = 'n';
inline constexpr uint8_t kTxPage = 'd';
inline constexpr uint8_t kStakePage = 's';
Bytes key(uint8_t kind, const BlockId& id);
Bytes page_key(uint8_t kind, const BlockId& id, uint32_t page);
}  // namespace serve

struct VotePage {
  std::vector<consensus::Vote> votes;
  consensus::BlockTail tail;
  bool cancels_parent = false;

  static constexpr auto fields() {
    return common::codec::fields(common::codec::capped<consensus::kMaxBlockVotes>(&VotePage::votes),
                                 &VotePage::tail, common::codec::nonzero(&VotePage::cancels_parent));
  }
  static CodecResult<VotePage> decode(ByteView value);
  bool operator==(const VotePage&) const = default;
};
// Takes the parts by reference, so no VotePage has to be filled first. The result must read back
// through VotePage::decode, which ties it to the order in VotePage::fields(): votes, tail, then
// the flag.
Bytes vote_page_value(const std::vector<consensus::Vote>& votes, const consensus::BlockTail& tail,
                      bool cancels_parent);

// A count held as a u64 and stored as a u32, capped at the largest u32.
struct CappedU32 {
  // A count of 4,294,967,296 is written as 4,294,967,295, so counts above the largest u32 do not
  // survive a round trip, while smaller ones do.
  static void write(Bytes& out, uint64_t v);
  static CodecResult<uint64_t> read(common::codec::Reader& r);
  // The argument is ignored because the stored width is the same for every count.
  static constexpr std::size_t size(uint64_t) { return 4; }
};

struct ServeCounts {
  uint64_t tx_pages = 0;
  uint64_t stake_pages = 0;
  static constexpr auto fields() {
    return common::codec::fields(common::codec::with<CappedU32>(&ServeCounts::tx_pages),
                                 common::codec::with<CappedU32>(&ServeCounts::stake_pages));
  }
  Bytes encoded() const;  // each count capped at the largest u32
  static CodecResult<ServeCounts> decode(ByteView value);
  bool operator==(const ServeCounts&) const = default;
};

struct TxEntry {
  uint64_t height = 0;
  consensus::Transaction tx;
  uint32_t index = 0;
  std::vector<Hash32> branch;

  static constexpr auto fields() {
    return common::codec::fields(&TxEntry::height, &TxEntry::tx, &TxEntry::index,
                                 common::codec::capped<kMaxEntryBranch>(&TxEntry::branch));
  }
  void encode(Bytes& out) const;
  // Reads from a shared Reader and not from a whole value, since entries lie one after another
  // inside a TxPage and the bytes after one belong to the next.
  static CodecResult<TxEntry> decode(common::codec::Reader& r);
  bool operator==(const TxEntry&) const = default;
};

struct TxPage {
  bool last = false;
  Hash32 reference{};
  std::vector<TxEntry> entries;

  static constexpr auto fields() {
    return common::codec::fields(common::codec::nonzero(&TxPage::last), &TxPage::reference,
                                 common::codec::capped<kMaxPageEntries>(&TxPage::entries));
  }
  void encode(Bytes& out) const;
  Bytes encoded() const;
  static CodecResult<TxPage> decode(ByteView value);
  bool operator==(const TxPage&) const = default;
};

Bytes snapshot_value(const consensus::StakeSet& set);
CodecResult<consensus::StakeSet> decode_snapshot_value(ByteView value);

}  // namespace tallwick::node::chain
