/*
 * Opens the chain store, rebuilds its in-memory picture and answers lookups for blocks, coins,
 * proofs and upgrade signals. Opening runs through open_store, which sets a damaged folder aside,
 * and load_from_store, which fills the members from the records; Chain::open adds the way to carry
 * an older store over by replaying its blocks through the acceptance callbacks. The queries lean
 * on two members that the load fills and that must agree: index_, the entries by block id, and
 * active_, where position h holds the id at height h. Blocks, coins, proofs and served pages are
 * read from the store on demand.
 */
#include "components/node/store/chain.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <unordered_set>

#include "components/common/clock.h"
#include "components/common/fs.h"
#include "components/consensus/model/activation.h"
#include "components/consensus/pow/merged.h"
#include "components/consensus/pow/pow.h"
#include "components/consensus/rules/branch.h"
#include "components/consensus/stake/genesis.h"
#include "components/node/store/chain_results.h"
#include "components/node/store/registry.h"
#include "platform/siphash/siphash.h"

namespace tallwick::node::chain {

namespace codec = common::codec;
using consensus::Block;
using consensus::Params;

namespace {

// The two key words of the id hash. They are drawn at random once per process, so where an id
// lands in a hash table can't be worked out from the id alone.
struct HashSeed {
  uint64_t k0, k1;
};

const HashSeed& hash_seed() {
  // A static local is set up once, even when threads race to it. The seed must not change
  // afterwards: tables already filled with the old one would no longer find their entries.
  static const HashSeed seed = [] {
    std::random_device rd;
    // random_device gives 32 bits a call, so two calls make one 64-bit word.
    auto word = [&] { return (uint64_t(rd()) << 32) | rd(); };
    return HashSeed{word(), word()};
  }();
  return seed;
}

BlockError older_format() { return BlockError::plain(BlockError::Kind::OlderFormat); }
BlockError gap() { return BlockError::corrupt("active chain has a gap"); }
BlockError old_chain(std::string_view phrase) {
  return BlockError::corrupt(fmt::format("the old chain: {}", phrase));
}

// Visits every pair of a family in key order until a step fails.
ChainResult<void> walk(ChainDb& db, uint8_t family,
                       const std::function<ChainResult<void>(ByteView, ByteView)>& step) {
  std::optional<BlockError> failed;
  TW_TRY(stored(db.for_each(family, [&](ByteView k, ByteView v) {
    // The store's callback can only say go on or stop, so the step's own error is kept in `failed`
    // and returned after the walk. An error of the store itself leaves through TW_TRY first.
    if (auto r = step(k, v); !r) failed = std::move(r).error();
    return !failed;
  })));
  if (failed) return fail(std::move(*failed));
  return {};
}

}  // namespace

std::size_t BlockIdHash::operator()(const BlockId& id) const {
  const HashSeed& s = hash_seed();
  return static_cast<std::size_t>(platform::siphash::siphash24(s.k0, s.k1, id));
}

// The chain's work starts with the work of genesis's own bits, widened to 512 bits for the sums
// that later blocks add to.
IndexEntry genesis_entry(const Block& genesis) {
  IndexEntry e;
  e.header = genesis.header;
  e.height = 0;
  e.chain_work = uint512_t(consensus::pow::work_from_bits(genesis.header.bits));
  e.proof_hash = genesis.proof.hash();
  e.work_hash = consensus::merged::block_seed(genesis.header, Hash32{});
  return e;
}

// The records a fresh store starts with, meant for a single write. load_from_store takes a stored
// tip as the sign that the store is set up and then demands the format, the totals and the tip's
// index entry, so a tip written without them would make a store that no longer loads.
std::vector<BatchOp> genesis_batch(const Block& genesis) {
  const BlockId g = genesis.id();
  const Bytes gid(g.begin(), g.end());
  std::vector<BatchOp> ops;
  ops.push_back(BatchOp::put(cf::kBlocks, gid, common::codec::to_bytes(genesis)));
  ops.push_back(BatchOp::put(cf::kIndex, gid, genesis_entry(genesis).encoded()));
  ops.push_back(BatchOp::put(cf::kMeta, meta::key(meta::kTip), gid));
  ops.push_back(BatchOp::put(cf::kMeta, meta::key(meta::kTotals), Totals{}.encoded()));
  ops.push_back(BatchOp::put(cf::kMeta, meta::key(meta::kFormat), meta::format_value(kStoreFormat)));
  ops.push_back(
      BatchOp::put(cf::kServe, serve::key(serve::kVotes, g), vote_page_value({}, genesis.tail(), false)));
  return ops;
}

// Keeps a pointer to `params`, not a copy, so the caller's object must outlive the chain.
Chain::Chain(const Params& params, std::unique_ptr<ChainDb> store)
    : params_(&params),
      store_(std::move(store)),
      pow_(std::make_unique<SharedPow>(consensus::PowEngines::with_fixed_capacities())),
      spare_pow_(std::make_unique<SparePow>(consensus::PowEngines::new_(1, 2))) {}

// ---- opening and loading ----

namespace {

// "chain/" names the same folder as "chain".
std::filesystem::path without_slash(const std::filesystem::path& folder) {
  std::filesystem::path here = folder;
  // A path that ends in a slash has an empty file name, and its parent path is the same folder
  // without the slash. A bare root is its own parent and stays as it is.
  if (!here.has_filename() && here.has_parent_path()) here = here.parent_path();
  return here;
}

// What is wrong with a folder that holds files, found by a look that
// changes nothing in it: no database opens there, or the one there has no
// tip. A database loses its tip only to damage (a truncated MANIFEST can
// open without its families, and so without a record), or to a first open
// cut short before genesis was written, which loses nothing when set aside.
ChainResult<std::optional<std::string>> damage_of(const std::filesystem::path& folder) {
  auto look = RocksStore::open_read_only(folder);
  if (!look) {
    // Only an error marked as damage lets the caller move the folder. Any other failure to open is
    // passed on as a storage error, and the folder stays where it is.
    if (look.error().damaged) return std::optional<std::string>(std::move(look).error().text);
    return fail(BlockError::storage(std::move(look).error().text));
  }
  // The family is checked before the read, because a damaged database can open without it.
  if (look->has_family(cf::kMeta) && TW_TRY(stored(look->get(cf::kMeta, meta::key(meta::kTip)))))
    return std::nullopt;
  return std::optional<std::string>("it has no tip");
}

// Opens the chain folder. A folder that is damaged is moved aside whole,
// never replaced in place, and a new store is made beside it; the second
// member names where it went.
ChainResult<std::pair<RocksStore, std::optional<std::filesystem::path>>> open_store(
    const std::filesystem::path& folder) {
  using Opened = std::pair<RocksStore, std::optional<std::filesystem::path>>;
  // A fresh folder has nothing to inspect, so it is opened directly and no path is reported.
  if (RocksStore::fresh_folder(folder)) return Opened(TW_TRY(stored(RocksStore::open(folder))), std::nullopt);
  const std::filesystem::path here = without_slash(folder);
  std::optional<std::string> damage;
  std::optional<std::filesystem::path> moved;
  {
    // One lock covers both the look and the move, so the folder that is moved is the one that was
    // judged. It is released at the end of this block, before the store is opened below.
    const FolderLock lock = TW_TRY(stored(FolderLock::take(here)));
    damage = TW_TRY(damage_of(here));
    if (damage) {
      auto to = common::fs::set_aside(here, "damaged", common::unix_now());
      if (!to)
        return fail(
            BlockError::corrupt(fmt::format("could not set the damaged chain aside: {}", to.error().text())));
      moved = std::move(*to);
    }
  }
  if (!damage) return Opened(TW_TRY(stored(RocksStore::open(folder))), std::nullopt);
  fmt::print(stderr, "the chain folder {} is damaged ({}); it was set aside as {} and a new one made\n",
             here.string(), *damage, moved->string());
  // The damaged folder has been moved away by now, so this open makes a new store under the old
  // name.
  return Opened(TW_TRY(stored(RocksStore::open(here))), std::move(moved));
}

}  // namespace

// Does the work of open_at_reporting but drops the path of a folder set aside; the message on
// stderr is then the one sign of the move.
ChainResult<Chain> Chain::open_at(const std::filesystem::path& folder, const Params& params,
                                  const BlockAcceptance& acceptance) {
  auto opened = TW_TRY(open_at_reporting(folder, params, acceptance));
  return std::move(opened.first);
}

ChainResult<std::pair<Chain, std::optional<std::filesystem::path>>> Chain::open_at_reporting(
    const std::filesystem::path& folder, const Params& params, const BlockAcceptance& acceptance) {
  auto [store, moved] = TW_TRY(open_store(folder));
  auto chain = TW_TRY(load_from_store(std::make_unique<RocksStore>(std::move(store)), params, acceptance));
  return std::pair(std::move(chain), std::move(moved));
}

ChainResult<std::pair<bool, uint32_t>> Chain::stored_format(ChainDb& store) {
  auto v = TW_TRY(stored(store.get(cf::kMeta, meta::key(meta::kFormat))));
  return meta::read_format(v);
}

// The order of the steps matters. Genesis is written before the format is checked, so that a new
// store passes the check, and the format is checked before any other record is decoded, so that
// records of another layout are never parsed as current ones. The callback that may switch to a
// better branch comes last, when all members are filled.
ChainResult<Chain> Chain::load_from_store(std::unique_ptr<ChainDb> store, const Params& params,
                                          const BlockAcceptance& acceptance) {
  const Block genesis = consensus::genesis::genesis_block(params);
  const BlockId g = genesis.id();
  // Moving the unique_ptr into the chain below hands over ownership but doesn't move the store
  // itself, so this reference stays good for the rest of the load.
  ChainDb& db = *store;

  // 2-3. A new store gets genesis.
  if (!TW_TRY(stored(db.get(cf::kMeta, meta::key(meta::kTip)))))
    TW_TRY(stored(db.write(genesis_batch(genesis))));

  // 4.
  auto [exact, format] = TW_TRY(stored_format(db));
  if (!exact || format != kStoreFormat) return fail(older_format());

  Chain chain(params, std::move(store));

  // 5. The whole block index, decoded as the walk goes, so that its raw
  // records are never held beside it.
  TW_TRY(walk(db, cf::kIndex, [&](ByteView k, ByteView v) -> ChainResult<void> {
    const BlockId id = TW_TRY(decoded(codec::decode_all(k, codec::read_array<32>)));
    IndexEntry e = TW_TRY(decoded(IndexEntry::decode(v)));
    chain.index_.emplace(id, std::move(e));
    return {};
  }));

  // 6-9.
  auto tip_value = TW_TRY(stored(db.get(cf::kMeta, meta::key(meta::kTip))));
  // A store without a tip was given one above, so a miss here is damage and not a new store.
  if (!tip_value) return fail(BlockError::corrupt("missing tip"));
  const BlockId tip = TW_TRY(decoded(meta::decode_tip(*tip_value)));
  auto totals_value = TW_TRY(stored(db.get(cf::kMeta, meta::key(meta::kTotals))));
  if (!totals_value) return fail(BlockError::corrupt("missing totals"));
  const Totals totals = TW_TRY(decoded(Totals::decode(*totals_value)));
  chain.issued_ = totals.issued;
  chain.reserve_ = totals.reserve;
  // Unlike the tip and the totals, the final epoch and the conflict record may be absent:
  // genesis_batch writes neither, and the members then keep their defaults.
  if (auto v = TW_TRY(stored(db.get(cf::kMeta, meta::key(meta::kFfgFinal)))))
    chain.recorded_final_epoch_ = TW_TRY(decoded(meta::decode_final_epoch(*v)));
  if (auto v = TW_TRY(stored(db.get(cf::kMeta, meta::key(meta::kFfgConflict)))))
    chain.conflict_ = TW_TRY(decoded(ConflictRecord::decode(*v)));

  // 10. From the tip down; each parent must sit exactly one height lower, so
  // a damaged index can neither loop nor skip.
  auto it = chain.index_.find(tip);
  if (it == chain.index_.end()) return fail(gap());
  // The tip's height sets the size of active_, which is then filled from the top down. With a tip
  // at height 3 the walk must meet heights 3, 2, 1 and 0 in turn; a missing entry or any other
  // height is a gap.
  uint64_t expected = it->second.height;
  chain.active_.resize(expected + 1);
  BlockId current = tip;
  for (;;) {
    auto e = chain.index_.find(current);
    if (e == chain.index_.end() || e->second.height != expected) return fail(gap());
    chain.active_[expected] = current;
    if (expected == 0) break;
    current = e->second.parent();
    --expected;
  }

  // 11.
  if (chain.active_.front() != g) return fail(BlockError::plain(BlockError::Kind::DifferentChain));

  // 12.
  auto funds = TW_TRY(stored(db.get(cf::kMeta, meta::key(meta::kFundTotals))));
  // Two layers of outcome. An empty optional means there is no record for this tip, and the totals
  // are counted afresh; a record that is there but fails to decode fails the load.
  std::optional<codec::CodecResult<FundTotals>> mine;
  if (funds) mine = FundTotals::for_tip(*funds, tip);
  if (mine)
    chain.fund_totals_ = TW_TRY(decoded(std::move(*mine)));
  else
    TW_TRY(chain.recount_fund_totals());

  // 14.
  if (acceptance.activate_best_known) TW_TRY(acceptance.activate_best_known(chain));
  return chain;
}

// The known flag is lowered first and raised only after a full count, so a count that fails leaves
// the totals marked unknown. The record is stored together with the tip it was counted at, which
// is what the load matches it against.
ChainResult<void> Chain::recount_fund_totals() {
  fund_totals_known_ = false;
  fund_totals_ = TW_TRY(count_fund_totals(*store_, *params_));
  fund_totals_known_ = true;
  // Without this record the next load counts again.
  std::vector<BatchOp> ops;
  ops.push_back(BatchOp::put(cf::kMeta, meta::key(meta::kFundTotals), fund_totals_.encoded(tip())));
  return stored(store_->write(std::move(ops)));
}

// Sums the fund and stake amounts over the whole coin set. The sums overlap: a coin of kind 1 with
// amount 5 under the dev fund's lock adds 5 to dev_fund and 5 to stake.
ChainResult<FundTotals> Chain::count_fund_totals(ChainDb& store, const Params& params) {
  FundTotals t;
  auto add = [](uint64_t& sum, uint64_t amount) -> ChainResult<void> {
    if (__builtin_add_overflow(sum, amount, &sum)) return fail(BlockError::corrupt("fund total overflow"));
    return {};
  };
  auto count = [&](ByteView k, ByteView v) -> ChainResult<void> {
    const CoinEntry coin = TW_TRY(decoded(decode_coin_value(v)));
    // The decoded outpoint isn't used; decoding it makes a malformed key fail the count.
    TW_TRY(decoded(codec::decode_all(k, consensus::tx::decode_outpoint)));
    const uint8_t kind = coin.output.kind.tag();
    if (kind <= 2 && coin.output.lock == params.dev_fund_lock_id) TW_TRY(add(t.dev_fund, coin.output.amount));
    if (kind <= 2 && coin.output.lock == params.lp_fund_lock_id) TW_TRY(add(t.lp_fund, coin.output.amount));
    if (kind == 1) TW_TRY(add(t.stake, coin.output.amount));
    return {};
  };
  // Counted as the walk goes: the coin set is never copied whole.
  TW_TRY(walk(store, cf::kUtxo, count));
  return t;
}

// Tries a plain open first, and only an OlderFormat error leads on to the import. The old folder
// is then moved aside, a new store is made under its name, and the old blocks are replayed into
// it. The path returned is where the old folder went.
ChainResult<std::pair<Chain, std::optional<std::filesystem::path>>> Chain::open(
    const std::filesystem::path& folder, const Params& params, const Progress& progress,
    const BlockAcceptance& acceptance) {
  using Opened = std::pair<Chain, std::optional<std::filesystem::path>>;
  {
    auto first = open_at(folder, params, acceptance);
    if (first) return Opened(std::move(*first), std::nullopt);
    if (first.error().kind != BlockError::Kind::OlderFormat) return fail(std::move(first).error());
  }
  {
    // Opened in a scope of its own, so that the old store is closed again before its folder is
    // moved. A format other than the carried one returns here, with the folder still in place.
    auto old = TW_TRY(stored(RocksStore::open(folder)));
    auto [exact, format] = TW_TRY(stored_format(old));
    if (!exact || format != kCarriedFormat) return fail(older_format());
  }
  // The old folder goes beside the new one.
  const std::filesystem::path here = without_slash(folder);
  auto moved = common::fs::set_aside(here, fmt::format("format-{}", kCarriedFormat), common::unix_now());
  if (!moved)
    return fail(
        BlockError::corrupt(fmt::format("could not set the old chain aside: {}", moved.error().text())));
  auto old = TW_TRY(stored(RocksStore::open(*moved)));
  auto chain = TW_TRY(open_at(here, params, acceptance));
  TW_TRY(import_old_chain(old, chain, progress, acceptance));
  return Opened(std::move(chain), *moved);
}

// Walks the old chain from its tip down to genesis collecting ids, then stores the blocks oldest
// first, since each needs its parent stored before it. Returns how many were taken over; an old
// store with no tip, or with genesis as its tip, gives 0.
ChainResult<uint64_t> Chain::import_old_chain(ChainDb& old, Chain& chain, const Progress& progress,
                                              const BlockAcceptance& acceptance) {
  auto [exact, format] = TW_TRY(stored_format(old));
  if (!exact || format != kCarriedFormat) return fail(older_format());
  auto tip_value = TW_TRY(stored(old.get(cf::kMeta, meta::key(meta::kTip))));
  if (!tip_value) return uint64_t{0};
  if (tip_value->size() != 32) return fail(old_chain("its tip"));
  BlockId x;
  std::copy(tip_value->begin(), tip_value->end(), x.begin());
  const BlockId g = chain.active_.front();
  if (x == g) return uint64_t{0};

  // Ids are hashes, so a sound chain never comes back to a block; a damaged
  // folder whose blocks sit under the wrong keys could.
  std::vector<BlockId> walk;
  std::unordered_set<BlockId, BlockIdHash> seen;
  for (;;) {
    if (!seen.insert(x).second) return fail(old_chain("a block isn't stored under its id"));
    auto bytes = TW_TRY(stored(old.get(cf::kBlocks, x)));
    if (!bytes) return fail(old_chain("a block of its active chain is missing"));
    codec::Reader r(*bytes);
    auto header = TW_TRY(decoded(consensus::BlockHeader::decode(r)));
    walk.push_back(x);
    const BlockId p = header.prev_id;
    if (p == BlockId{}) return fail(old_chain("its chain doesn't reach this network's genesis"));
    if (p == g) break;
    x = p;
  }

  // Only the ids were kept from the walk. Each block is read again when its turn comes, so the old
  // chain is never held in memory whole.
  const uint64_t n = walk.size();
  uint64_t k = 0;
  for (auto id = walk.rbegin(); id != walk.rend(); ++id) {
    auto bytes = TW_TRY(stored(old.get(cf::kBlocks, *id)));
    if (!bytes) return fail(old_chain("a block of its active chain is missing"));
    const Block block = TW_TRY(decoded(codec::decode_all(*bytes, Block::decode)));
    // The walk relied on the keys alone; here the id is computed from the decoded block and must
    // match its key.
    if (block.id() != *id) return fail(old_chain("a block isn't stored under its id"));
    if (!acceptance.store_block) return k;
    auto r = acceptance.store_block(chain, block, common::unix_now());
    if (!r) {
      // A block that breaks a rule ends the import without an error, and the blocks before it are
      // kept. If the third of five is refused, the result is 2 and the last two aren't tried. Any
      // other error fails the import.
      if (r.error().kind == BlockError::Kind::Rule) return k;
      return fail(std::move(r).error());
    }
    ++k;
    // With 2500 blocks this reports at 1000, 2000 and 2500.
    if (progress && (k % 1000 == 0 || k == n)) progress(k, n);
  }
  return k;
}

// ---- queries ----

ChainResult<std::optional<CoinEntry>> Chain::coin(const OutPoint& outpoint) {
  // The key is the 32-byte txid followed by the index, low byte first: index 258 is written as 2,
  // 1, 0, 0. It has to match the stored keys byte for byte, or the coin seems not to exist.
  ByteArray<36> key;
  std::copy(outpoint.txid.begin(), outpoint.txid.end(), key.begin());
  for (int i = 0; i < 4; ++i) key[32 + i] = static_cast<uint8_t>(outpoint.index >> (8 * i));
  auto v = TW_TRY(stored(store_->get(cf::kUtxo, key)));
  if (!v) return std::optional<CoinEntry>();
  return std::optional<CoinEntry>(TW_TRY(decoded(decode_coin_value(*v))));
}

// An unknown id gives an empty optional, while a stored block that doesn't decode is an error, so
// callers can tell absence from damage.
ChainResult<std::optional<Block>> Chain::load_block(const BlockId& id) {
  auto v = TW_TRY(stored(store_->get(cf::kBlocks, id)));
  if (!v) return std::optional<Block>();
  return std::optional<Block>(TW_TRY(decoded(codec::decode_all(*v, Block::decode))));
}

// Points into index_ instead of copying, so the result must not be used once the entry is gone.
const IndexEntry* Chain::index_entry(const BlockId& id) const {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &it->second;
}

ChainResult<Hash32> Chain::voted_block_work_hash(const BlockId& id) const {
  const IndexEntry* e = index_entry(id);
  if (!e) return fail(BlockError::corrupt("a voted block isn't indexed"));
  return e->work_hash;
}

// Lists active ids from the tip down, densely at first and then with doubling gaps, and always
// ends with genesis. For a tip at height 20 that is 20 down to 11, then 9, 5 and 0: the tenth id
// doubles the step to 2, the next ones to 4 and 8, and 8 is more than the 5 that is left.
std::vector<BlockId> Chain::locator() const {
  std::vector<BlockId> out;
  uint64_t h = tip_height();
  uint64_t step = 1;
  for (;;) {
    out.push_back(active_[h]);
    if (h == 0) break;
    if (out.size() >= 10) step *= 2;
    h = step > h ? 0 : h - step;
  }
  return out;
}

std::optional<BlockId> BranchView::ancestor_at(uint64_t a) const {
  if (a > height) return std::nullopt;
  const auto& active = chain.active();
  // If the branch's own block is on the active chain, so are all its ancestors, and one array read
  // answers. Otherwise the parents are followed one by one: from height 10 to height 7 takes three
  // steps.
  if (height < active.size() && active[height] == id) return active[a];
  BlockId cur = id;
  for (uint64_t i = height; i > a; --i) {
    const IndexEntry* e = chain.index_entry(cur);
    if (!e) return std::nullopt;
    cur = e->parent();
  }
  return cur;
}

uint64_t randomx_seed_height(uint64_t height) {
  // Height 0 is handled apart because the subtraction would wrap around.
  return height == 0 ? 0 : consensus::branch::seed_height(height - 1);
}

ChainResult<Hash32> randomx_chain_seed(const Chain& chain, const BlockId& parent) {
  const IndexEntry* e = chain.index_entry(parent);
  if (!e) return fail(BlockError::corrupt(std::string(kMissingAncestor)));
  // The seed is for a block that would follow `parent`, hence the height plus one. It is looked up
  // on the parent's own branch, which need not be the active one.
  auto seed = BranchView{chain, parent, e->height}.ancestor_at(randomx_seed_height(e->height + 1));
  if (!seed) return fail(BlockError::corrupt(std::string(kMissingAncestor)));
  return *seed;
}

std::optional<Hash32> BranchView::work_hash_at(uint64_t a) const {
  auto id = ancestor_at(a);
  if (!id) return std::nullopt;
  const IndexEntry* e = chain.index_entry(*id);
  if (!e) return std::nullopt;
  return e->work_hash;
}

namespace {
// Shows the active chain to the activation rules. A height past the tip or an unknown id gives an
// empty optional, not an error. It holds a reference, so it must not outlive the chain.
class ActiveChainView final : public consensus::ActivationChain {
 public:
  explicit ActiveChainView(const Chain& c) : c_(c) {}
  Result<std::optional<BlockId>, consensus::ActivationChainError> active_hash_at(
      uint64_t height) const override {
    if (height >= c_.active().size()) return std::optional<BlockId>();
    return std::optional<BlockId>(c_.active()[height]);
  }
  Result<std::optional<uint32_t>, consensus::ActivationChainError> header_version(
      const BlockId& id) const override {
    const IndexEntry* e = c_.index_entry(id);
    if (!e) return std::optional<uint32_t>();
    return std::optional<uint32_t>(e->header.version);
  }

