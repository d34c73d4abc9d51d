// Sending TLWK: the ready check, the prepared payment between prepare and
// confirm, the approval and the hand-over to the network.
#include <fmt/format.h>

#include <limits>

#include "apps/wallet/app-core/app_core.h"
#include "apps/wallet/app-core/core_ledger.h"
#include "components/common/address.h"
#include "components/common/amount.h"
#include "components/wallet-core/texts/unicode.h"

namespace tallwick::app_core {

namespace wc = wallet_core;
using wc::store::Wallet;

namespace {

// Carries a payment from typed text to the network in two stages, with the prepared payment kept
// in the open wallet's state between them. Preparing checks the input, syncs, builds the payment
// through the ledger and returns a preview. Confirming describes that payment in an approval
// prompt, checks readiness again and sends it. The wallet lock is not held while the user decides,
// so the transaction id and the kind tie the approval to the payment that was shown. Cancelling,
// or preparing another payment, releases the old one.
constexpr char kOffline[] =
    "You are offline, so sending is paused. Your money is safe; it lives on the blockchain, not in this app.";
constexpr char kStaleTip[] =
    "The wallet has not seen a new block for a while, so your balance may be out of date. Sending is paused "
    "until it catches up. If your computer's clock is wrong, correct it.";
constexpr char kCatchingUp[] = "The wallet is still catching up with the network. Try again in a moment.";
constexpr char kBadAmount[] = "Enter the amount as a number, for example 1.5";
constexpr char kBadCoin[] = "One of the chosen coins was not recognised.";
// prepare_send compares the ledger's error text with this one, so the two must match to the
// letter; otherwise the offer to schedule turns into a plain error.
constexpr char kMustWait[] = "large payments to a new address wait 24 hours; schedule this payment instead";
// Begins with a full stop because it is appended to the text of the network's refusal.
constexpr char kSharesDropped[] =
    ". This payment shares money with an earlier one the network dropped, which may be on its way again. "
    "Nothing more has left your wallet; check History in a few minutes before sending again.";
constexpr uint64_t kMaxTipAge = 1'800;

SendPreview make_preview(const wc::ledger::PreparedPayment& p, std::string address) {
  SendPreview v;
  v.address = std::move(address);
  v.amount = common::amount::format_units(p.amount);
  v.fee = common::amount::format_units(p.fee);
  // Overflow is tested before adding, since an unsigned sum would wrap round to a small total.
  const uint64_t total =
      p.amount > std::numeric_limits<uint64_t>::max() - p.fee ? p.amount : p.amount + p.fee;
  v.total = common::amount::format_units(total);
  uint64_t size = consensus::tx::encoded_size(p.transaction);
  // Keeps the division below from dividing by zero. The rate is rounded down: a fee of 2250 over
  // 400 bytes shows as 5.
  if (size == 0) size = 1;
  v.fee_per_byte = p.fee / size;
  // The fee counts as high when it is more than a tenth of the amount. For an amount of 1000, a
  // fee of 100 passes and 101 is flagged. Capping the product keeps a huge fee from wrapping to a
  // small number.
  const uint64_t tenfold =
      p.fee > std::numeric_limits<uint64_t>::max() / 10 ? std::numeric_limits<uint64_t>::max() : p.fee * 10;
  v.high_fee = tenfold > p.amount;
  v.coins_chosen =
      static_cast<uint32_t>(std::min<uint64_t>(p.chosen_coins, std::numeric_limits<uint32_t>::max()));
  v.new_recipient = p.new_recipient;
  v.cancels_dropped = p.replaced_dropped != 0;
  v.lookalike_of = p.lookalike_of;
  return v;
}

}  // namespace

namespace send {

// Reads a coin as 64 hex digits, a colon and a decimal output index, and returns nothing for other
// text. A single plus sign before the index is accepted, so "+7" reads as 7, while an empty index
// or "-1" is refused.
std::optional<consensus::OutPoint> parse_coin_id(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon != 64) return std::nullopt;
  auto id = hex::decode_array<32>(text.substr(0, 64));
  if (!id) return std::nullopt;
  std::string_view index = text.substr(65);
  if (!index.empty() && index.front() == '+') index.remove_prefix(1);
  // Ten digits are enough for the largest 32-bit index, 4294967295, and keep the sum below far
  // from overflowing 64 bits. The range check after the loop refuses ten-digit values above that.
  if (index.empty() || index.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : index) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  consensus::OutPoint o;
  o.txid = *id;
  o.index = static_cast<uint32_t>(v);
  return o;
}

std::optional<consensus::Txid> parse_txid(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  return hex::decode_array<32>(text);
}

}  // namespace send

