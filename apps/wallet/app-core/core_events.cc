// The event check of the sync loop: new history, ready scheduled payments
// and changes of the spending safety become notices, each once while the
// wallet stays unlocked.
#include <fmt/format.h>

#include "apps/wallet/app-core/app_core.h"
#include "components/wallet-core/safety/wallet_safety.h"

namespace tallwick::app_core {

namespace wc = wallet_core;
using wc::store::Wallet;

namespace {

// Compares the wallet's history and safety state with what was announced before, and passes the
// differences on as notices. The first check of an open wallet sums up what arrived since the
// stored seen-until time; later checks announce transactions one by one. EventState remembers the
// announced transactions, scheduled payments, pending looser change and pause, while the
// seen-until time is stored through the wallet. The counted helper chooses between singular and
// plural for the summary.
std::string counted(uint64_t n, const char* one, const char* many) {
  if (n == 1) return fmt::format("1 {}", one);
  return fmt::format("{} {}", n, many);
}

}  // namespace

Result<std::vector<Notice>, std::string> AppCore::check_events() {
  auto rows = history_rows(200);
  if (!rows) return fail(std::move(rows).error());
  const Preferences prefs = load_preferences();
  std::vector<NoticeRequest> made;
  {
    Guarded<WalletState>::Lock state(state_);
    if (!*state) return fail(std::string(kLocked));
    OpenState& open = **state;
    Wallet& w = open.wallet;
    const uint64_t now = wall_now();
    std::optional<wc::safety::SafetyState> safety;
    if (auto* s = w.safety_session()) {
      // A failed read leaves the safety state empty instead of ending the check, so payment
      // notices still go out.
      auto st = wc::safety::safety_state(w, *s, now);
      if (st) safety = std::move(*st);
    }
    auto seen = w.notices_seen_until();
    if (!seen) return fail(seen.error().text());
    // Changes go to a copy, kept only once the seen-until time is stored:
    // a round whose write fails is repeated whole, so no notice is lost.
    EventState ev = open.events;

    if (!ev.events_started) {
      ev.events_started = true;
      // Without a stored seen-until time there is nothing to measure from, so a wallet's existing
      // history is not announced as news.
      if (!rows->empty() && *seen) {
        const uint64_t t = **seen;
        uint64_t paid = 0, rewards = 0;
        for (const HistoryRow& r : *rows) {
          // The comparison is strict: with a stored time of 1000, a row at 1000 was covered before
          // and a row at 1001 is new.
          if (r.outgoing || r.time <= t) continue;
          if (r.mined || r.staking_reward)
            ++rewards;
          else if (!r.staking)
            ++paid;
        }
        if (prefs.notify_received && paid > 0)
          made.push_back({"Money received", NoticeKind::Received,
                          fmt::format("While the wallet was closed you received {}.",
                                      counted(paid, "payment", "payments"))});
        if (prefs.notify_rewards && rewards > 0)
          made.push_back({"Rewards earned", NoticeKind::Reward,
                          fmt::format("While the wallet was closed you earned {}.",
                                      counted(rewards, "reward", "rewards"))});
      }
      // The rows at hand are marked as announced, or the next check would repeat them singly after
      // the summary.
      ev.announced_txids.clear();
      for (const HistoryRow& r : *rows) ev.announced_txids.insert(r.txid);
    } else {
      for (const HistoryRow& r : *rows) {
        // The id is recorded before the other tests, so outgoing and muted rows are marked too,
        // and turning a preference on later brings up no old payments. A payment announced while
        // waiting gets no second notice when it confirms.
        if (!ev.announced_txids.insert(r.txid).second || r.outgoing) continue;
        const std::string amount = r.amount.value_or("an unknown amount of");
        if (!r.mined && !r.staking_reward && !r.staking) {
          if (!prefs.notify_received) continue;
          const bool waiting = r.confirmations == 0;
          std::string body;
          if (prefs.notify_amounts)
            body = fmt::format("{} {} TLWK.", waiting ? "On its way to you:" : "You received", amount);
          else if (waiting)
            body = "A payment is on its way to you. Open Tallwick to see it.";
          else
            body = "You received a payment. Open Tallwick to see it.";
          made.push_back(
              {waiting ? "Payment on its way" : "Money received", NoticeKind::Received, std::move(body)});
        } else if ((r.mined || r.staking_reward) && prefs.notify_rewards) {
          made.push_back({"Reward earned", NoticeKind::Reward,
                          prefs.notify_amounts
                              ? fmt::format("You earned {} TLWK.", amount)
                              : std::string("You earned a reward. Open Tallwick to see it.")});
        }
      }
    }

    if (safety) {
      for (const auto& s : safety->scheduled) {
        // Both clocks must have reached the time, so moving the computer's clock forward is not
        // enough. With ready_at 5000, a wall time of 5200 and a chain time of 4900, the payment is
        // not ready.
        const bool ready = now >= s.ready_at && safety->chain_time >= s.ready_at;
        if (ready && ev.announced_scheduled.insert(s.id).second)
          made.push_back(
              {"A scheduled payment is ready", NoticeKind::Security,
               "Its 24-hour wait is over. Open Send money to check it once more and send it, or cancel "
               "it."});
      }
    }

    if (safety && safety->pending) {
      const uint64_t e = safety->pending->effective_at;
      // The effective time identifies the change: a replacement with another time is announced
      // again, the same one is not.
      if (ev.looser_change_due != e) {
        ev.looser_change_due = e;
        made.push_back(
            {"Safety settings are being made looser", NoticeKind::Security,
             "This takes effect in 24 hours. If you did not ask for it, or someone told you to, open "
             "Settings and cancel it."});
      }
    } else if (ev.looser_change_due) {
      // The pending change is gone, and its remembered time tells why. With a due time of 9000, a
      // check at 9010 announces that it took effect; a check at 8000 stays silent, as it went away
      // early.
      const uint64_t due = *ev.looser_change_due;
      ev.looser_change_due.reset();
      if (now >= due)
        made.push_back({"Looser safety settings are now in effect", NoticeKind::Security,
                        "The change you asked for a day ago now applies. You can make the settings stricter "
                        "again at any time."});
    }

    const bool paused = safety && safety->paused_until.has_value();
    if (paused && !ev.pause_announced)
      made.push_back(
          {"Sending is paused for a day", NoticeKind::Security,
           "The wallet's safety record was reset, so sending waits 24 hours. Your money is safe."});
    // Storing the current value also clears the mark when the pause ends, so a later pause is
    // announced again.
    ev.pause_announced = paused;

    if (!rows->empty()) {
      uint64_t newest = 0;
      for (const HistoryRow& r : *rows) newest = std::max(newest, r.time);
      // The stored time moves forward and not back, and nothing is written when no row is newer.
      if (!*seen || **seen < newest) {
        auto stored = w.set_notices_seen_until(newest);
        if (!stored) return fail(stored.error().text());
      }
    }
    open.events = std::move(ev);
  }
  return add_notices(std::move(made));
}

}  // namespace tallwick::app_core
