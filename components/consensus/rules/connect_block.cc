#include "components/consensus/rules/connect_block.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <set>

#include "base/sync.h"

#include "components/consensus/model/attestation.h"
#include "components/consensus/model/bls.h"
#include "components/consensus/model/ecdsa.h"
#include "components/consensus/model/signature_memo.h"
#include "components/consensus/model/subsidy.h"
#include "components/consensus/pow/merged.h"
#include "components/consensus/stake/attestation_rules.h"
#include "components/consensus/stake/delegation_rules.h"
#include "components/consensus/stake/ffg_block.h"
#include "components/consensus/stake/stake_root.h"

namespace tallwick::consensus {

using Kind = BlockRuleError::Kind;

namespace {

Unexpected<BlockRuleError> rule(Kind k) { return fail(BlockRuleError::of(k)); }

// The coins as the block's transactions see them: the parent position's,
// less what the block spent, plus the outputs of the transactions connected
// so far. A txid names one transaction only, so a block's new coin never
// hides one of the parent's.
class BlockCoins final : public CoinSource {
 public:
  BlockCoins(const CoinSource& base, const Block& block, uint64_t height)
      : base_(base), block_(block), height_(height) {
    const auto& txs = block.transactions;
    txids_.reserve(txs.size());
    first_output_.reserve(txs.size() + 1);
    std::size_t outputs = 0;
    std::vector<uint64_t> inputs;
    for (std::size_t i = 0; i < txs.size(); ++i) {
      first_output_.push_back(outputs);
      outputs += txs[i].outputs.size();
      for (const TxInput& in : txs[i].inputs) inputs.push_back(short_key(in.prev));
    }
    first_output_.push_back(outputs);
    // Only an outpoint named twice can meet a coin the block already spent.
    // Equal outpoints have equal short keys; a chance match of two others
    // only costs the record of spent coins.
    std::sort(inputs.begin(), inputs.end());
    repeats_ = std::adjacent_find(inputs.begin(), inputs.end()) != inputs.end();
    input_count_ = inputs.size();
    gone_.assign(outputs, false);
  }

  // Taken in block order as the transactions come up; reserved in full, so
  // that an id handed out stays where it is.
  const Txid& txid(std::size_t tx) const {
    while (txids_.size() <= tx) txids_.push_back(tx::txid(block_.transactions[txids_.size()]));
    return txids_[tx];
  }
  std::size_t input_count() const { return input_count_; }
  // Every txid of the block at once, in block order, before any is handed out.
  void set_txids(std::vector<Txid> ids) {
    if (ids.size() == block_.transactions.size()) txids_ = std::move(ids);
  }

  const Coin* find_coin(const OutPoint& outpoint) const override {
    if (const Coin* c = base_.find_coin(outpoint)) {
      if (spent_before(outpoint)) return nullptr;
      looked_up_.emplace_back(outpoint, c);
      return c;
    }
    const auto k = block_output(outpoint);
    if (!k) return nullptr;
    return &found_.try_emplace(outpoint, coin_at(outpoint)).first->second;
  }

  // Takes the coin out, noting a coin of the parent position in `spent`;
  // gives whether it was a stake.
  bool spend(const OutPoint& outpoint, std::vector<std::pair<OutPoint, Coin>>& spent) {
    if (const Coin* c = parent_coin(outpoint)) {
      if (repeats_ && !spent_.insert(outpoint).second) return false;
      spent.emplace_back(outpoint, *c);
      return c->output.kind.is<OutputKind::Stake>();
    }
    const auto k = block_output(outpoint);
    if (!k) return false;
    gone_[*k] = true;
    spent_within_.push_back(outpoint);
    return coin_at(outpoint).output.kind.is<OutputKind::Stake>();
  }

  // Makes the outputs of transaction `tx` spendable by the ones after it.
  void connected(std::size_t tx) {
    looked_up_.clear();
    connected_ = tx + 1;
  }

  // The block's outputs it spent itself, in spending order.
  std::vector<OutPoint> take_spent_within() { return std::move(spent_within_); }
  std::vector<Txid> take_txids() {
    txid(block_.transactions.size() - 1);
    return std::move(txids_);
  }

 private:
  bool spent_before(const OutPoint& outpoint) const { return repeats_ && spent_.contains(outpoint); }

