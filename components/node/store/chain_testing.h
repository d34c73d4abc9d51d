// Test helpers: a private temporary folder, synthetic blocks that link, and
// a chain grown by writing blocks and index entries directly.
#pragma once

#include <unistd.h>

#include <array>
#include <filesystem>
#include <map>
#include <string>

#include "components/consensus/model/params.h"
#include "components/consensus/pow/pow.h"
#include "components/node/store/chain.h"

namespace tallwick::node::chain::testing {

// Owns one folder from construction to destruction, so declare it before anything that keeps files
// inside it: locals are destroyed in reverse order, and the store then closes first.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X's in place, which is why the template is a mutable string
    // passed through data().
    std::string templ = (std::filesystem::temp_directory_path() / "tw-node-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    // With an error code remove_all reports a failed removal instead of throwing, which would end
    // the process from inside a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& s) const { return path_ / s; }

 private:
  std::filesystem::path path_;
};

// A store in memory, for tests that need many blocks fast; counts point reads.
class MemoryDb final : public ChainDb {
 public:
  StoreResult<std::optional<Bytes>> get(uint8_t family, ByteView key) override {
    // Counted before the family check, so a refused read counts too; scan leaves the counter
    // alone.
    ++gets;
    if (family >= cf::kCount) return fail(StoreError::missing_family(std::to_string(family)));
    auto it = data_[family].find(Bytes(key.begin(), key.end()));
    if (it == data_[family].end()) return std::optional<Bytes>();
    return std::optional<Bytes>(it->second);
  }
  StoreResult<void> write(std::vector<BatchOp> ops) override {
    // All families are checked before the first operation is applied, so a refused batch changes
    // nothing.
    for (auto& op : ops)
      if (op.family >= cf::kCount) return fail(StoreError::missing_family(std::to_string(op.family)));
    // Operations apply in order: with a put and then a delete of one key in the same batch, the
    // key ends up absent.
    for (auto& op : ops) {
      if (op.kind == BatchOp::Kind::Put)
        data_[op.family][op.key] = op.value;
      else
        data_[op.family].erase(op.key);
    }
    return {};
  }
  StoreResult<KeyValues> scan(uint8_t family) override {
    if (family >= cf::kCount) return fail(StoreError::missing_family(std::to_string(family)));
    // The map keeps its keys sorted, so pairs come out in ascending byte order of the key.
    return KeyValues(data_[family].begin(), data_[family].end());
  }
  BlockReader block_reader() override { std::abort(); }

  uint64_t gets = 0;

 private:
  std::array<std::map<Bytes, Bytes>, cf::kCount> data_;
};

inline const consensus::Params& regtest() {
  return consensus::Params::for_network(consensus::Network::Regtest);
}

// A block on `parent`; `salt` makes siblings differ.
inline consensus::Block child_block(const consensus::BlockHeader& parent, uint64_t salt = 0,
                                    uint32_t version = 4) {
  consensus::Block b;
  b.header.version = version;
  b.header.prev_id = parent.hash();
  b.header.time = parent.time + 60;
  // Copying the parent's bits gives each block of a grown chain equal work, so the longer of two
  // such branches is also the heavier.
  b.header.bits = parent.bits;
  // The salt is the nonce as it stands; no search is made for one that meets the target.
  b.header.nonce = salt;
  b.transactions.emplace_back();
  return b;
}

inline IndexEntry entry_for(const consensus::Block& b, const IndexEntry& parent) {
  IndexEntry e;
  e.header = b.header;
  e.height = parent.height + 1;
  // Total work up to and including this block, widened to 512 bits before the sum.
  e.chain_work = parent.chain_work + uint512_t(consensus::pow::work_from_bits(b.header.bits));
  e.proof_hash = b.proof.hash();
  e.work_hash = consensus::merged::block_seed(b.header, Hash32{});
  return e;
}

// Stores a block and its index entry (not moving the tip).
inline ChainResult<void> store_side(Chain& chain, const consensus::Block& b) {
  // The pointer leads into the index, so it is used up by entry_for before the insertion below can
  // move entries.
  const IndexEntry* parent = chain.index_entry(b.header.prev_id);
  if (!parent) return fail(BlockError::plain(BlockError::Kind::UnknownParent));
  IndexEntry e = entry_for(b, *parent);
  const BlockId id = b.id();
  std::vector<BatchOp> ops;
  ops.push_back(BatchOp::put(cf::kBlocks, Bytes(id.begin(), id.end()), common::codec::to_bytes(b)));
  ops.push_back(BatchOp::put(cf::kIndex, Bytes(id.begin(), id.end()), e.encoded()));
  // The store is written before the index in memory, so a failed write leaves no entry for a block
  // that cannot be loaded.
  if (auto w = chain.store().write(std::move(ops)); !w) return fail(BlockError::storage(w.error()));
  chain.index().insert_or_assign(id, std::move(e));
  return {};
}

// Stores the block and makes it the tip, as a connecting store would.
inline ChainResult<void> store_and_extend(Chain& chain, const consensus::Block& b, uint64_t = 0) {
  if (b.header.prev_id != chain.tip()) return fail(BlockError::plain(BlockError::Kind::UnknownParent));
  TW_TRY(store_side(chain, b));
  const BlockId id = b.id();
  // A second batch, sent once the block and its entry are stored, so the stored tip never names an
  // absent block. No undo record, coins or totals are written, so undo_record fails for these
  // blocks.
  std::vector<BatchOp> ops;
  ops.push_back(BatchOp::put(cf::kMeta, meta::key(meta::kTip), Bytes(id.begin(), id.end())));
  ops.push_back(
      BatchOp::put(cf::kServe, serve::key(serve::kVotes, id), vote_page_value({}, b.tail(), false)));
  if (auto w = chain.store().write(std::move(ops)); !w) return fail(BlockError::storage(w.error()));
  // Comes last, so a failed write leaves the active list on the old tip. The list is indexed by
  // height, and appending gives the block its place.
  chain.active_mut().push_back(id);
  return {};
}

// Starts from an empty store; the loaded chain already has a tip with an index entry, which grow
// builds on.
inline Chain memory_chain(const consensus::Params& p = regtest()) {
  auto c = Chain::load_from_store(std::make_unique<MemoryDb>(), p);
  if (!c) std::abort();
  return std::move(*c);
}

// Accepts a block through store_and_extend, so the only condition is that it builds on the tip.
inline BlockAcceptance extending() { return {store_and_extend, {}}; }

// Grows the active chain by n blocks; returns the new blocks.
inline std::vector<consensus::Block> grow(Chain& chain, std::size_t n, uint64_t salt = 0,
                                          uint32_t version = 4) {
  std::vector<consensus::Block> out;
  for (std::size_t i = 0; i < n; ++i) {
    // The tip is looked up again each round because the last block moved it. One salt serves the
    // whole run, since the parent ids differ; a rival branch from the same parent needs another
    // salt.
    consensus::Block b = child_block(chain.index_entry(chain.tip())->header, salt, version);
    if (!store_and_extend(chain, b)) std::abort();
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace tallwick::node::chain::testing
