/*
 * Writes the wallet's signed finality votes as a JSON document and merges such a document back
 * into the database. Export turns the stored rows into items and adds one more when the mark store
 * is ahead of them. Import has read_signing_history check the entire document first and only then
 * writes the votes in one batch, so a refused document leaves the database untouched. Both
 * directions build the network and key texts with the same two functions, and that is what ties a
 * document to one chain and one staking key.
 */
#include "components/wallet-core/ledger/signing_history.h"

#include <algorithm>
#include <limits>
#include <set>

#include "base/checked.h"
#include "components/common/codec.h"
#include "components/consensus/stake/ffg_signing.h"
#include "components/consensus/stake/genesis.h"
#include "components/wallet-core/keys/hd.h"
#include "components/wallet-core/store/batch.h"
#include "components/wallet-core/store/finality_records.h"

namespace tallwick::wallet_core::ledger {
namespace {

using common::json::Value;

// Marks a row that came from a document rather than from signing here. Import stores this prefix
// followed by the signing root, and export strips it again, so changing it would orphan the roots
// already stored.
constexpr std::string_view kImported = "imported:";

// Refusals share one error kind and prefix: "no data" becomes "signing history: no data".
WalletError refuse(std::string_view reason) {
  return WalletError::with_text(WalletError::Kind::Interchange, "signing history: " + std::string(reason));
}

// Epochs are strings in the document but signed integers in the table, so they pass through
// read_epoch first; a stored -3 is written as "0".
std::string epoch_text(int64_t v) { return std::to_string(read_epoch(v)); }

// Accepts null, so the result of a lookup can be passed in without a check.
bool is_string(const Value* v) { return v && v->type() == Value::Type::String; }

// A non-empty string of ASCII digits whose value fits in 64 bits.
std::optional<uint64_t> epoch_of(const Value& obj, const char* key) {
  // A vote that isn't an object gives null here and ends as a missing epoch, since find is called
  // on objects only.
  const Value* it = obj.type() == Value::Type::Object ? obj.find(key) : nullptr;
  if (!is_string(it)) return std::nullopt;
  const auto& s = it->str();
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto next = checked::mul<uint64_t>(v, 10);
    if (!next) return std::nullopt;
    // Both steps are checked because either can overflow. For "18446744073709551616" the
    // multiplication still gives 18446744073709551610, and adding the last 6 is what fails.
    // Leading zeros are harmless: "0007" is 7.
    const auto sum = checked::add<uint64_t>(*next, static_cast<uint64_t>(c - '0'));
    if (!sum) return std::nullopt;
    v = *sum;
  }
  return v;
}

// Tells a full encoded vote from the other things a row's data may hold, such as imported text.
// The size must match and decoding must use up every byte.
bool is_whole_vote(const Bytes& data) {
  if (data.size() != consensus::kAttestationDataBytes) return false;
  common::codec::Reader r(data);
  return consensus::AttestationData::decode(r).has_value() && r.remaining() == 0;
}

}  // namespace

// Import compares this text exactly, so the prefix and the letter case are part of the match.
std::string genesis_validators_root(const consensus::Params& params) {
  return "0x" + hex::encode(consensus::genesis::genesis_id(params));
}

// Derived from the wallet's seed and network each time, so another computer holding the same seed
// gets the same text and can take the document.
std::string finality_pubkey_text(Wallet& w) {
  const WalletSeed seed = hd::make_seed(Secret<64>(w.keys().seed), w.network());
  return "0x" + hex::encode(hd::finality_vote_key(seed));
}

// A full vote gets its signing root computed from its bytes, and an imported row gives back the
// root it came with. Other rows go out with the epochs alone.
Value signed_attestation_items(const consensus::Params& params, const std::vector<SignedRow>& rows) {
  Value items = Value::array();
  for (const auto& row : rows) {
    // Keys in ascending byte order.
    Value item = Value::object();
    const std::string_view text(reinterpret_cast<const char*>(row.data.data()), row.data.size());
    if (is_whole_vote(row.data)) {
      item.add("signing_root",
               Value::string("0x" + hex::encode(consensus::ffg_signing_hash(params, "vote", row.data))));
    } else if (text.starts_with(kImported) && text.substr(kImported.size()).starts_with("0x")) {
      // Only text starting with "0x" is passed on, so "imported:" with nothing after it yields no
      // signing_root member.
      item.add("signing_root", Value::string(std::string(text.substr(kImported.size()))));
    }
    item.add("source_epoch", Value::string(epoch_text(row.source_epoch)));
    item.add("target_epoch", Value::string(epoch_text(row.target_epoch)));
    items.push(std::move(item));
  }
  return items;
}