// Syncs first, then refuses to go on if the node has no peers, its tip is old or the wallet is not
// level with it. It must be called without the wallet lock, which the sync round takes itself.
Result<void, std::string> AppCore::check_ready_to_send() {
  auto round = sync_round(false);
  if (!round) return round;
  uint64_t wallet_height = 0;
  {
    Guarded<WalletState>::Lock state(state_);
    if (!*state) return fail(std::string(kLocked));
    auto t = (*state)->wallet.tip();
    if (!t) return fail(t.error().text());
    wallet_height = *t;
  }
  auto tip = chain_tip();
  if (!tip) return fail(std::move(tip).error());
  const uint64_t peers = peer_count();
  // A regtest chain may run without peers and with old blocks, so those two checks are skipped
  // there.
  if (network_ != common::Network::Regtest) {
    if (peers == 0) return fail(std::string(kOffline));
    const uint64_t now = wall_now();
    // A tip dated ahead of the local clock counts as age zero; plain subtraction would wrap to a
    // huge age.
    const uint64_t age = now > tip->time ? now - tip->time : 0;
    if (age > kMaxTipAge) return fail(std::string(kStaleTip));
  }
  // Needed even after a successful round: sync_round also succeeds while it waits for a node that
  // is behind the wallet. The test therefore refuses a difference in either direction.
  if (wallet_height != tip->height) return fail(std::string(kCatchingUp));
  return {};
}

// The caller holds the wallet lock. The payment is taken out of the state first, so it is gone
// whatever the ledger answers. Without a safety session no ledger can be built, and the payment is
// just dropped.
void AppCore::release_prepared(OpenState& open) {
  if (!open.prepared) return;
  Prepared p = std::move(*open.prepared);
  open.prepared.reset();
  Wallet& w = open.wallet;
  if (!w.safety_session()) return;
  wc::ledger::WalletAdmission admission(w, *w.safety_session());
  wc::ledger::Ledger ledger(w, admission);
  (void)ledger.cancel_prepared_send(p.payment);
}