 private:
  const Chain& c_;
};
}  // namespace

uint32_t Chain::template_version(uint64_t height) const {
  return consensus::activation::block_version(height, *params_, ActiveChainView(*this));
}

// Returns the signal numbers 0 to 20, carried in version bits 8 to 28, that reached the threshold
// in the last full window but belong to no rule that is started or locked in.
std::vector<uint8_t> Chain::upgrade_signals() const {
  const Params& p = *params_;
  const uint64_t w = p.activation_window;
  const uint64_t len = active_.size();
  if (w == 0 || len < w) return {};
  // The start of the last complete window. With a window of 10 and 35 blocks, heights 0 to 34,
  // this is 10 * (3 - 1) = 20, so heights 20 to 29 are counted and the unfinished 30 to 34 are
  // left out. The check above keeps the subtraction from wrapping.
  const uint64_t s = w * (len / w - 1);
  std::array<uint64_t, 21> counts{};
  for (uint64_t h = s; h < s + w; ++h) {
    const IndexEntry* e = index_entry(active_[h]);
    if (!e) continue;
    for (unsigned j = 0; j <= 20; ++j)
      if (e->header.version & (uint32_t(1) << (j + 8))) ++counts[j];
  }
  ActiveChainView view(*this);
  std::vector<uint8_t> out;
  for (uint8_t j = 0; j <= 20; ++j) {
    if (counts[j] < p.activation_threshold) continue;
    bool known = false;
    for (const auto& rule : p.activation_rules) {
      if (rule.bit != j) continue;
      // The state is taken at the start of the counted window, so rule and count refer to the same
      // blocks.
      auto st = consensus::activation::rule_state(rule, s, p, view);
      if (st == consensus::ActivationState::Started || st == consensus::ActivationState::LockedIn)
        known = true;
    }
    if (!known) out.push_back(j);
  }
  return out;
}

// ---- serving peers ----

bool Chain::is_on_active_chain(const BlockId& id) const {
  // The index can also hold blocks of side branches, so a height within range isn't enough: the
  // active id at that height must be this one.
  const IndexEntry* e = index_entry(id);
  return e && e->height < active_.size() && active_[e->height] == id;
}

std::vector<BlockId> Chain::ids_after_locator(const std::vector<BlockId>& locator, std::size_t max) const {
  // Without any match the answer starts at height 1, just after genesis. The first match in the
  // list wins, so the locator must run from newest to oldest, as locator() builds it. A match at
  // height 11 with `max` 3 gives 12, 13 and 14.
  uint64_t start = 1;
  for (const auto& id : locator) {
    if (is_on_active_chain(id)) {
      start = index_.at(id).height + 1;
      break;
    }
  }
  std::vector<BlockId> out;
  for (uint64_t h = start; h < active_.size() && out.size() < max; ++h) out.push_back(active_[h]);
  return out;
}

ChainResult<std::vector<std::pair<std::optional<consensus::PowProof>, consensus::BlockHeader>>>
Chain::headers_after_locator(const std::vector<BlockId>& locator, std::size_t max_count,
                             std::size_t max_bytes) {
  std::vector<std::pair<std::optional<consensus::PowProof>, consensus::BlockHeader>> out;
  std::size_t size = 0;
  for (const BlockId& id : ids_after_locator(locator, max_count)) {
    const IndexEntry* e = index_entry(id);
    if (!e) break;
    auto proof = TW_TRY(stored_proof(id));
    Bytes encoded;
    consensus::block::encode_header_and_proof(encoded, e->header,
                                              proof.value_or(consensus::PowProof::native()));
    size += encoded.size();
    // The first header is returned even if it alone exceeds the limit, so that a peer can always
    // move on. With a limit of 100 and sizes 60, 30 and 20 the running sums are 60, 90 and 110,
    // and two headers are returned.
    if (!out.empty() && size > max_bytes) break;
    out.emplace_back(std::move(proof), e->header);
  }
  return out;
}

ChainResult<std::optional<consensus::PowProof>> Chain::stored_proof(const BlockId& id) {
  const IndexEntry* e = index_entry(id);
  if (!e) return fail(BlockError::plain(BlockError::Kind::UnknownParent));
  // An empty result means the entry records no proof. If the entry says there is one, a missing
  // record is damage and not an absent proof.
  if (!e->has_proof) return std::optional<consensus::PowProof>();
  auto v = TW_TRY(stored(store_->get(cf::kProofs, id)));
  if (!v) return fail(BlockError::corrupt("a merged block has no stored proof"));
  return std::optional<consensus::PowProof>(
      TW_TRY(decoded(codec::decode_all(*v, consensus::PowProof::decode))));
}

ChainResult<std::optional<VotePage>> Chain::served_votes(const BlockId& id) {
  // Votes are served for active blocks alone; a side branch block gives an empty result even if a
  // record for it is stored.
  if (!is_on_active_chain(id)) return std::optional<VotePage>();
  auto v = TW_TRY(stored(store_->get(cf::kServe, serve::key(serve::kVotes, id))));
  if (!v) return std::optional<VotePage>();
  return std::optional<VotePage>(TW_TRY(decoded(VotePage::decode(*v))));
}

ChainResult<std::optional<TxPage>> Chain::served_tx_page(const BlockId& id, uint32_t page) {
  if (!is_on_active_chain(id)) return std::optional<TxPage>();
  auto v = TW_TRY(stored(store_->get(cf::kServe, serve::page_key(serve::kTxPage, id, page))));
  if (!v) return std::optional<TxPage>();
  return std::optional<TxPage>(TW_TRY(decoded(TxPage::decode(*v))));
}

// ---- the registry ----

ChainResult<consensus::DelegationState> Chain::delegation_registry() {
  deleg::RegistryOverlay overlay;
  deleg::RegistryView view(*store_, overlay);
  consensus::DelegationState state = deleg::registry_state(view);
  // registry_state returns a plain state with no room for an error, so a failure met while reading
  // comes out only when the view is closed. The state must not be used before this check.
  auto closed = std::move(view).into_diff();
  if (!closed) return fail(BlockError::storage(std::move(closed).error()));
  return state;
}

}  // namespace tallwick::node::chain
