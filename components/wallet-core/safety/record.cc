// The JSON text of the safety state: compact, every member written in its
// order (absent values as null), byte strings as arrays of numbers; on
// reading any order, unknown members skipped, a member given twice refused.
#include <fmt/format.h>

#include <algorithm>

#include "components/wallet-core/safety/state.h"

namespace tallwick::wallet_core::safety {

namespace json = common::json;
using json::JsonError;
using json::Value;

template <class T>
using JsonResult = Result<T, JsonError>;

namespace {

// Reading.

JsonError missing(std::string_view name) {
  return {JsonError::Kind::MissingField, std::string(name), "", ""};
}

// The members of an object (or an array in member order); those listed in
// `required` must be there.
JsonResult<std::vector<const Value*>> members(const Value& v, std::string_view what,
                                              std::initializer_list<std::string_view> names,
                                              std::initializer_list<std::string_view> required) {
  // Slot i of f belongs to the i-th entry of names and is null when that member was not given. The
  // callers' f[n] therefore depend on the order of their name lists, and reordering a list means
  // renumbering its uses.
  auto f = TW_TRY(json::fields(v, what, names, 0));
  std::size_t i = 0;
  for (auto name : names) {
    // Tests for presence, not for a value: a member given as JSON null passes here and is judged
    // by its own reader. With several missing, the first in the order of names is reported.
    if (!f[i] && std::find(required.begin(), required.end(), name) != required.end())
      return fail(missing(name));
    ++i;
  }
  return f;
}

// Reads exactly N numbers. The length is compared before any element is read, so 31 numbers for a
// 32-byte field give "invalid length 31" whatever they hold, and a number such as 256 is then
// refused by as_u8.
template <std::size_t N>
JsonResult<ByteArray<N>> fixed_bytes(const Value& v) {
  const auto* items = TW_TRY(json::as_array(v));
  if (items->size() != N)
    return fail(JsonError{JsonError::Kind::InvalidLength, "", std::to_string(items->size()),
                          fmt::format("an array of {} bytes", N)});
  ByteArray<N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = TW_TRY(json::as_u8((*items)[i]));
  return out;
}

// The counterpart of fixed_bytes for data without a set length; an empty array gives an empty
// string of bytes.
JsonResult<Bytes> byte_string(const Value& v) {
  const auto* items = TW_TRY(json::as_array(v));
  Bytes out;
  out.reserve(items->size());
  for (const auto& i : *items) out.push_back(TW_TRY(json::as_u8(i)));
  return out;
}

// Takes a pointer because an absent member and a null one both mean no value. Where absence must
// be an error, the caller's required list has already refused it.
JsonResult<std::optional<uint64_t>> opt_u64_of(const Value* v) {
  if (!v || v->is_null()) return std::optional<uint64_t>();
  return std::optional<uint64_t>(TW_TRY(json::as_u64(*v)));
}

JsonResult<std::optional<std::string>> opt_text_of(const Value* v) {
  if (!v || v->is_null()) return std::optional<std::string>();
  return std::optional<std::string>(TW_TRY(json::as_string(*v)));
}

// An absent member gives an empty list, but a null one does not: it goes on to as_array like any
// other value. One bad element fails the whole list, so no partly read list comes back.
template <class T, class F>
JsonResult<std::vector<T>> list_of(const Value* v, F&& each) {
  std::vector<T> out;
  if (!v) return out;
  const auto* items = TW_TRY(json::as_array(*v));
  out.reserve(items->size());
  for (const auto& i : *items) out.push_back(TW_TRY(each(i)));
  return out;
}

// The default stands in for an absent member alone; a null is handed to the reader. T is deduced
// from both the reader and the default and the two must agree, which is why callers write
// uint64_t{0} and not a bare 0.
template <class T>
JsonResult<T> or_default(const Value* v, JsonResult<T> (*read)(const Value&), T dflt) {
  if (!v) return dflt;
  return read(*v);
}

// These wrappers have the exact signature from which or_default deduces T, and also serve as
// element readers for list_of.
JsonResult<uint64_t> u64_of(const Value& v) { return json::as_u64(v); }
JsonResult<uint32_t> u32_of(const Value& v) { return json::as_u32(v); }
JsonResult<bool> bool_of(const Value& v) { return json::as_bool(v); }
JsonResult<std::string> text_of(const Value& v) { return json::as_string(v); }
JsonResult<uint128_t> u128_of(const Value& v) { return json::as_u128(v); }

// Both limits have to be present, yet each may be null, which reads as no limit set. Leaving
// daily_limit out is thus refused, while "daily_limit":null is accepted.
JsonResult<SafetySettings> safety_settings_of(const Value& v) {
  auto f = TW_TRY(members(v, "SafetySettings", {"daily_limit", "large_send"}, {"daily_limit", "large_send"}));
  SafetySettings s;
  s.daily_limit = TW_TRY(opt_u64_of(f[0]));
  s.large_send = TW_TRY(opt_u64_of(f[1]));
  return s;
}

// Unlike the settings above, nothing is required: an absent limit reads as an empty optional, the
// same as null. The defaults for USD limits do not come in here but in usd_bucket_from_value.
JsonResult<UsdSettings> usd_settings_of(const Value& v) {
  auto f = TW_TRY(members(v, "UsdSettings", {"daily_limit", "large_send"}, {}));
  UsdSettings s;
  s.daily_limit = TW_TRY(opt_u64_of(f[0]));
  s.large_send = TW_TRY(opt_u64_of(f[1]));
  return s;
}

JsonResult<Paid> paid_of(const Value& v) {
  auto f = TW_TRY(members(v, "Paid", {"to", "time"}, {"to", "time"}));
  Paid p;
  p.to = TW_TRY(fixed_bytes<32>(*f[0]));
  p.time = TW_TRY(json::as_u64(*f[1]));
  return p;
}

JsonResult<SignedTx> signed_of(const Value& v) {
  auto f = TW_TRY(members(v, "SignedTx", {"asset", "txid"}, {"asset", "txid"}));
  SignedTx t;
  t.asset = TW_TRY(json::as_string(*f[0]));
  t.txid = TW_TRY(fixed_bytes<32>(*f[1]));
  return t;
}

// A spend without known is accepted and reads as not known; the other four members are required.
JsonResult<Spend> spend_of(const Value& v) {
  auto f =
      TW_TRY(members(v, "Spend", {"id", "time", "amount", "to", "known"}, {"id", "time", "amount", "to"}));
  Spend s;
  s.id = TW_TRY(json::as_u64(*f[0]));
  s.time = TW_TRY(json::as_u64(*f[1]));
  s.amount = TW_TRY(json::as_u64(*f[2]));
  s.to = TW_TRY(fixed_bytes<32>(*f[3]));
  s.known = TW_TRY(or_default(f[4], bool_of, false));
  return s;
}

JsonResult<ScheduledSend> scheduled_of(const Value& v) {
  auto f = TW_TRY(members(v, "ScheduledSend", {"id", "address", "amount", "created_at", "ready_at"},
                          {"id", "address", "amount", "created_at", "ready_at"}));
  ScheduledSend s;
  s.id = TW_TRY(json::as_u64(*f[0]));
  s.address = TW_TRY(json::as_string(*f[1]));
  s.amount = TW_TRY(json::as_u64(*f[2]));
  s.created_at = TW_TRY(json::as_u64(*f[3]));
  s.ready_at = TW_TRY(json::as_u64(*f[4]));
  return s;
}

// The family record has its own reader; this gives it the shape of the others here.
JsonResult<FamilyRecord> family_of(const Value& v) { return family::record_from_json(v); }

// USD bucket records.

JsonResult<UsdSpend> usd_spend_of(const Value& v) {
  auto f =
      TW_TRY(members(v, "UsdSpend", {"id", "time", "value", "to", "known"}, {"id", "time", "value", "to"}));
  UsdSpend s;
  s.id = TW_TRY(json::as_u64(*f[0]));
  s.time = TW_TRY(json::as_u64(*f[1]));
  s.value = TW_TRY(json::as_u64(*f[2]));
  s.to = TW_TRY(fixed_bytes<32>(*f[3]));
  s.known = TW_TRY(or_default(f[4], bool_of, false));
  return s;
}

JsonResult<UsdScheduledSend> usd_scheduled_of(const Value& v) {
  auto f = TW_TRY(members(v, "UsdScheduledSend",
                          {"id", "asset", "address", "amount_units", "value", "created_at", "ready_at"},
                          {"id", "asset", "address", "amount_units", "value", "created_at", "ready_at"}));
  UsdScheduledSend s;
  s.id = TW_TRY(json::as_u64(*f[0]));
  s.asset = TW_TRY(json::as_string(*f[1]));
  s.address = TW_TRY(json::as_string(*f[2]));
  s.amount_units = TW_TRY(json::as_u64(*f[3]));
  s.value = TW_TRY(json::as_u64(*f[4]));
  s.created_at = TW_TRY(json::as_u64(*f[5]));
  s.ready_at = TW_TRY(json::as_u64(*f[6]));
  return s;
}

JsonResult<DayHigh> day_high_of(const Value& v) {
  auto f = TW_TRY(members(v, "DayHigh", {"day", "per_coin"}, {"day", "per_coin"}));
  DayHigh d;
  d.day = TW_TRY(json::as_u64(*f[0]));
  d.per_coin = TW_TRY(json::as_u64(*f[1]));
  return d;
}

// Three members are enough: an asset of "BTC", per_coin 5 and time 6 give a mark with seen_wall 0,
// no highs, disputed false and first_seen 0.
JsonResult<PriceMark> mark_of(const Value& v) {
  auto f = TW_TRY(members(v, "PriceMark",
                          {"asset", "per_coin", "time", "seen_wall", "highs", "disputed", "first_seen"},
                          {"asset", "per_coin", "time"}));
  PriceMark m;
  m.asset = TW_TRY(json::as_string(*f[0]));
  m.per_coin = TW_TRY(json::as_u64(*f[1]));
  m.time = TW_TRY(json::as_u64(*f[2]));
  m.seen_wall = TW_TRY(or_default(f[3], u64_of, uint64_t{0}));
  m.highs = TW_TRY(list_of<DayHigh>(f[4], day_high_of));
  m.disputed = TW_TRY(or_default(f[5], bool_of, false));
  m.first_seen = TW_TRY(or_default(f[6], u64_of, uint64_t{0}));
  return m;
}

// Ethereum records.

JsonResult<EthSentVersion> version_of(const Value& v) {
  auto f = TW_TRY(members(v, "EthSentVersion", {"hash", "cancel", "max_fee"}, {"hash", "cancel", "max_fee"}));
  EthSentVersion e;
  e.hash = TW_TRY(fixed_bytes<32>(*f[0]));
  e.cancel = TW_TRY(json::as_bool(*f[1]));
  // Read as 128 bits, like the other fee and amount fields of the Ethereum records, so values of
  // 2^64 and above are accepted.
  e.max_fee = TW_TRY(json::as_u128(*f[2]));
  return e;
}

// Absent and null both read as not mined. Once an object is given, all four members must be in it,
// so a half-filled result is refused.
JsonResult<std::optional<EthMined>> mined_of(const Value* v) {
  if (!v || v->is_null()) return std::optional<EthMined>();
  auto f = TW_TRY(
      members(*v, "EthMined", {"hash", "block", "fee", "success"}, {"hash", "block", "fee", "success"}));
  EthMined m;
  m.hash = TW_TRY(fixed_bytes<32>(*f[0]));
  m.block = TW_TRY(json::as_u64(*f[1]));
  m.fee = TW_TRY(json::as_u128(*f[2]));
  m.success = TW_TRY(json::as_bool(*f[3]));
  return std::optional<EthMined>(m);
}

// Fixes the length at 32 so that list_of can be handed a plain function.
JsonResult<Hash32> hash_of(const Value& v) { return fixed_bytes<32>(v); }

}  // namespace

// The last three members may be left out and then mean not mined, not dropped and not taken over.
// The first six are required, though versions may be an empty array.
JsonResult<EthSent> eth_sent_from_value(const Value& v) {
  auto f = TW_TRY(members(
      v, "EthSent",
      {"nonce", "asset", "recipient", "amount", "signed_at", "versions", "mined", "dropped", "taken_over"},
      {"nonce", "asset", "recipient", "amount", "signed_at", "versions"}));
  EthSent s;
  s.nonce = TW_TRY(json::as_u64(*f[0]));
  s.asset = TW_TRY(json::as_string(*f[1]));
  // Twenty bytes here, where the to fields of the spend and paid records have 32; 21 numbers are
  // refused by length.
  s.recipient = TW_TRY(fixed_bytes<20>(*f[2]));
  s.amount = TW_TRY(json::as_u128(*f[3]));
  s.signed_at = TW_TRY(json::as_u64(*f[4]));
  s.versions = TW_TRY(list_of<EthSentVersion>(f[5], version_of));
  s.mined = TW_TRY(mined_of(f[6]));
  s.dropped = TW_TRY(or_default(f[7], bool_of, false));
  s.taken_over = TW_TRY(or_default(f[8], bool_of, false));
  return s;
}

// Five members are required; the other nine fall back to zero, empty or false. An entry holding
// just nonce, hash, eth_out, usdc_out and raw still loads, with signed_at 0 and an empty asset.
JsonResult<EthPending> eth_pending_from_value(const Value& v) {
  auto f = TW_TRY(members(v, "EthPending",
                          {"nonce", "hash", "eth_out", "usdc_out", "raw", "signed_at", "asset", "recipient",
                           "amount", "gas_limit", "max_fee_per_gas", "tip", "cancelled", "replaced"},
                          {"nonce", "hash", "eth_out", "usdc_out", "raw"}));
  EthPending p;
  p.nonce = TW_TRY(json::as_u64(*f[0]));
  p.hash = TW_TRY(fixed_bytes<32>(*f[1]));
  p.eth_out = TW_TRY(json::as_u128(*f[2]));
  p.usdc_out = TW_TRY(json::as_u64(*f[3]));
  p.raw = TW_TRY(byte_string(*f[4]));
  p.signed_at = TW_TRY(or_default(f[5], u64_of, uint64_t{0}));
  p.asset = TW_TRY(or_default(f[6], text_of, std::string()));
  // An absent recipient becomes twenty zero bytes, so after loading it cannot be told from one
  // stored as zeros. A recipient that is given must still have exactly twenty numbers.
  p.recipient = f[7] ? TW_TRY(fixed_bytes<20>(*f[7])) : Address20{};
  p.amount = TW_TRY(or_default(f[8], u128_of, uint128_t{0}));
  p.gas_limit = TW_TRY(or_default(f[9], u64_of, uint64_t{0}));
  p.max_fee_per_gas = TW_TRY(or_default(f[10], u128_of, uint128_t{0}));
  p.tip = TW_TRY(or_default(f[11], u128_of, uint128_t{0}));
  p.cancelled = TW_TRY(or_default(f[12], bool_of, false));
  p.replaced = TW_TRY(list_of<Hash32>(f[13], hash_of));
  return p;
}

// No member is required, so an empty object reads as a default-built bucket.
JsonResult<UsdBucket> usd_bucket_from_value(const Value& v) {
  auto f = TW_TRY(members(v, "UsdBucket",
                          {"settings", "pending", "spends", "paid", "scheduled", "latest", "feed_off",
                           "feed_off_at", "signed", "eth_pending", "eth_sent"},
                          {}));
  UsdBucket b;
  // Skipping the assignment when settings is absent leaves the bucket's own default limits
  // standing. An empty settings object is a different case: it is read, and it replaces both
  // limits with none.
  if (f[0]) b.settings = TW_TRY(usd_settings_of(*f[0]));
  // Null is what the writer puts for no pending change, so it is treated like absence. A change
  // that is given needs both settings and effective_at, though the USD settings within may be
  // empty.
  if (f[1] && !f[1]->is_null()) {
    auto p = TW_TRY(
        members(*f[1], "UsdPendingChange", {"settings", "effective_at"}, {"settings", "effective_at"}));
    UsdPendingChange change;
    change.settings = TW_TRY(usd_settings_of(*p[0]));
    change.effective_at = TW_TRY(json::as_u64(*p[1]));
    b.pending = change;
  }
  b.spends = TW_TRY(list_of<UsdSpend>(f[2], usd_spend_of));
  b.paid = TW_TRY(list_of<Paid>(f[3], paid_of));
  b.scheduled = TW_TRY(list_of<UsdScheduledSend>(f[4], usd_scheduled_of));
  b.latest = TW_TRY(list_of<PriceMark>(f[5], mark_of));
  b.feed_off = TW_TRY(or_default(f[6], bool_of, false));
  b.feed_off_at = TW_TRY(opt_u64_of(f[7]));
  // The member is called signed in the JSON; the field has a trailing underscore because signed is
  // a C++ keyword.
  b.signed_ = TW_TRY(list_of<SignedTx>(f[8], signed_of));
  b.eth_pending = TW_TRY(list_of<EthPending>(f[9], eth_pending_from_value));
  b.eth_sent = TW_TRY(list_of<EthSent>(f[10], eth_sent_from_value));
  return b;
}

// Six members are required and the rest take defaults. A member added to the state should stay out
// of the required list if texts written without it are still to load, and is best put last in the
// name list, because the indexes below follow that list from f[0] to f[23].
JsonResult<SafetyState> state_from_value(const Value& v) {
  auto f = TW_TRY(members(v, "SafetyState",
                          {"settings",        "pending",     "spends",          "paid",
                           "scheduled",       "next_id",     "chain_time",      "paused_until",
                           "pause_from_sync", "family",      "chat_generation", "ended_plans",
                           "claims",          "generation",  "finality_mark",   "usd",
                           "swap_next",       "swap_locked", "swap_handed_out", "swap_unlocked",
                           "pinned_on",       "folder",      "xmr_own_node",    "xmr_own_node_pending"},
                          {"settings", "spends", "paid", "scheduled", "next_id", "chain_time"}));
  SafetyState s;
  s.settings = TW_TRY(safety_settings_of(*f[0]));
  // Both null and absence leave pending empty. When a change is given, its settings follow the
  // strict rule of safety_settings_of, so both limits must be named.
  if (f[1] && !f[1]->is_null()) {
    auto p =
        TW_TRY(members(*f[1], "PendingChange", {"settings", "effective_at"}, {"settings", "effective_at"}));
    PendingChange change;
    change.settings = TW_TRY(safety_settings_of(*p[0]));
    change.effective_at = TW_TRY(json::as_u64(*p[1]));
    s.pending = change;
  }
  s.spends = TW_TRY(list_of<Spend>(f[2], spend_of));
  s.paid = TW_TRY(list_of<Paid>(f[3], paid_of));
  s.scheduled = TW_TRY(list_of<ScheduledSend>(f[4], scheduled_of));
  s.next_id = TW_TRY(json::as_u64(*f[5]));
  s.chain_time = TW_TRY(json::as_u64(*f[6]));
  s.paused_until = TW_TRY(opt_u64_of(f[7]));
  s.pause_from_sync = TW_TRY(or_default(f[8], bool_of, false));
  if (f[9] && !f[9]->is_null()) s.family = TW_TRY(family_of(*f[9]));
  s.chat_generation = TW_TRY(opt_u64_of(f[10]));
  s.ended_plans = TW_TRY(list_of<uint32_t>(f[11], u32_of));
  s.claims = TW_TRY(list_of<std::string>(f[12], text_of));
  // A text without a generation counts as generation 0.
  s.generation = TW_TRY(or_default(f[13], u64_of, uint64_t{0}));
  // The two halves of the mark come together or not at all: a mark with just a target is refused.
  if (f[14] && !f[14]->is_null()) {
    auto m = TW_TRY(members(*f[14], "FinalityMark", {"target", "source"}, {"target", "source"}));
    FinalityMark mark;
    mark.target = TW_TRY(json::as_u64(*m[0]));
    mark.source = TW_TRY(json::as_u64(*m[1]));
    s.finality_mark = mark;
  }
  // Absence keeps the default bucket with its default limits. There is no null test as for the
  // optional records, so "usd":null reaches the reader and is refused.
  if (f[15]) s.usd = TW_TRY(usd_bucket_from_value(*f[15]));
  // Limited to 32 bits: 4294967296 is an error and is not cut down to 0.
  s.swap_next = TW_TRY(or_default(f[16], u32_of, uint32_t{0}));
  s.swap_locked = TW_TRY(list_of<uint32_t>(f[17], u32_of));
  // Holds 64-bit numbers, unlike the two swap lists on either side of it, which hold 32-bit ones.
  s.swap_handed_out = TW_TRY(list_of<uint64_t>(f[18], u64_of));
  s.swap_unlocked = TW_TRY(list_of<uint32_t>(f[19], u32_of));
  s.pinned_on = TW_TRY(opt_text_of(f[20]));
  s.folder = TW_TRY(opt_text_of(f[21]));
  s.xmr_own_node = TW_TRY(opt_text_of(f[22]));
  // The same null-or-absent rule as for the other pending change; a node that is given needs both
  // its url and its time.
  if (f[23] && !f[23]->is_null()) {
    auto p = TW_TRY(members(*f[23], "PendingXmrNode", {"url", "effective_at"}, {"url", "effective_at"}));
    PendingXmrNode node;
    node.url = TW_TRY(json::as_string(*p[0]));
    node.effective_at = TW_TRY(json::as_u64(*p[1]));
    s.xmr_own_node_pending = std::move(node);
  }
  return s;
}

Result<SafetyState, JsonError> SafetyState::from_json(std::string_view text) {
  // The pointers that members hands out point into v, so v has to live until the state has been
  // built. Anything but white space after the JSON value is refused here.
  const Value v = TW_TRY(json::parse(text));
  return state_from_value(v);
}

}  // namespace tallwick::wallet_core::safety