  static uint64_t short_key(const OutPoint& o) {
    uint64_t k;
    std::memcpy(&k, o.txid.data(), sizeof k);
    return k ^ (o.index * 0x9e3779b97f4a7c15);
  }

  // The parent position's coin, as the transaction's own check just found it.
  const Coin* parent_coin(const OutPoint& outpoint) const {
    for (const auto& [op, c] : looked_up_)
      if (op == outpoint) return c;
    return base_.find_coin(outpoint);
  }

  // The position among the block's outputs of one that a connected
  // transaction after the coinbase made and the block has not spent.
  std::optional<std::size_t> block_output(const OutPoint& outpoint) const {
    const auto& index = txid_index();
    auto it = std::lower_bound(index.begin(), index.end(), std::pair<Txid, std::size_t>{outpoint.txid, 0});
    if (it == index.end() || it->first != outpoint.txid) return std::nullopt;
    const std::size_t t = it->second;
    if (t == 0 || outpoint.index >= first_output_[t + 1] - first_output_[t]) return std::nullopt;
    const std::size_t k = first_output_[t] + outpoint.index;
    if (t >= connected_ || gone_[k]) return std::nullopt;
    if (block_.transactions[t].outputs[outpoint.index].amount == 0) return std::nullopt;  // never a coin
    return k;
  }

  Coin coin_at(const OutPoint& outpoint) const {
    const auto& index = txid_index();
    const auto it =
        std::lower_bound(index.begin(), index.end(), std::pair<Txid, std::size_t>{outpoint.txid, 0});
    return NewCoin{outpoint, static_cast<uint32_t>(it->second)}.coin(block_, height_);
  }

  // Built when first needed: most blocks spend only coins of the parent position.
  const std::vector<std::pair<Txid, std::size_t>>& txid_index() const {
    if (by_txid_.empty()) {
      const std::size_t n = block_.transactions.size();
      by_txid_.reserve(n);
      for (std::size_t i = 0; i < n; ++i) by_txid_.emplace_back(txid(i), i);
      std::sort(by_txid_.begin(), by_txid_.end());
    }
    return by_txid_;
  }

  const CoinSource& base_;
  const Block& block_;
  const uint64_t height_;
  mutable std::vector<Txid> txids_;
  mutable std::vector<std::pair<Txid, std::size_t>> by_txid_;  // sorted
  std::vector<std::size_t> first_output_;                      // per transaction, then the total
  std::vector<bool> gone_;                                     // spent again within the block, by position
  std::size_t input_count_ = 0;
  bool repeats_ = false;
  std::size_t connected_ = 1;  // the transactions before it are connected
  std::vector<OutPoint> spent_within_;
  std::set<OutPoint> spent_;                // kept only when an outpoint is named twice
  mutable std::map<OutPoint, Coin> found_;  // the block's coins looked up so far
  // The parent position's coins the current transaction's check found.
  mutable std::vector<std::pair<OutPoint, const Coin*>> looked_up_;
};

// The signature checks of the block's transactions. With more than one
// thread they are taken over in the order the serial loop meets them and
// verified on the pool in runs, while the loop goes on; the lowest failing
// one in that order is the block's failure, ahead of any failure the loop
// met later. With one thread each is verified at once.
class BlockSignatures final : public SignatureVerifier {
 public:
  BlockSignatures(CheckPool& pool, const CheckedSignatures* checked,
                  const std::vector<ParsedWitnessKeys>& keys)
      : checked_(checked), keys_(keys), deferred_(pool.threads() > 1), batch_(pool) {}

  // The transaction whose checks come next.
  void begin(std::size_t tx, const Txid& txid) {
    tx_ = tx;
    txid_ = &txid;
  }

  Result<void, TxRuleError> check(const SignatureCheck& c) override {
    if (checked_ && checked_->contains(signature_digest(c.hash, c.key, c.signature))) return {};
    const secp256k1_pubkey* parsed = c.witness_key ? key_of(c.input, c.key_index) : nullptr;
    if (!deferred_) return parsed ? verify(*parsed, c) : SignatureVerifier::check(c);
    Pending p{next_++, tx_, txid_, c.key, c.signature, c.hash, c.input, {}, parsed != nullptr};
    if (parsed) p.parsed = *parsed;
    run_.push_back(p);
    if (run_.size() >= kRun) submit();
    return {};
  }

