#include "components/node/store/undo_records.h"

#include <limits>

namespace tallwick::node::chain {

namespace codec = common::codec;
using codec::CodecError;
using codec::Reader;

Bytes outpoint_key(const OutPoint& o) {
  Bytes k;
  consensus::tx::encode_outpoint(k, o);
  return k;
}

CodecResult<CoinEntry> decode_coin_value(ByteView v) { return codec::decode_all(v, CoinEntry::decode); }

namespace {

CodecResult<SpentCoin> read_spent(Reader& r) {
  SpentCoin s;
  s.outpoint = TW_TRY(consensus::tx::decode_outpoint(r));
  s.coin = TW_TRY(CoinEntry::decode(r));
  return s;
}

CodecResult<BurnedCoin> read_burned(Reader& r) {
  BurnedCoin b;
  b.outpoint = TW_TRY(consensus::tx::decode_outpoint(r));
  b.coin = TW_TRY(CoinEntry::decode(r));
  b.flag = TW_TRY(codec::read_u8(r)) != 0;
  return b;
}

}  // namespace

void BlockUndo::encode(Bytes& out) const {
  codec::write_len(out, spent.size());
  for (const auto& s : spent) {
    consensus::tx::encode_outpoint(out, s.outpoint);
    s.coin.encode(out);
  }
  for (uint64_t v : {minted, taken_in, paid_out, per_slot, fund_cut, net_reward}) codec::write_u64(out, v);
  codec::write_len(out, recipients.size());
  for (const auto& r : recipients) r.encode(out);
  codec::write_u8(out, vote_share ? 1 : 0);
  if (vote_share) {
    codec::write_u8(out, vote_share->votes);
    codec::write_u8(out, vote_share->expected);
  }
  codec::write_u8(out, cancels_parent ? 1 : 0);
  consensus_diff.encode(out);
  records_diff.encode(out);
  codec::write_len(out, burned.size());
  for (const auto& b : burned) {
    consensus::tx::encode_outpoint(out, b.outpoint);
    b.coin.encode(out);
    codec::write_u8(out, b.flag ? 1 : 0);
  }
  burns_diff.encode(out);
}

Bytes BlockUndo::encoded() const { return codec::to_bytes(*this); }

CodecResult<BlockUndo> BlockUndo::decode(ByteView value) {
  return codec::decode_all(value, [](Reader& r) -> CodecResult<BlockUndo> {
    BlockUndo u;
    u.spent = TW_TRY(codec::read_vec(r, kMaxSpentCoins, read_spent));
    u.minted = TW_TRY(codec::read_u64(r));
    u.taken_in = TW_TRY(codec::read_u64(r));
    u.paid_out = TW_TRY(codec::read_u64(r));
    u.per_slot = TW_TRY(codec::read_u64(r));
    u.fund_cut = TW_TRY(codec::read_u64(r));
    u.net_reward = TW_TRY(codec::read_u64(r));
    u.recipients = TW_TRY(codec::read_vec(r, kMaxRecipients, consensus::RewardedVoter::decode));
    uint8_t share = TW_TRY(codec::read_u8(r));
    if (share > 1) return fail(CodecError::invalid("vote share flag"));
    if (share == 1) {
      VoteShare s;
      s.votes = TW_TRY(codec::read_u8(r));
      s.expected = TW_TRY(codec::read_u8(r));
      if (s.votes > 5 || s.expected < 1 || s.expected > 5)
        return fail(CodecError::invalid("vote share out of range"));
      u.vote_share = s;
    }
    u.cancels_parent = TW_TRY(codec::read_u8(r)) != 0;
    u.consensus_diff = TW_TRY(deleg::RegistryDiff::decode(r));
    u.records_diff = TW_TRY(deleg::RegistryDiff::decode(r));
    u.burned = TW_TRY(codec::read_vec(r, kMaxBurnedCoins, read_burned));
    u.burns_diff = TW_TRY(deleg::RegistryDiff::decode(r));
    return u;
  });
}

namespace serve {
Bytes key(uint8_t kind, const BlockId& id) {
  Bytes k{kind};
  k.insert(k.end(), id.begin(), id.end());
  return k;
}
Bytes page_key(uint8_t kind, const BlockId& id, uint32_t page) {
  Bytes k = key(kind, id);
  for (int shift = 24; shift >= 0; shift -= 8) k.push_back(static_cast<uint8_t>(page >> shift));
  return k;
}
}  // namespace serve

Bytes vote_page_value(const std::vector<consensus::Vote>& votes, const consensus::BlockTail& tail,
                      bool cancels_parent) {
  Bytes out;
  codec::write_vec(out, votes, [](Bytes& o, const consensus::Vote& v) { v.encode(o); });
  tail.encode(out);
  codec::write_u8(out, cancels_parent ? 1 : 0);
  return out;
}

CodecResult<VotePage> VotePage::decode(ByteView value) {
  return codec::decode_all(value, [](Reader& r) -> CodecResult<VotePage> {
    VotePage p;
    p.votes = TW_TRY(codec::read_vec(r, consensus::kMaxBlockVotes, consensus::Vote::decode));
    p.tail = TW_TRY(consensus::BlockTail::decode(r));
    p.cancels_parent = TW_TRY(codec::read_u8(r)) != 0;
    return p;
  });
}

Bytes ServeCounts::encoded() const {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  Bytes out;
  codec::write_u32(out, static_cast<uint32_t>(std::min(tx_pages, kMax)));
  codec::write_u32(out, static_cast<uint32_t>(std::min(stake_pages, kMax)));
  return out;
}

CodecResult<ServeCounts> ServeCounts::decode(ByteView value) {
  return codec::decode_all(value, [](Reader& r) -> CodecResult<ServeCounts> {
    ServeCounts c;
    c.tx_pages = TW_TRY(codec::read_u32(r));
    c.stake_pages = TW_TRY(codec::read_u32(r));
    return c;
  });
}

void TxEntry::encode(Bytes& out) const {
  codec::write_u64(out, height);
  tx.encode(out);
  codec::write_u32(out, index);
  codec::write_vec(out, branch, [](Bytes& o, const Hash32& h) { codec::write_array(o, h); });
}

CodecResult<TxEntry> TxEntry::decode(Reader& r) {
  TxEntry e;
  e.height = TW_TRY(codec::read_u64(r));
  e.tx = TW_TRY(consensus::Transaction::decode(r));
  e.index = TW_TRY(codec::read_u32(r));
  e.branch = TW_TRY(codec::read_vec(r, kMaxEntryBranch, codec::read_array<32>));
  return e;
}

void TxPage::encode(Bytes& out) const {
  codec::write_u8(out, last ? 1 : 0);
  codec::write_array(out, reference);
  codec::write_vec(out, entries, [](Bytes& o, const TxEntry& e) { e.encode(o); });
}

Bytes TxPage::encoded() const { return codec::to_bytes(*this); }

CodecResult<TxPage> TxPage::decode(ByteView value) {
  return codec::decode_all(value, [](Reader& r) -> CodecResult<TxPage> {
    TxPage p;
    p.last = TW_TRY(codec::read_u8(r)) != 0;
    p.reference = TW_TRY(codec::read_array<32>(r));
    p.entries = TW_TRY(codec::read_vec(r, kMaxPageEntries, TxEntry::decode));
    return p;
  });
}

Bytes snapshot_value(const consensus::StakeSet& set) { return common::codec::to_bytes(set); }

CodecResult<consensus::StakeSet> decode_snapshot_value(ByteView value) {
  return codec::decode_all(value, consensus::StakeSet::decode_snapshot);
}

}  // namespace tallwick::node::chain
