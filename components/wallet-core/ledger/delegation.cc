/*
 * Builds, signs and sends the transactions that carry helper-node records and stake delegations.
 * Both prepare functions follow one path: check the request, work out the expiry, fund the fee
 * from the wallet's coins, sign each record over the first funding coin, then sign the whole
 * transaction with the records in its extension. Funding must come before the record signatures,
 * because the signed hash takes in that coin's outpoint. Nothing is submitted until send_records
 * gets the prepared result.
 */
#include "components/wallet-core/ledger/delegation.h"

#include <algorithm>
#include <set>

#include "base/checked.h"
#include "components/consensus/model/tx_spend.h"
#include "components/consensus/stake/delegation_rules.h"

namespace tallwick::wallet_core::ledger {

using consensus::DelegationRecord;
using consensus::NodeAction;
using consensus::NodeRecord;
using consensus::OutputKind;
using consensus::TxExtension;
using consensus::TxOutput;
namespace tx = consensus::tx;

namespace {

WalletError helper_error(const char* text) { return WalletError::with_text(WalletError::Kind::Helper, text); }
WalletError delegation_error(const char* text) {
  return WalletError::with_text(WalletError::Kind::Delegation, text);
}

// Returns a view into the caller's text, which must outlive it. Text of nothing but spaces gives
// an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Control characters and text-direction marks, read from UTF-8 (a byte that
// does not start a valid sequence counts as itself).
bool has_control_or_direction(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xC0 && c < 0xE0 && i + 1 < s.size()) {
      cp = (c & 0x1F) << 6 | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      len = 2;
    } else if (c >= 0xE0 && c < 0xF0 && i + 2 < s.size()) {
      // U+200F arrives as e2 80 8f: 2 << 12, 0 << 6 and 0x0f join to 0x200f, which the test below
      // refuses.
      cp = (c & 0x0F) << 12 | (static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6 |
           (static_cast<unsigned char>(s[i + 2]) & 0x3F);
      len = 3;
    } else if (c >= 0xF0 && i + 3 < s.size()) {
      len = 4;
      // Four-byte characters aren't decoded. This value lies above each range tested below, so
      // they pass as ordinary text.
      cp = 0x10000;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
        (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E || cp == 0x200F || cp == 0x061C)
      return true;
    i += len;
  }
  return false;
}

struct Funded {
  Funding funding;
  Hash32 change_lock{};
};

// Funds a payment of 0, so the coins have to cover only the fee. The change is the transaction's
// sole output, so a funding without change is refused. The callers rely on at least one coin being
// there, since they take the first one's outpoint.
WalletResult<Funded> fund_records(Ledger& ledger, uint64_t extra_bytes) {
  Funded f;
  f.funding = TW_TRY(ledger.fund_transaction(0, extra_bytes, {}));
  if (f.funding.coins.empty()) return fail(WalletError::of(WalletError::Kind::CoinNotSpendable));
  if (f.funding.change == 0) {
    WalletError e(WalletError::Kind::InsufficientFunds);
    e.amount = 0;
    e.needed = f.funding.fee;
    return fail(e);
  }
  f.change_lock = TW_TRY(ledger.change_address());
  return f;
}

WalletResult<Transaction> sign_with_extension(Ledger& ledger, Funded& f, TxExtension ext) {
  TxOutput change;
  change.amount = f.funding.change;
  change.lock = f.change_lock;
  return sign_inputs(ledger.wallet(), [&] { return ledger.inheritance_plans(); }, f.funding.coins, {change},
                     {std::move(ext)});
}

// A record can enter the next block at the earliest, so tip + 1 is compared: with an opening
// height of 500, tip 499 passes and 498 is refused. The saturating add keeps a huge tip from
// wrapping round to a low height.
WalletResult<void> check_open(uint64_t tip, const consensus::Params& p) {
  if (saturating::add(tip, uint64_t{1}) < p.helper_nodes_height)
    return fail(helper_error("Helper nodes aren't open on this network yet."));
  return {};
}

}  // namespace

uint32_t record_window(common::Network n) { return n == common::Network::Regtest ? 10 : 144; }

// Takes the smaller of the wallet's window and the chain's bound, which counts from the next
// block. On Regtest a tip of 300 gives 310 as long as the bound isn't lower. The sums are 64-bit,
// so a result past 32 bits is seen and refused rather than cut off.
std::optional<uint32_t> record_valid_until(uint64_t tip, const consensus::Params& params) {
  const uint64_t wanted = saturating::add(tip, uint64_t{record_window(params.network)});
  const uint64_t bound = saturating::add(saturating::add(tip, uint64_t{1}), params.voting_start_floor);
  const uint64_t v = std::min(wanted, bound);
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// Fills the record, funds it, signs it with the helper's key and wraps it in a transaction. Retire
// ignores `terms` and leaves name, commission and payout at their defaults; the other actions fail
// without terms.
WalletResult<PreparedRecords> prepare_helper_record(Ledger& ledger, const store::HelperNodeKey& helper,
                                                    NodeAction action,
                                                    const std::optional<HelperRecordTerms>& terms,
                                                    uint32_t number, uint64_t tip) {
  const auto& params = ledger.wallet().params();
  TW_TRY(check_open(tip, params));
  if (number == 0) return fail(helper_error("A record's number starts at 1."));
  const auto until = record_valid_until(tip, params);
  if (!until) return fail(helper_error("The chain is too long for a record."));
  NodeRecord r;
  r.action = action;
  r.node_key = helper.public_key;
  r.sequence = number;
  r.expiry = *until;
  if (action != NodeAction::Retire) {
    if (!terms) return fail(helper_error("A register or update needs its terms."));
    const std::string_view name = trim(terms->name);
    // Counted in bytes after trimming, so outer spaces don't use up the limit but a non-ASCII
    // letter takes more than one.
    if (name.size() > consensus::kMaxNodeName) return fail(helper_error("The name is at most 64 bytes."));
    if (has_control_or_direction(name))
      return fail(helper_error("The name can't hold control or text-direction characters."));
    if (terms->commission > consensus::delegation::kMaxCommissionBps)
      return fail(helper_error("The commission is at most 10%."));
    r.name.assign(name.begin(), name.end());
    r.commission_bps = terms->commission;
    r.payout_lock = terms->payout;
  }
  Bytes encoded;
  // This unsigned encoding serves only to tell funding how many bytes the fee must cover. The
  // bytes that are sent are encoded again once the signature is in.
  r.encode(encoded);
  Funded f = TW_TRY(fund_records(ledger, encoded.size() + 28));

  if (tx::lock_id_v0(tx::single_key_condition(helper.public_key)) == r.payout_lock &&
      action != NodeAction::Retire)
    return fail(helper_error(
        "Commission can't be paid to the helper's own key: choose one of your wallet's addresses."));
  // The secret must belong to the public key named in the record, or the signature would not match
  // it.
  const auto own_pub = TW_TRY_MAP(store::wallet::public_key_of(helper.secret), WalletError::from);
  if (own_pub != r.node_key) {
    WalletError e(WalletError::Kind::Helper);
    e.message = "this record names another node's key";
    return fail(e);
  }
  // The record's signature covers the outpoint of the first input, so the coins must keep this
  // order up to the final signing.
  const OutPoint first = f.funding.coins.front().outpoint();
  r.signature =
      TW_TRY_MAP(sign_digest(helper.secret, consensus::delegation::node_record_hash(r, params.magic, first)),
                 WalletError::from);
  Bytes data;
  r.encode(data);
  PreparedRecords p;
  p.transaction =
      TW_TRY(sign_with_extension(ledger, f, TxExtension{consensus::delegation::kNodeRecordExtension, data}));
  p.fee = f.funding.fee;
  p.node_record = r;
  p.helper_key = helper.public_key;
  p.action = action;
  p.tip = tip;
  p.valid_until = *until;
  return p;
}

// Handles up to the allowed number of stakes in one transaction, handing them to `helper_key` or,
// without one, taking them back. One unfit stake refuses the whole request, before any coin is
// chosen for the fee.
WalletResult<PreparedRecords> prepare_delegation(Ledger& ledger, const std::vector<StakeChoice>& stakes,
                                                 const std::optional<Key33>& helper_key, uint64_t tip) {
  store::Wallet& w = ledger.wallet();
  const auto& params = w.params();
  TW_TRY(check_open(tip, params));
  if (stakes.empty()) return fail(delegation_error("Choose at least one stake."));
  if (stakes.size() > consensus::kMaxDelegationRecords)
    return fail(delegation_error("Choose at most 7 stakes at a time."));
  // Only txid and index are compared, so the same stake under two different numbers is still a
  // duplicate.
  std::set<OutPoint> seen;
  for (const auto& s : stakes)
    if (!seen.insert(OutPoint{s.txid, s.index}).second)
      return fail(delegation_error("The same stake was chosen twice."));
  const auto until = record_valid_until(tip, params);
  if (!until) return fail(delegation_error("The chain is too long for a record."));

  // This tip judges the coins' status; the caller's `tip` sets the opening check and the expiry.
  const uint64_t last = TW_TRY(ledger.tip());
  const auto coins = TW_TRY(ledger.unspent_coins());
  std::vector<uint32_t> vote_index;
  std::vector<DelegationRecord> records;
  for (const auto& s : stakes) {
    const OutPoint op{s.txid, s.index};
    auto it = std::find_if(coins.begin(), coins.end(), [&](const OwnCoin& c) { return c.outpoint() == op; });
    const OutputKind::Stake* stake = it == coins.end() ? nullptr : it->output.kind.get<OutputKind::Stake>();
    const auto& claims = w.claims();
    // The order matters: `it` may be the end iterator, and only the null test on `stake` keeps the
    // later conditions from reading through it. A stake whose lock appears in the claims, or that
    // counts as burned, gets the same answer as an unknown one.
    if (!stake ||
        std::any_of(claims.begin(), claims.end(),
                    [&](const store::ClaimEntry& c) { return c.lock == it->lock(); }) ||
        TW_TRY(ledger.coin_status(*it, last)) == CoinStatus::Burned)
      return fail(WalletError::of(WalletError::Kind::StakeNotFound));
    if (helper_key && *helper_key == stake->voting_key)
      return fail(delegation_error("A stake can't be handed to its own voting key."));
    auto idx = TW_TRY(ledger.find_vote_key(stake->voting_key));
    if (!idx)
      return fail(delegation_error("This stake's votes are signed by another key, not this wallet's."));
    // Pushed in step with `records`, so vote_index[i] is the key that must sign records[i].
    vote_index.push_back(*idx);
    DelegationRecord r;
    r.stake = op;
    // Taking a stake back is written as the default Key33 in place of a helper's key.
    r.node_key = helper_key.value_or(Key33{});
    r.sequence = s.number;
    r.expiry = *until;
    records.push_back(r);
  }
  Funded f = TW_TRY(fund_records(ledger, consensus::kDelegationRecordSize * stakes.size() + 32));
  const OutPoint first = f.funding.coins.front().outpoint();
  Bytes data;
  // The extension starts with the record count in four bytes, lowest first: two records give 02 00
  // 00 00.
  for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(records.size() >> (8 * i)));
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto key = TW_TRY_MAP(
        store::wallet::derive_chain_key(w.keys(), store::KeyChain::Vote, vote_index[i]), WalletError::from);
    records[i].signature = TW_TRY_MAP(
        sign_digest(key, consensus::delegation::delegate_record_hash(records[i], params.magic, first)),
        WalletError::from);
    records[i].encode(data);
  }
  PreparedRecords p;
  p.transaction =
      TW_TRY(sign_with_extension(ledger, f, TxExtension{consensus::delegation::kDelegationExtension, data}));
  p.fee = f.funding.fee;
  p.delegations = records;
  for (const auto& s : stakes) p.stakes.push_back({s.txid, s.index});
  p.helper_key = helper_key;
  p.tip = tip;
  p.valid_until = *until;
  return p;
}

WalletResult<consensus::Txid> send_records(Ledger& ledger, const PreparedRecords& prepared,
                                           chain_source::ChainSource& source) {
  // A failed submit returns before the history is touched. Past this point an error no longer
  // means the transaction stayed unsent.
  auto sent = source.submit_tx(prepared.transaction);
  if (!sent) return fail(WalletError::with_text(WalletError::Kind::Network, sent.error().text()));
  uint64_t outputs = 0;
  for (const auto& o : prepared.transaction.outputs) {
    auto s = checked::add(outputs, o.amount);
    if (!s) return fail(WalletError::damaged("output amounts overflow"));
    outputs = *s;
  }
  // Outputs plus fee is what the coins put in: outputs of 9,000 and a fee of 1,000 are entered as
  // 10,000, 9,000 and 1,000.
  TW_TRY(ledger.record_sent_transaction(tx::txid(prepared.transaction), prepared.transaction,
                                        {saturating::add(outputs, prepared.fee), outputs, prepared.fee,
                                         std::nullopt, std::nullopt, std::nullopt}));
  return *sent;
}

}  // namespace tallwick::wallet_core::ledger