  bool check_deposit(const BlsKey48& key, const Hash32& hash, const BlsSig96& signature) override {
    if (checked_ && checked_->contains(signature_digest(hash, key, signature))) return true;
    if (!deferred_) return SignatureVerifier::check_deposit(key, hash, signature);
    const uint64_t seq = next_++;
    const std::size_t tx = tx_;
    const Txid* txid = txid_;
    batch_.add([this, seq, tx, txid, key, hash, signature] {
      if (!ffg::verify_bls(key, hash, signature))
        record(seq, BlockRuleError::tx(tx, *txid, TxRuleError::of(TxRuleError::Kind::BadDepositSignature)));
    });
    return true;
  }

  // Waits for every check taken over; gives the first failure in the serial
  // order, which is `loop`'s own failure unless a check before it failed.
  Result<void, BlockRuleError> settle(Result<void, BlockRuleError> loop) {
    if (!deferred_) return loop;
    submit();
    batch_.wait();
    MutexLock lock(mutex_);
    if (first_failure_) return fail(first_failure_->second);
    return loop;
  }

 private:
  static constexpr std::size_t kRun = 16;

  struct Pending {
    uint64_t seq;
    std::size_t tx;
    const Txid* txid;
    Key33 key;
    Sig64 signature;
    Hash32 hash;
    uint32_t input;
    secp256k1_pubkey parsed;
    bool has_parsed;
  };

  const secp256k1_pubkey* key_of(uint32_t input, std::size_t key_index) const {
    return tx_ < keys_.size() ? keys_[tx_].at(input, key_index) : nullptr;
  }

  static Result<void, TxRuleError> verify(const secp256k1_pubkey& key, const SignatureCheck& c) {
    if (!ecdsa::verify(key, c.signature, c.hash))
      return fail(TxRuleError::at(TxRuleError::Kind::BadSignature, c.input));
    return {};
  }

  void submit() {
    if (run_.empty()) return;
    batch_.add([this, run = std::move(run_)] {
      for (const Pending& p : run) {
        const SignatureCheck c{p.key, p.signature, p.hash, p.input, 0, false};
        auto r = p.has_parsed ? verify(p.parsed, c) : SignatureVerifier::check(c);
        if (!r) {
          record(p.seq, BlockRuleError::tx(p.tx, *p.txid, r.error()));
          return;  // the later ones of the run cannot come first
        }
      }
    });
    run_.clear();
    run_.reserve(kRun);
  }

  void record(uint64_t seq, BlockRuleError e) {
    MutexLock lock(mutex_);
    if (!first_failure_ || seq < first_failure_->first) first_failure_.emplace(seq, std::move(e));
  }

  const CheckedSignatures* checked_;
  const std::vector<ParsedWitnessKeys>& keys_;
  const bool deferred_;
  std::size_t tx_ = 0;
  const Txid* txid_ = nullptr;
  uint64_t next_ = 0;  // the serial position of the next check
  std::vector<Pending> run_;
  Mutex mutex_{"block signature failures"};
  std::optional<std::pair<uint64_t, BlockRuleError>> first_failure_ GUARDED_BY(mutex_);
  CheckPool::Batch batch_;  // last: its jobs use the members above until it has waited
};

// The registry as the records of the block change it: reads go through the
// block's changes to the parent position's registry.
class BlockRegistry final : public DelegationRegistry {
 public:
  BlockRegistry(const RegistrySource& base, RegistryChanges& changes) : base_(base), changes_(changes) {}

  RegistryMeta registry_counter() override { return base_.registry_counter(); }
  std::optional<ServiceNodeEntry> service_node(const Key33& key) override {
    if (auto it = changes_.nodes.find(key); it != changes_.nodes.end()) return it->second;
    return base_.service_node(key);
  }
  std::optional<uint32_t> tombstone(const Key33& key) override { return base_.tombstone(key); }
  std::optional<PendingDelegation> pending_entry(const OutPoint& stake) override {
    if (auto it = changes_.pending.find(stake); it != changes_.pending.end()) return it->second;
    return base_.pending_entry(stake);
  }
  void set_service_node(const Key33& key, std::optional<ServiceNodeEntry> entry) override {
    changes_.nodes[key] = std::move(entry);
  }
  void set_pending(const OutPoint& stake, std::optional<PendingDelegation> value) override {
    changes_.pending[stake] = std::move(value);
  }