// Checks the amount and the coins before the sync round, so a typing error is answered without
// waiting for the network. On success the payment stays prepared for confirm_prepared_transaction.
Result<SendPreview, std::string> AppCore::prepare_send(std::string_view address, std::string_view amount_text,
                                                       std::optional<uint64_t> fee_per_byte,
                                                       const std::vector<std::string>& coins) {
  auto amount = common::amount::parse_units(amount_text);
  if (!amount) return fail(std::string(kBadAmount));
  if (coins.size() > kMaxChosenCoins)
    return fail(fmt::format("choose at most {} coins for one payment", kMaxChosenCoins));
  wc::ledger::SendOptions options;
  options.fee_rate = fee_per_byte;
  for (const std::string& c : coins) {
    auto o = send::parse_coin_id(c);
    if (!o) return fail(std::string(kBadCoin));
    options.chosen.push_back(*o);
  }
  auto ready = check_ready_to_send();
  if (!ready) return fail(std::move(ready).error());
  const std::string trimmed = wc::unicode::trim(address);
  // The chat store is not opened by this core yet: no chat addresses to compare with.
  SendPreview preview;
  {
    Guarded<WalletState>::Lock state(state_);
    if (!*state) return fail(std::string(kLocked));
    OpenState& open = **state;
    Wallet& w = open.wallet;
    TW_OPEN_LEDGER(w);
    // One payment at a time is kept. The old one is cancelled before the new one is built, so if
    // either step fails, nothing is left prepared.
    if (open.prepared) {
      Prepared old = std::move(*open.prepared);
      open.prepared.reset();
      auto released = ledger.cancel_prepared_send(old.payment);
      if (!released) return fail(released.error().text());
    }
    auto made = ledger.prepare_send(trimmed, *amount, options);
    if (!made) {
      std::string text = made.error().text();
      // The 24-hour wait is returned as a preview with needs_wait set, not as an error. Nothing is
      // stored as prepared, so there is nothing to confirm. The choices_dropped flag is set when
      // the caller had picked coins or a fee rate.
      if (text != kMustWait) return fail(std::move(text));
      SendPreview wait;
      wait.address = trimmed;
      wait.amount = common::amount::format_units(*amount);
      wait.new_recipient = true;
      wait.needs_wait = true;
      wait.choices_dropped = !coins.empty() || fee_per_byte.has_value();
      return wait;
    }
    preview = make_preview(*made, trimmed);
    // The empty kind marks an ordinary payment; confirming it requires an empty kind too.
    open.prepared = Prepared{std::move(*made), std::nullopt};
  }
  {
    // The name lookup takes the lock anew, so the wallet may have been locked since. An error here
    // leaves the payment prepared.
    Guarded<WalletState>::Lock state(state_);
    if (!*state) return fail(std::string(kLocked));
    Wallet& w = (*state)->wallet;
    TW_OPEN_LEDGER(w);
    auto book = ledger.address_book();
    if (!book) return fail(book.error().text());
    for (const auto& c : *book) {
      if (c.address == preview.address) {
        preview.to_name = c.name;
        break;
      }
    }
  }
  return preview;
}

