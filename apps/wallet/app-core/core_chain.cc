// The core's side of the node: the chain tip and peers as the core sees
// them, the sync round, node status and development mining.
#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "apps/wallet/app-core/app_core.h"
#include "components/common/address.h"
#include "components/consensus/pow/pow.h"
#include "components/wallet-core/ledger/safety_links.h"
#include "components/wallet-core/ledger/sync.h"

namespace tallwick::app_core {

namespace wc = wallet_core;
using wc::store::Wallet;

namespace {

// Keeps the open wallet in step with the node and reports the state of both. A sync round first
// asks whether the node is still behind the wallet, then runs short follower steps until the
// wallet has caught up, and ends by logging peer changes and casting stake votes. The wallet
// state, last error, last sync, step totals, catch-up wait and noted peers have separate guards,
// so the wallet lock is free between steps. Development mining feeds new blocks to the node and
// ends with the same round, which brings them into the wallet.
constexpr char kSyncFailedLine[] = "Sync failed; it is retried every few seconds (see the Node tab)";

}  // namespace

uint64_t AppCore::wall_now() const {
  return options_.wall_clock ? options_.wall_clock() : common::unix_now();
}

// Waits are measured on this clock rather than on wall time, so setting the computer's clock
// neither shortens nor stretches them.
std::chrono::steady_clock::time_point AppCore::mono_now() const {
  return options_.monotonic_now ? options_.monotonic_now() : std::chrono::steady_clock::now();
}

Result<ChainTip, std::string> AppCore::chain_tip() { return access_->tip(); }

// Connected clients are left out: check_ready_to_send reads zero as being offline, and a light
// wallet attached to this node does not link it to the network.
uint64_t AppCore::peer_count() {
  uint64_t n = 0;
  for (const PeerLine& p : access_->peers())
    if (!p.client) ++n;
  return n;
}

std::optional<LastSync> AppCore::last_sync() {
  return last_sync_.with_lock([](auto& s) { return s; });
}

std::optional<std::string> AppCore::last_sync_error() {
  return last_error_.with_lock([](auto& s) { return s; });
}

// Answers true while the sync round should hold off because the node is lower than the wallet's
// last block and does not know that block. Following such a node at once would mean undoing blocks
// it may be about to load. With the wallet at 100 and the node at 90 the wait starts; it ends when
// the node knows the block, reaches height 100, or stops rising for kCatchUpWait.
Result<bool, std::string> AppCore::catch_up_wait() {
  std::optional<wc::store::StoredBlock> last;
  {
    Guarded<WalletState>::Lock state(state_);
    if (!*state) return fail(std::string(kLocked));
    auto b = (*state)->wallet.last_block();
    if (!b) return fail(b.error().text());
    last = *b;
  }
  auto tip = access_->tip();
  if (!tip) return fail(std::move(tip).error());
  const uint64_t node_height = tip->height;
  // An empty wallet has nothing to look up, so the node is not asked.
  const bool knows = !last || access_->knows_block(last->hash);
  Guarded<CatchUp>::Lock wait(catch_up_);
  // A node at the same height or above that lacks the block is on another branch, not behind.
  // Waiting would not help there, so the follower gets to unwind.
  if (!last || knows || node_height >= last->height) {
    // Clearing the start time gives a later wait its full length.
    wait->since.reset();
    return false;
  }
  const auto now = mono_now();
  if (!wait->since) {
    wait->since = now;
    wait->node_height = node_height;
    log_.push("Waiting for the built-in node to catch up with the wallet");
    return true;
  }
  // A rise restarts the timer, so the limit applies to time without progress and not to the whole
  // catch-up. The height must pass the highest one noted; falling back and returning to it does
  // not count.
  if (node_height > wait->node_height) {
    wait->since = now;
    wait->node_height = node_height;
    return true;
  }
  if (now - *wait->since < kCatchUpWait) return true;
  log_.push("The built-in node stopped short of the wallet's last block; following the node");
  return false;
}

// Runs one follower pass with the wallet lock held from start to end. A locked wallet is flagged
// apart from other errors, so that sync_round does not record it as a failed sync.
AppCore::StepOutcome AppCore::wallet_step(bool one_second_budget) {
  StepOutcome out;
  Guarded<WalletState>::Lock state(state_);
  if (!*state) {
    out.error = kLocked;
    out.locked = true;
    return out;
  }
  Wallet& w = (*state)->wallet;
  // The follower gets a plain pointer to this clock, so it is declared first and outlives the
  // follower. Without a safety session the pointer is null.
  std::optional<wc::ledger::SafetyChainClock> clock;
  if (auto* s = w.safety_session()) clock.emplace(w, *s);
  wc::ledger::ChainFollower follower(w, clock ? &*clock : nullptr);
  if (options_.wall_clock) follower.wall_clock = options_.wall_clock;
  std::optional<wc::ledger::ChainFollower::SteadyTime> deadline;
  // The budget runs on the real steady clock; the monotonic_now option does not move it.
  if (one_second_budget) deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  auto r = follower.apply_blocks(access_->source(), deadline);
  if (!r) {
    out.error = r.error().text();
    return out;
  }
  out.progress = *r;
  return out;
}

// Compares the current peers with the ids noted last time. If 1 and 2 were noted and the node now
// has 2 and 3, it logs that 3 connected and 1 disconnected, and keeps 2 and 3. The lines are
// gathered first and pushed once the lock on the noted ids is released.
void AppCore::log_connections() {
  const std::vector<PeerLine> peers = access_->peers();
  std::vector<std::string> lines;
  {
    Guarded<std::set<uint64_t>>::Lock noted(noted_peers_);
    std::set<uint64_t> now;
    for (const PeerLine& p : peers) {
      now.insert(p.id);
      if (noted->insert(p.id).second) {
        const char* way = p.client ? "a light wallet or chat app"
                                   : (p.inbound ? "they connected to us" : "we connected to them");
        lines.push_back(fmt::format("Peer #{} connected ({})", p.id, way));
      }
    }
    for (auto it = noted->begin(); it != noted->end();) {
      if (now.contains(*it)) {
        ++it;
        continue;
      }
      lines.push_back(fmt::format("Peer #{} disconnected", *it));
      // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
      it = noted->erase(it);
    }
  }
  for (std::string& l : lines) log_.push(std::move(l));
}

// Signs under the wallet lock and hands the votes to the node after releasing it. Since signing
// finishes first, an error there means that no vote of this call is cast. Without a full node, or
// without voters, the call succeeds and does nothing.
Result<void, std::string> AppCore::cast_tip_votes() {
  // Only a full node takes votes of its own.
  FullNodeControl* full = access_->full();
  if (!full) return {};
  auto listed = full->tip_voters();
  if (!listed) return fail(std::move(listed).error());
  const TipVoterList& voters = *listed;
  if (voters.voters.empty()) return {};
  std::vector<consensus::Vote> votes;
  {
    Guarded<WalletState>::Lock state(state_);
    if (!*state) return fail(std::string(kLocked));
    Wallet& w = (*state)->wallet;
    // A delegated stake's votes are its service node's to sign.
    for (const consensus::StakeEntry& e : voters.voters) {
      auto key = w.find_vote_key(e.vote_key);
      if (!key) return fail(key.error().text());
      if (!*key) continue;
      auto vote = w.sign_stake_vote(e.outpoint, e.vote_key, voters.tip, 1);
      if (!vote) return fail(vote.error().text());
      if (*vote) votes.push_back(std::move(**vote));
    }
  }
  for (const consensus::Vote& v : votes)
    if (full->cast_vote(v)) votes_cast_.fetch_add(1);
  return {};
}

// Repeats wallet_step until the follower reports that it has caught up. The one-second budget
// limits a single step, not the whole round. Callers must not hold the wallet lock, as the steps
// take it themselves.
Result<void, std::string> AppCore::sync_round(bool one_second_budget) {
  auto waiting = catch_up_wait();
  if (!waiting) return fail(std::move(waiting).error());
  if (*waiting) {
    // Waiting for the node counts as success, so a caller that needs a synced wallet must compare
    // the heights itself, as check_ready_to_send does.
    log_connections();
    return {};
  }
  for (;;) {
    StepOutcome step = wallet_step(one_second_budget);
    if (step.error) {
      // Counts from a broken-off round are dropped, or they would be added to the next round's log
      // line.
      step_totals_.with_lock([](StepTotals& t) { t = {}; });
      if (!step.locked) {
        // The log gets one line per run of the same error text. A good step clears the text, so
        // the same error is logged again if it comes back later.
        const bool is_new = last_error_.with_lock([&](std::optional<std::string>& last) {
          if (last && *last == *step.error) return false;
          last = *step.error;
          return true;
        });
        if (is_new) log_.push(kSyncFailedLine);
      }
      return fail(std::move(*step.error));
    }
    last_error_.with_lock([](std::optional<std::string>& last) { last.reset(); });
    const wc::ledger::SyncProgress& p = step.progress;
    if (!p.caught_up) {
      step_totals_.with_lock([&](StepTotals& t) {
        t.checked += p.inspected;
        t.downloaded += p.downloaded;
        t.undone += p.unwound;
      });
      // The wallet lock is free during this pause, which lets other calls reach the wallet in a
      // long sync.
      std::this_thread::sleep_for(options_.step_pause);
      continue;
    }
    // Earlier steps left their counts in the shared totals, and the last step's are added here:
    // steps of 500, 500 and 20 filters are logged as 1020.
    StepTotals t = step_totals_.with_lock([](StepTotals& held) {
      StepTotals out = held;
      held = {};
      return out;
    });
    t.checked += p.inspected;
    t.downloaded += p.downloaded;
    t.undone += p.unwound;
    if (t.undone != 0)
      log_.push(
          fmt::format("Chain reorganisation: undid {} {}", t.undone, t.undone == 1 ? "block" : "blocks"));
    // A round that found nothing to do leaves the previous LastSync record standing.
    if (t.checked != 0 || t.undone != 0) {
      log_.push(fmt::format("Synced to block {}: checked {} block filters", p.height, t.checked));
      LastSync rec{wall_now(), p.height, t.checked, t.downloaded, t.undone};
      last_sync_.with_lock([&](std::optional<LastSync>& s) { s = rec; });
    }
    break;
  }
  log_connections();
  // No miner runs in this program yet, so there are no pause notes.
  auto votes = cast_tip_votes();
  if (!votes) return votes;
  {
    // The heights read from here on are not kept; the reads turn a wallet locked during the round,
    // or an unreadable tip, into an error.
    Guarded<WalletState>::Lock state(state_);
    if (!*state) return fail(std::string(kLocked));
    auto t = (*state)->wallet.tip();
    if (!t) return fail(t.error().text());
  }
  auto tip = chain_tip();
  if (!tip) return fail(std::move(tip).error());
  // The finality-signing step comes with staking control.
  return {};
}

// The wallet height and the chain tip are read one after the other, not under one lock, so they
// can differ briefly while blocks arrive.
Result<NodeInfo, std::string> AppCore::node_info() {
  NodeInfo info;
  {
    Guarded<WalletState>::Lock state(state_);
    if (!*state) return fail(std::string(kLocked));
    auto t = (*state)->wallet.tip();
    if (!t) return fail(t.error().text());
    info.wallet_height = *t;
  }
  auto tip = chain_tip();
  if (!tip) return fail(std::move(tip).error());
  info.chain_height = tip->height;
  info.best_block_hash = hex::encode(tip->id);
  info.best_block_time = tip->time;
  info.last_sync = last_sync();
  info.last_sync_error = last_sync_error();
  info.mode = std::string(mode_name(mode_));
  info.network = std::string(common::network::name(network_));
  // The chat store is not opened by this core yet, so no relays are in use.
  info.waiting_transactions = access_->waiting_transactions();
  info.own_key = access_->own_key();
  auto peers = access_->peers();
  std::stable_sort(peers.begin(), peers.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  info.peers = std::move(peers);
  return info;
}

// Mines up to kMaxDevBlocks blocks to the wallet's receive address and returns the node's new
// height, not the number mined. An error part-way leaves the blocks already accepted in place.
Result<uint64_t, std::string> AppCore::dev_mine(uint32_t count) {
  if (network_ != common::Network::Regtest)
    return fail(std::string("Test blocks can only be created on the regtest network."));
  // The address is copied out so that the lock is released before cast_tip_votes and sync_round,
  // which take it themselves.
  std::string address;
  {
    Guarded<WalletState>::Lock state(state_);
    if (!*state) return fail(std::string(kLocked));
    auto a = (*state)->wallet.receive_address_string();
    if (!a) return fail(a.error().text());
    address = std::move(*a);
  }
  FullNodeControl* full = access_->full();
  if (!full)
    return fail(std::string("This needs full-node mode. You can switch in Settings, under Connection."));
  auto lock = common::address::decode(address, params_.address_prefix);
  if (!lock) return fail(lock.error().text());
  const uint32_t n = std::min(count, kMaxDevBlocks);
  for (uint32_t i = 0; i < n; ++i) {
    // An accepted block moves the tip, so votes are cast anew before the next template is built.
    auto votes = cast_tip_votes();
    if (!votes) return fail(std::move(votes).error());
    auto block = full->block_template(*lock);
    if (!block) return fail(std::move(block).error());
    auto ground = consensus::pow::grind_nonce(block->header, params_);
    if (!ground) return fail(ground.error().text());
    auto accepted = full->accept_block(*block);
    if (!accepted) return fail(std::move(accepted).error());
  }
  auto round = sync_round(false);
  if (!round) return fail(std::move(round).error());
  auto tip = access_->tip();
  if (!tip) return fail(std::move(tip).error());
  return tip->height;
}

}  // namespace tallwick::app_core