 private:
  const RegistrySource& base_;
  RegistryChanges& changes_;
};

// The parent position's stakes, as the delegation rules look them up.
class ParentStakes final : public StakeLookup {
 public:
  explicit ParentStakes(const StakeSet& set) : set_(set) {}
  std::optional<StakeInfo> find_stake(const OutPoint& stake) const override {
    const StakeEntry* e = vote::find_stake(set_, stake);
    if (!e) return std::nullopt;
    return StakeInfo{e->amount, e->voting_key};
  }

 private:
  const StakeSet& set_;
};

Result<BlockReward, BlockRuleError> reward_of(const ParentBlock& parent, const StakeSet& voters,
                                              std::span<const Vote> votes, uint64_t fees, const FfgState& ffg,
                                              const Params& params) {
  return validate::reward_at(parent.context.history.next_height, parent.seed, parent.created, voters, votes,
                             fees, ffg, params);
}

// One block's acceptance, step by step; `fx` collects the effects.
class Connection {
 public:
  Connection(const Block& block, const ParentBlock& parent, const ChainReads& reads, const Params& params,
             CheckPool& pool)
      : pool_(pool),
        block_(block),
        parent_(parent),
        reads_(reads),
        params_(params),
        height_(parent.context.history.next_height),
        parent_stakes_(reads.stakes.stakes()) {}

  Result<void, BlockRuleError> check_at_storing(const ConnectOptions& options) {
    known_.emplace(
        validate::KnownSpends{options.checked_txs ? *options.checked_txs : SignatureMemo::transactions(),
                              validate::spends_context(params_),
                              {},
                              {}});
    const BlockHeader& h = block_.header;
    if (options.pow)
      fx.pow_hash = TW_TRY(validate::check_header(h, block_.proof, parent_.id, parent_.context,
                                                  options.local_time, *options.pow, params_));
    else
      TW_TRY(validate::check_header_context(h, parent_.id, parent_.context, options.local_time, params_));
    TW_TRY(ffg::check_block_evidence(block_, params_));
    TW_TRY(validate::check_block_body(block_, parent_.filter_header, pool_, &keys_, &*known_));
    fx.work = TW_TRY(
        validate::check_block_timing(block_, parent_.header, height_, parent_.context.history, params_));
    fx.seed = merged::block_seed(h, fx.pow_hash.value_or(Hash32{}));
    return {};
  }

  // Every transaction after the coinbase in block order, with its records;
  // the signature checks run beside the loop, which waits for them at its end.
  Result<void, BlockRuleError> connect_transactions(const CheckedSignatures* checked) {
    BlockSignatures signatures(pool_, checked, keys_);
    return signatures.settle(connect_in_order(signatures));
  }

  Result<void, BlockRuleError> connect_in_order(BlockSignatures& signatures) {
    std::optional<RecordCheckContext> ctx;  // read when a record first needs it
    BlockRegistry registry(reads_.registry, fx.registry);
    fx.weights = reads_.registry.weights();
    BlockCoins& coins = coins_.emplace(reads_.coins, block_, height_);
    coins.set_txids(std::move(known_->txids));
    fx.spent.reserve(coins.input_count());
    for (std::size_t i = 1; i < block_.transactions.size(); ++i) {
      const Transaction& t = block_.transactions[i];
      const Txid& id = coins.txid(i);
      signatures.begin(i, id);
      const uint64_t fee = TW_TRY(
          validate::check_tx_in_block(t, id, i, coins, height_, params_, signatures, known_->found[i]));
      release_unstaked(t, registry);
      add_new_stakes(t);
      TW_TRY(check_records(t, id, i, registry, ctx));
      if (__builtin_add_overflow(fx.fees, fee, &fx.fees)) return rule(Kind::RewardOverflow);
      apply(t, id);
      coins.connected(i);
    }
    fx.spent_within = coins.take_spent_within();
    fx.txids = coins.take_txids();
    return {};
  }

