/*
 * Encodes and decodes a block and its tail, derives the stake changes a block makes, and builds
 * the Merkle tree behind the header's root. block::leaves fixes the leaf order: wtxids first, then
 * four or five trailing commitments. Block::tail and Block::tx_branch climb that tree collecting
 * neighbours, while BlockTail::check and block::root_from_branch replay the climb from hashes
 * alone. Both sides must agree on level widths and on how an odd last hash moves up, so a change
 * to next_level has to be matched in root_from_branch.
 */
#include "components/consensus/model/block_body.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/checked.h"
#include "components/common/hash.h"
#include "components/common/tags.h"

namespace tallwick::consensus {

namespace codec = common::codec;
namespace tags = common::tags;
using common::hash::Sha256;

namespace {

const Sha256& leaf_midstate() {
  static const Sha256 s = common::hash::tagged(tags::kMerkleLeaf);
  return s;
}
const Sha256& node_midstate() {
  static const Sha256 s = common::hash::tagged(tags::kMerkleNode);
  return s;
}

// One level up: pairs from the front, an odd last hash moves up unchanged.
void next_level(std::vector<Hash32>& level) {
  // Writing in place works because w never passes i, so a pair is read before its slot is
  // overwritten. Five hashes become three: two pairs, then the last one as it is.
  const std::size_t n = level.size();
  std::size_t w = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) level[w++] = merkle::node_hash(level[i], level[i + 1]);
  if (n % 2 == 1) level[w++] = level[n - 1];
  level.resize(w);
}

std::vector<Hash32> leaf_hashes(std::span<const Hash32> items) {
  std::vector<Hash32> out;
  out.reserve(items.size());
  for (const auto& x : items) out.push_back(merkle::leaf_hash(x));
  return out;
}

void encode_outpoints(Bytes& out, const std::vector<OutPoint>& list) {
  codec::write_vec(out, list, tx::encode_outpoint);
}

// Used for both the block's encoding and extension_root, so a change here alters the wire format
// and the committed hash together.
void encode_extensions(Bytes& out, std::span<const BlockExtension> extensions) {
  codec::write_len(out, extensions.size());
  for (const auto& e : extensions) e.encode(out);
}

bool is_registry_extension(const TxExtension& e) { return e.kind == 2 || e.kind == 3; }

}  // namespace

void BlockExtension::encode(Bytes& out) const {
  codec::write_u32(out, kind);
  codec::write_bytes(out, data);
}

codec::CodecResult<BlockExtension> BlockExtension::decode(codec::Reader& r) {
  BlockExtension e;
  e.kind = TW_TRY(codec::read_u32(r));
  e.data = TW_TRY(codec::read_bytes(r, kMaxBlockExtensionData));
  return e;
}

StakeChanges StakeChanges::of_block(const Block& b) {
  StakeChanges c;
  for (const auto& t : b.transactions) {
    // The coinbase (no inputs) never changes stakes.
    if (t.inputs.empty()) continue;
    const bool registry = std::any_of(t.extensions.begin(), t.extensions.end(), is_registry_extension);
    const bool unbonds = std::any_of(t.outputs.begin(), t.outputs.end(),
                                     [](const TxOutput& o) { return o.kind.is<OutputKind::Unbonding>(); });
    const bool stakes = std::any_of(t.outputs.begin(), t.outputs.end(),
                                    [](const TxOutput& o) { return o.kind.is<OutputKind::Stake>(); });
    if (!registry && !unbonds && !stakes) continue;
    const Txid id = tx::txid(t);
    if (registry) c.registry_txids.push_back(id);
    // One unbonding output puts all of the transaction's inputs on the list, since nothing here
    // tells which of them held stake.
    if (unbonds)
      for (const auto& in : t.inputs) c.unstaked.push_back(in.prev);
    for (std::size_t i = 0; i < t.outputs.size(); ++i)
      if (t.outputs[i].kind.is<OutputKind::Stake>()) c.staked.push_back({id, static_cast<uint32_t>(i)});
  }
  // Sorting makes these two lists independent of transaction order. The registry txids stay in
  // block order, so reordering those transactions still changes the root.
  std::sort(c.unstaked.begin(), c.unstaked.end());
  std::sort(c.staked.begin(), c.staked.end());
  return c;
}