// Builds the prompt under the wallet lock, asks without it, and then sends by transaction id. When
// the user declines or the second readiness check fails, the payment stays prepared.
Result<std::string, std::string> AppCore::confirm_prepared_transaction(approval::Prompter& prompter,
                                                                       std::optional<std::string> kind) {
  auto ready = check_ready_to_send();
  if (!ready) return fail(std::move(ready).error());
  approval::ApprovalRequest request;
  consensus::Txid shown{};
  {
    Guarded<WalletState>::Lock state(state_);
    if (!*state) return fail(std::string(kLocked));
    OpenState& open = **state;
    if (!open.prepared) return fail(std::string(kNothingToConfirm));
    // A caller that names one kind of move cannot confirm another that happens to be prepared.
    if (open.prepared->kind != kind) return fail(std::string(kNotShown));
    const auto& p = open.prepared->payment;
    // The address shown is encoded from the prepared payment's recipient, not taken from the text
    // the user typed.
    auto address = common::address::encode(params_.address_prefix, p.recipient);
    if (!address) return fail(address.error().text());
    auto own = open.wallet.is_own_address(p.recipient);
    if (!own) return fail(own.error().text());
    const std::string amount = common::amount::format_units(p.amount);
    const std::string fee = common::amount::format_units(p.fee);
    std::vector<std::string> lines;
    if (kind) {
      static const std::pair<std::string_view, std::string_view> kLabels[] = {
          {"start", "Start your inheritance plan"},
          {"refresh", "Renew your inheritance plan"},
          {"end", "End your inheritance plan"},
          {"claim", "Claim an inheritance"},
          {"leftovers", "Move money left behind by an earlier plan"}};
      // Stands for a kind that is not in the table, so the prompt still has a heading.
      std::string_view label = "An inheritance plan move";
      for (const auto& [k, l] : kLabels)
        if (*kind == k) label = l;
      lines.push_back(fmt::format("{}: move {} TLWK to\n{}", label, amount, *address));
    } else if (*own) {
      lines.push_back(fmt::format("Move {} TLWK to this wallet's own address\n{}", amount, *address));
    } else {
      lines.push_back(fmt::format("Send {} TLWK to\n{}", amount, *address));
    }
    if (*own) {
      lines.push_back(
          fmt::format("The money stays in this wallet; only the network fee, {} TLWK, is spent.", fee));
    } else {
      const uint64_t total =
          p.amount > std::numeric_limits<uint64_t>::max() - p.fee ? p.amount : p.amount + p.fee;
      lines.push_back(fmt::format("Network fee: {} TLWK. In all, {} TLWK leaves this wallet.", fee,
                                  common::amount::format_units(total)));
    }
    // The lookalike warning takes the place of the notice about a new address, and that notice is
    // left out for the wallet's own addresses.
    if (p.lookalike_of) {
      lines.push_back(
          fmt::format("Warning: this address looks like {}, which this wallet knows, but it is a different "
                      "address. Check "
                      "every character.",
                      *p.lookalike_of));
    } else if (!*own && p.new_recipient) {
      lines.push_back("This wallet has never paid this address before. Check it.");
    }
    lines.push_back("Payments can't be undone.");
    request.title = "Approve this payment";
    request.ok_label = *own ? "Move" : "Send";
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) request.message += "\n\n";
      request.message += lines[i];
    }
    // Remembers which transaction the prompt describes, as the prepared payment can be replaced
    // once the lock is released.
    shown = consensus::tx::txid(p.transaction);
  }
  auto verdict = gate_.ask(prompter, request);
  if (!verdict) return fail(std::move(verdict).error());
  if (!*verdict) return fail(std::string(kNotApproved));
  // The user may take long to answer, so the tip and peers are checked again before sending.
  auto again = check_ready_to_send();
  if (!again) return fail(std::move(again).error());
  return send_prepared_transaction(shown, kind);
}

// Sends the prepared payment if it is still the one that was approved. If the prompt showed A and
// B was prepared meanwhile, the ids differ, the call fails with kNotShown and B stays prepared.
Result<std::string, std::string> AppCore::send_prepared_transaction(const consensus::Txid& shown,
                                                                    const std::optional<std::string>& kind) {
  Guarded<WalletState>::Lock state(state_);
  if (!*state) return fail(std::string(kLocked));
  OpenState& open = **state;
  if (!open.prepared || consensus::tx::txid(open.prepared->payment.transaction) != shown)
    return fail(std::string(kNotShown));
  if (open.prepared->kind != kind) return fail(std::string(kNotShown));
  // Taken out before the broadcast, so a second call cannot submit it again. It is not put back
  // after a refusal; the payment must be prepared anew.
  Prepared p = std::move(*open.prepared);
  open.prepared.reset();
  Wallet& w = open.wallet;
  TW_OPEN_LEDGER(w);
  // The wallet submits through the chain access with the state lock held,
  // so nothing can take or replace the payment meanwhile.
  auto sent = ledger.note_broadcast_transaction(p.payment, access_->source());
  if (sent) {
    log_.push_str(kind ? "An inheritance plan move was sent to the network"
                       : "A payment was sent to the network");
    return hex::encode(*sent);
  }
  log_.push_str(kind ? "An inheritance plan move was refused by the network"
                     : "A payment was refused by the network");
  std::string text = sent.error().text();
  // The extra text is added when the payment replaced dropped ones, because the earlier payment
  // may still go through and sending again could pay twice.
  if (p.payment.replaced_dropped != 0) text += kSharesDropped;
  return fail(std::move(text));
}

// Does nothing when the wallet is locked or no payment is prepared, so it can be called more than
// once.
void AppCore::cancel_send() {
  Guarded<WalletState>::Lock state(state_);
  if (!*state) return;
  release_prepared(**state);
}

}  // namespace tallwick::app_core