  // The coinbase against the block's reward, then the votes.
  Result<void, BlockRuleError> check_reward_and_votes() {
    const StakeSet voters = reads_.stakes.voters(height_);
    fx.voting_active = voters.snapshot;
    fx.reward = TW_TRY(reward_of(parent_, voters, block_.votes, fx.fees, reads_.finality.state(), params_));
    TW_TRY(validate::check_coinbase(block_.transactions.front(), height_, fx.reward.total, params_,
                                    fx.reward.voters));
    fx.outcome = TW_TRY(vote::check_block_votes(block_.votes, parent_.id, parent_.seed, parent_.header.time,
                                                block_.header.time, voters, voters.snapshot, params_));
    if (fx.outcome == VoteOutcome::CancelsParent && block_.transactions.size() > 1)
      return rule(Kind::CancellingBlockHasTransactions);
    // A stake whose finality key was burned votes no more.
    if (const auto& banned = reads_.finality.state().banned; !banned.empty())
      for (const Vote& v : block_.votes)
        if (const StakeEntry* e = vote::find_stake(voters, v.voter); e && banned.contains(e->finality_key))
          return fail(BlockRuleError::with_reason(Kind::BadFinalityData, "a vote by a burned stake"));
    return {};
  }

  // Cancellation of the parent, the epoch step, attestations, stake changes, evidence.
  Result<void, BlockRuleError> apply_finality() {
    const FinalitySource& view = reads_.finality;
    FfgState& ffg = fx.ffg;
    ffg = view.state();
    const ffg_state::CancelledParent parent{view.parent_diff(), view.parent_burns()};
    fx.burns = TW_TRY(ffg_state::enter_block(ffg, params_, height_, block_, view,
                                             fx.outcome == VoteOutcome::CancelsParent ? &parent : nullptr,
                                             true, {}, &fx.ffg_period, &fx.finality_voters));
    fx.cancel_burns = fx.burns.size();
    fx.ffg_root_before_stakes = ffg.root();
    fx.ffg_diff = TW_TRY(ffg_state::finish_block(ffg, params_, height_, block_, fx.burns, true));
    return {};
  }

  // The supply cap; the stake root is the chain store's to check, since
  // which stakes it commits to depends on the period the store keeps.
  Result<void, BlockRuleError> check_supply_cap(bool check_commitments) {
    const bool over = __builtin_add_overflow(parent_.created, fx.reward.creates, &fx.created_total);
    if (over) fx.created_total = std::numeric_limits<uint64_t>::max();
    if (!check_commitments) return {};
    if (over || fx.created_total > kMaxSupply) return rule(Kind::SupplyCapExceeded);
    return {};
  }

  BlockEffects fx;

 private:
  Result<void, BlockRuleError> check_records(const Transaction& t, const Txid& id, std::size_t i,
                                             BlockRegistry& registry,
                                             std::optional<RecordCheckContext>& ctx) {
    auto records = delegation::decode_record(t);
    if (!records) return fail(BlockRuleError::tx(i, id, TxRuleError::record_error(records.error())));
    if (records->empty()) return {};
    if (!ctx) ctx.emplace(record_context(params_, height_, reads_.stakes.governing(height_)));
    const ParentStakes lookup(reads_.stakes.stakes());
    auto r = delegation::check_tx_records(registry, *records, t.inputs[0].prev, lookup, fx.weights, *ctx);
    if (!r) return fail(BlockRuleError::tx(i, id, TxRuleError::record_error(r.error())));
    return {};
  }

  // An unstake takes its stakes' weight off their nodes and ends their
  // pending delegations, before the transaction's own records are checked.
  void release_unstaked(const Transaction& t, BlockRegistry& registry) {
    const bool unstakes = std::any_of(t.outputs.begin(), t.outputs.end(),
                                      [](const TxOutput& o) { return o.kind.is<OutputKind::Unbonding>(); });
    if (!unstakes) return;
    for (const TxInput& in : t.inputs) {
      const auto pending = registry.pending_entry(in.prev);
      if (const StakeEntry* e = current_stake(in.prev))
        fx.weights.apply_pending({e->amount, e->voting_key}, pending.value_or(PendingDelegation{}),
                                 DelegationWeights::Direction::Remove);
      if (pending) registry.set_pending(in.prev, std::nullopt);
    }
  }

  // A new stake weighs for its own voting key until it is delegated.
  void add_new_stakes(const Transaction& t) {
    for (const TxOutput& o : t.outputs)
      if (const auto* s = o.kind.get<OutputKind::Stake>())
        fx.weights.add_new_stake(StakeInfo{o.amount, s->voting_key});
  }

  // A stake of this block or of the parent's position; the input checks
  // have already refused one spent before.
  const StakeEntry* current_stake(const OutPoint& op) const {
    for (const StakeEntry& e : fx.stakes_added)
      if (e.outpoint == op) return &e;
    return vote::find_stake(parent_stakes_, op);
  }