void StakeChanges::encode(Bytes& out) const {
  encode_outpoints(out, unstaked);
  encode_outpoints(out, staked);
  codec::write_vec(out, registry_txids, [](Bytes& o, const Txid& id) { codec::write_array(o, id); });
}

codec::CodecResult<StakeChanges> StakeChanges::decode(codec::Reader& r) {
  StakeChanges c;
  c.unstaked = TW_TRY(codec::read_vec(r, kMaxStakeChangeEntries, tx::decode_outpoint));
  c.staked = TW_TRY(codec::read_vec(r, kMaxStakeChangeEntries, tx::decode_outpoint));
  c.registry_txids = TW_TRY(codec::read_vec(r, kMaxStakeChangeEntries, codec::read_array<32>));
  return c;
}

Hash32 StakeChanges::root() const {
  Bytes b;
  // Three 4-byte counts, 36 bytes for an outpoint (32-byte txid and 4-byte index) and 32 for a
  // registry txid: one unstaked and one registry entry take 12 + 36 + 32 = 80.
  b.reserve(12 + 36 * (unstaked.size() + staked.size()) + 32 * registry_txids.size());
  encode(b);
  return common::hash::tagged_hash(tags::kStakeChangeV2, b);
}

void BlockTail::encode(Bytes& out) const {
  stake_changes.encode(out);
  if (extension_root) {
    codec::write_u8(out, 1);
    codec::write_array(out, *extension_root);
  } else {
    codec::write_u8(out, 0);
  }
  codec::write_array(out, attestations_hash);
  codec::write_array(out, evidence_hash);
  codec::write_vec(out, branch, [](Bytes& o, const Hash32& h) { codec::write_array(o, h); });
  codec::write_u32(out, leaf_count);
}

codec::CodecResult<BlockTail> BlockTail::decode(codec::Reader& r) {
  BlockTail t;
  t.stake_changes = TW_TRY(StakeChanges::decode(r));
  if (TW_TRY(codec::read_flag(r, "flag"))) t.extension_root = TW_TRY(codec::read_array<32>(r));
  t.attestations_hash = TW_TRY(codec::read_array<32>(r));
  t.evidence_hash = TW_TRY(codec::read_array<32>(r));
  t.branch = TW_TRY(codec::read_vec(r, kMaxTailBranch, codec::read_array<32>));
  t.leaf_count = TW_TRY(codec::read_u32(r));
  return t;
}

// Rebuilds the root from the right-hand edge of the tree. The run of trailing hashes reaches the
// end of each level, so it lacks only left neighbours, and those come from the branch. For 7
// leaves and k = 4, c starts at 3: one branch hash joins at the lowest level and one at the next,
// after which the run shrinks to the root.
bool BlockTail::check(const BlockHeader& header, std::span<const Vote> votes) const {
  std::vector<Hash32> run;
  run.push_back(stake_changes.root());
  if (extension_root) run.push_back(*extension_root);
  run.push_back(attestations_hash);
  run.push_back(evidence_hash);
  run.push_back(block::votes_root(votes));
  const std::size_t k = run.size();
  // At least one leaf must come before the run. This also keeps leaf_count - k from wrapping below
  // zero.
  if (k >= leaf_count) return false;
  if (branch.size() > kMaxTailBranch) return false;
  for (auto& h : run) h = merkle::leaf_hash(h);

  // c is the position of the run's first hash in a level of n hashes. The 64-bit n lets n + 1 go
  // past the largest u32 count without wrapping.
  uint64_t c = leaf_count - k;
  uint64_t n = leaf_count;
  std::size_t used = 0;
  while (n >= 2) {
    // An odd start means the first hash is a right child, so its left neighbour has to go in front
    // before next_level pairs from the front.
    if (c % 2 == 1) {
      if (used == branch.size()) return false;
      run.insert(run.begin(), branch[used++]);
      c -= 1;
    }
    next_level(run);
    c /= 2;
    n = (n + 1) / 2;
  }
  return used == branch.size() && run.size() == 1 && run[0] == header.merkle_root;
}