WalletResult<std::vector<ImportedVote>> read_signing_history(ByteView document, std::string_view genesis_root,
                                                             std::string_view pubkey,
                                                             uint64_t current_epoch) {
  const auto parsed =
      common::json::parse(std::string_view(reinterpret_cast<const char*>(document.data()), document.size()));
  if (!parsed) return fail(refuse("not valid JSON"));
  const Value& doc = *parsed;
  // Passes null through, so lookups can be chained: with no metadata, the version is null too and
  // is refused by the check that follows.
  auto member = [](const Value* obj, const char* key) -> const Value* {
    if (!obj || obj->type() != Value::Type::Object) return nullptr;
    return obj->find(key);
  };
  const Value* meta = member(&doc, "metadata");
  const Value* version = member(meta, "interchange_format_version");
  // The version must be the string "5"; the number 5 is refused.
  if (!is_string(version) || version->str() != "5") return fail(refuse("not interchange format version 5"));
  const Value* root = member(meta, "genesis_validators_root");
  if (!is_string(root) || root->str() != genesis_root) return fail(refuse("from another network"));
  const Value* data = member(&doc, "data");
  if (!data || data->type() != Value::Type::Array) return fail(refuse("no data"));

  std::vector<ImportedVote> kept;
  bool found = false;
  // One epoch past the tip's is still accepted: at 100, a target of 101 passes and 102 doesn't.
  // Saturating keeps the largest epoch from wrapping to 0 and refusing nearly everything.
  const uint64_t reachable = saturating::add<uint64_t>(current_epoch, 1);
  for (const auto& entry : data->items()) {
    const Value* key = member(&entry, "pubkey");
    // Entries for other keys are skipped before their votes are looked at, so what they contain
    // cannot refuse the document.
    if (!is_string(key) || key->str() != pubkey) continue;
    const Value* votes = member(&entry, "signed_attestations");
    if (!votes || votes->type() != Value::Type::Array) return fail(refuse("no signed_attestations"));
    // Set once the list is there, even if it is empty: an entry for this key without votes is
    // accepted and imports nothing.
    found = true;
    for (const auto& v : votes->items()) {
      const auto source = epoch_of(v, "source_epoch");
      if (!source) return fail(refuse("an epoch isn't a number"));
      const auto target = epoch_of(v, "target_epoch");
      if (!target) return fail(refuse("an epoch isn't a number"));
      // Equal source and target epochs pass. As with the other checks, one bad vote refuses the
      // document, including votes already kept.
      if (*target < *source) return fail(refuse("a vote's source is after its target"));
      if (*target > reachable) return fail(refuse("a vote is for an epoch the chain hasn't reached"));
      const Value* signing_root = member(&v, "signing_root");
      kept.push_back({*source, *target, is_string(signing_root) ? signing_root->str() : std::string()});
    }
  }
  if (!found) return fail(refuse("it has nothing for this wallet's staking key"));
  return kept;
}

WalletResult<Bytes> export_signing_history(Wallet& w, FinalityMarkStore& marks) {
  const auto rows = TW_TRY(store::finality::signed_rows(w.db()));
  uint64_t max_source = 0, max_target = 0;
  std::set<uint64_t> targets;
  for (const auto& r : rows) {
    max_source = std::max(max_source, read_epoch(r.source_epoch));
    max_target = std::max(max_target, read_epoch(r.target_epoch));
    targets.insert(read_epoch(r.target_epoch));
  }
  Value items = signed_attestation_items(w.params(), rows);
  // The floor that the rollback-protected safety file keeps goes into the
  // document too, so an older copy of wallet.db cannot lower it.
  if (const auto mark = TW_TRY(marks.load_mark());
      mark && (rows.empty() || mark->target > max_target || mark->source > max_source)) {
    // The mark may lead on one epoch only, so each takes its own maximum and neither falls below
    // the rows.
    const uint64_t source = std::max(mark->source, max_source);
    uint64_t target = std::max(mark->target, max_target);
    // Keeps the extra item from sharing a target with a row. For rows (9, 10) and (8, 12), source
    // first, and a mark with target 12 and source 11, the item becomes 11 to 13. The target is at
    // least the highest stored one, so one step up is free unless it saturates.
    if (targets.contains(target)) target = saturating::add<uint64_t>(target, 1);
    Value extra = Value::object();
    extra.add("source_epoch", Value::string(std::to_string(source)));
    extra.add("target_epoch", Value::string(std::to_string(target)));
    items.push(std::move(extra));
  }
  Value entry = Value::object();
  entry.add("pubkey", Value::string(finality_pubkey_text(w)));
  entry.add("signed_attestations", std::move(items));
  entry.add("signed_blocks", Value::array());
  Value meta = Value::object();
  meta.add("genesis_validators_root", Value::string(genesis_validators_root(w.params())));
  meta.add("interchange_format_version", Value::string("5"));
  Value doc = Value::object();
  Value data = Value::array();
  data.push(std::move(entry));
  doc.add("data", std::move(data));
  doc.add("metadata", std::move(meta));
  const std::string text = common::json::dump_pretty(doc);
  return Bytes(text.begin(), text.end());
}

WalletResult<ImportSummary> import_signing_history(Wallet& w, ByteView document, uint64_t current_epoch) {
  // All checks finish here, before the batch opens.
  const auto votes = TW_TRY(read_signing_history(document, genesis_validators_root(w.params()),
                                                 finality_pubkey_text(w), current_epoch));
  ImportSummary summary;
  // Every vote of the document or none.
  TW_TRY(store::in_batch(w.db(), store::Batch::Start::Immediate, [&]() -> WalletResult<void> {
    for (const auto& v : votes) {
      // A vote without a root is stored as the bare prefix.
      Bytes data(kImported.begin(), kImported.end());
      data.insert(data.end(), v.signing_root.begin(), v.signing_root.end());
      // The target goes first here, the reverse of the order in ImportedVote.
      const int64_t changed = TW_TRY(store::finality::import_signed(w.db(), stored_epoch(v.target_epoch),
                                                                    stored_epoch(v.source_epoch), data));
      summary.changed += static_cast<uint64_t>(changed);
      // Votes come in document order, which needn't be ascending, so the highest has to be
      // tracked.
      summary.highest_target = std::max(summary.highest_target, v.target_epoch);
    }
    return {};
  }));
  return summary;
}

}  // namespace tallwick::wallet_core::ledger