  // Spends the inputs and adds the outputs, with the stakes among them.
  void apply(const Transaction& t, const Txid& id) {
    for (const TxInput& in : t.inputs)
      if (coins_->spend(in.prev, fx.spent)) remove_stake(in.prev);
    for (uint32_t k = 0; k < t.outputs.size(); ++k)
      if (const auto* s = t.outputs[k].kind.get<OutputKind::Stake>())
        fx.stakes_added.push_back(stake::entry_of({id, k}, t.outputs[k], *s, height_));
  }

  void remove_stake(const OutPoint& op) {
    auto same = [&](const StakeEntry& e) { return e.outpoint == op; };
    if (auto it = std::find_if(fx.stakes_added.begin(), fx.stakes_added.end(), same);
        it != fx.stakes_added.end()) {
      fx.stakes_added.erase(it);
      return;
    }
    if (const StakeEntry* e = vote::find_stake(parent_stakes_, op)) fx.stakes_removed.push_back(*e);
  }

  CheckPool& pool_;
  std::vector<ParsedWitnessKeys> keys_;         // parsed by the sanity pass, for the signature checks
  std::optional<validate::KnownSpends> known_;  // transactions that passed before, found by the sanity pass
  const Block& block_;
  const ParentBlock& parent_;
  const ChainReads& reads_;
  const Params& params_;
  const uint64_t height_;
  std::optional<BlockCoins> coins_;  // made once the header and body have passed
  const StakeSet& parent_stakes_;
};

}  // namespace

std::vector<NewCoin> BlockEffects::new_coins(const Block& block) const {
  const std::set<OutPoint> gone(spent_within.begin(), spent_within.end());
  std::vector<NewCoin> out;
  for (std::size_t t = 0; t < block.transactions.size(); ++t)
    for (uint32_t i = 0; i < block.transactions[t].outputs.size(); ++i)
      if (const OutPoint op{txids[t], i}; block.transactions[t].outputs[i].amount != 0 && !gone.contains(op))
        out.push_back(NewCoin{op, static_cast<uint32_t>(t)});
  return out;
}

namespace validate {

Result<BlockReward, BlockRuleError> reward_at(uint64_t height, const Hash32& parent_seed, uint64_t created,
                                              const StakeSet& voters, std::span<const Vote> votes,
                                              uint64_t fees, const FfgState& ffg, const Params& params) {
  const subsidy::FinderShare share = subsidy::finder_share(height, params);
  BlockReward r;
  if (voters.snapshot) {
    const uint64_t issued = subsidy::issued_through(height - 1, params);
    const uint64_t reserve = issued > created ? issued - created : 0;
    r.voters =
        reward::voter_rewards(voters, parent_seed, votes, share.stakers, reserve, params,
                              [&](const OutPoint& o) { return ffg.missed_attestation(params, height, o); });
  }
  r.finder = reward::scaled_finder_share(r.voters, share.finder);
  if (__builtin_add_overflow(fees, r.finder, &r.total)) return rule(Kind::RewardOverflow);
  uint64_t paid;
  if (__builtin_mul_overflow(r.voters.per_slot, static_cast<uint64_t>(r.voters.voters.size()), &paid) ||
      __builtin_add_overflow(r.finder, paid, &r.creates))
    r.creates = std::numeric_limits<uint64_t>::max();
  return r;
}

Result<BlockReward, BlockRuleError> block_reward(const ParentBlock& parent, std::span<const Vote> votes,
                                                 uint64_t fees, const ChainReads& reads,
                                                 const Params& params) {
  const StakeSet voters = reads.stakes.voters(parent.context.history.next_height);
  return reward_of(parent, voters, votes, fees, reads.finality.state(), params);
}

Result<BlockEffects, BlockRuleError> connect_block(const Block& block, const ParentBlock& parent,
                                                   const ChainReads& reads, const ConnectOptions& options,
                                                   const Params& params) {
  Connection c(block, parent, reads, params, options.pool ? *options.pool : CheckPool::shared());
  TW_TRY(c.check_at_storing(options));
  TW_TRY(c.connect_transactions(options.checked ? options.checked : &SignatureMemo::shared()));
  TW_TRY(c.check_reward_and_votes());
  TW_TRY(c.apply_finality());
  TW_TRY(c.check_supply_cap(options.pow != nullptr));
  return std::move(c.fx);
}

}  // namespace validate
}  // namespace tallwick::consensus