void Block::encode(Bytes& out) const {
  header.encode(out);
  proof.encode(out);
  codec::write_vec(out, transactions, [](Bytes& o, const Transaction& t) { t.encode(o); });
  codec::write_vec(out, votes, [](Bytes& o, const Vote& v) { v.encode(o); });
  encode_extensions(out, extensions);
  codec::write_vec(out, attestations, [](Bytes& o, const Attestation& a) { a.encode(o); });
  codec::write_vec(out, evidence, [](Bytes& o, const Evidence& e) { e.encode(o); });
}

codec::CodecResult<Block> Block::decode(codec::Reader& r) {
  Block b;
  b.header = TW_TRY(BlockHeader::decode(r));
  b.proof = TW_TRY(PowProof::decode(r));
  b.transactions = TW_TRY(codec::read_vec(r, kMaxBlockTransactions, Transaction::decode));
  b.votes = TW_TRY(codec::read_vec(r, kMaxBlockVotes, Vote::decode));
  b.extensions = TW_TRY(codec::read_vec(r, kMaxBlockExtensions, BlockExtension::decode));
  b.attestations = TW_TRY(codec::read_vec(r, kMaxBlockAttestationItems, Attestation::decode));
  b.evidence = TW_TRY(codec::read_vec(r, kMaxBlockEvidenceItems, Evidence::decode));
  return b;
}

uint64_t Block::size_without_proof() const {
  uint64_t size = kHeaderBytes + 5 * 4;  // the header and the five list counts
  for (const auto& t : transactions) size += tx::encoded_size(t);
  size += votes.size() * kVoteBytes;
  // The 8 is the 4-byte kind and the 4-byte data length.
  for (const auto& e : extensions) size += 8 + e.data.size();
  // Attestations and evidence are encoded here just to be measured.
  Bytes scratch;
  for (const auto& a : attestations) a.encode(scratch);
  for (const auto& e : evidence) e.encode(scratch);
  return size + scratch.size();
}

BlockTail Block::tail() const {
  BlockTail t;
  t.stake_changes = StakeChanges::of_block(*this);
  if (!extensions.empty()) t.extension_root = block::extension_root(extensions);
  t.attestations_hash = ffg::attestations_hash(attestations);
  t.evidence_hash = ffg::evidence_hash(evidence);

  std::vector<Hash32> level = leaf_hashes(block::leaves(*this, t.stake_changes));
  const std::size_t k = extensions.empty() ? kTrailingLeaves : kTrailingLeavesWithExtensions;
  t.leaf_count = saturating::narrow<uint32_t>(level.size());
  std::size_t c = level.size() - k;
  while (level.size() > 1) {
    // The neighbour is taken before next_level overwrites the level. The branch gets one hash for
    // each one bit of the transaction count: 3 transactions give 2 hashes, 4 give 1.
    if (c % 2 == 1) t.branch.push_back(level[c - 1]);
    next_level(level);
    c /= 2;
  }
  return t;
}

std::optional<TxBranch> Block::tx_branch(std::size_t index) const {
  if (index >= transactions.size()) return std::nullopt;
  std::vector<Hash32> level = leaf_hashes(block::leaves(*this, StakeChanges::of_block(*this)));
  if (level.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  TxBranch out;
  out.leaf_count = static_cast<uint32_t>(level.size());
  std::size_t i = index;
  while (level.size() > 1) {
    // i ^ 1 is the sibling's position. An odd last hash has none and moves up without a branch
    // entry. Leaf 4 of 7 meets siblings 5, 3 and 0 on successive levels.
    if ((i ^ 1) < level.size()) out.branch.push_back(level[i ^ 1]);
    next_level(level);
    i /= 2;
  }
  return out;
}

namespace merkle {

Hash32 leaf_hash(const Hash32& item) {
  // Updating a copy leaves the shared midstate at the tag. Separate leaf and node tags keep a
  // leaf's hash from doubling as that of an inner node.
  Sha256 h = leaf_midstate();
  return h.update(item).finish();
}

Hash32 node_hash(const Hash32& left, const Hash32& right) {
  Sha256 h = node_midstate();
  return h.update(left).update(right).finish();
}

Hash32 root(std::span<const Hash32> items) {
  if (items.empty()) return Hash32{};
  std::vector<Hash32> level = leaf_hashes(items);
  while (level.size() > 1) next_level(level);
  return level[0];
}

}  // namespace merkle

namespace block {

std::vector<Hash32> leaves(const Block& b, const StakeChanges& changes) {
  std::vector<Hash32> ids;
  ids.reserve(b.transactions.size() + kTrailingLeavesWithExtensions);
  for (const auto& t : b.transactions) ids.push_back(tx::wtxid(t));
  return leaves(b, changes, std::move(ids));
}

std::vector<Hash32> leaves(const Block& b, const StakeChanges& changes, std::vector<Hash32> wtxids) {
  std::vector<Hash32> out = std::move(wtxids);
  out.reserve(b.transactions.size() + kTrailingLeavesWithExtensions);
  out.push_back(changes.root());
  if (!b.extensions.empty()) out.push_back(extension_root(b.extensions));
  out.push_back(ffg::attestations_hash(b.attestations));
  out.push_back(ffg::evidence_hash(b.evidence));
  out.push_back(votes_root(b.votes));
  return out;
}

// No leaf depends on the header, so the root can be computed first and then stored in the header.
Hash32 merkle_root(const Block& b) { return merkle::root(leaves(b, StakeChanges::of_block(b))); }

Hash32 votes_root(std::span<const Vote> votes) {
  Bytes buf;
  buf.reserve(4 + votes.size() * kVoteBytes);
  // The count is hashed too, so an empty list gives the tagged hash of four zero bytes.
  codec::write_len(buf, votes.size());
  for (const auto& v : votes) v.encode(buf);
  return common::hash::tagged_hash(tags::kVotesV1, buf);
}

Hash32 extension_root(std::span<const BlockExtension> extensions) {
  Bytes buf;
  encode_extensions(buf, extensions);
  return common::hash::tagged_hash(tags::kBlockExtV1, buf);
}

// Only replays the path; the caller still has to compare the result with the header's root.
std::optional<Hash32> root_from_branch(const Hash32& item, uint64_t index, uint32_t leaf_count,
                                       std::span<const Hash32> branch) {
  uint64_t i = index;
  uint64_t n = leaf_count;
  if (i >= n) return std::nullopt;
  Hash32 h = merkle::leaf_hash(item);
  std::size_t used = 0;
  while (n >= 2) {
    // Both i and n halve as the tree does, n rounding up for an odd last hash. Leaf 4 of 5 has no
    // sibling at widths 5 and 3, then becomes position 1 of 2 and takes one hash from the left.
    if ((i ^ 1) < n) {
      if (used == branch.size()) return std::nullopt;
      const Hash32& b = branch[used++];
      h = (i % 2 == 1) ? merkle::node_hash(b, h) : merkle::node_hash(h, b);
    }
    i /= 2;
    n = (n + 1) / 2;
  }
  // Leftover hashes mean the branch does not fit this position and count.
  if (used != branch.size()) return std::nullopt;
  return h;
}

}  // namespace block
}  // namespace tallwick::consensus
