/*
 * Derives a wallet's record name and MAC key from its seed, and reads, merges and writes the
 * authenticated record through a PinStore. open() must come first: the PinContext it returns
 * carries the store, key, entry name and install id that the other steps use. store() loads the
 * current record, raises its marks and writes it back with a new MAC, while from_json() accepts a
 * text only when its MAC and its shape both hold. verdict() then compares a loaded record with the
 * wallet folder's safety file.
 */
#include "components/wallet-core/keys/rollback_pin.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "components/common/json.h"
#include "components/wallet-core/keys/crypto.h"

namespace tallwick::wallet_core {

std::string RollbackPinError::text() const {
  switch (kind) {
    case Kind::KeyDerivation:
      return "key derivation";
    case Kind::Random:
      return "the operating system's random number generator failed";
    case Kind::Store:
      return store ? store->text() : std::string();
  }
  return {};
}

namespace rollback_pin {

namespace {

namespace json = common::json;

// Upper-case digits are refused, so an id has one spelling and can be compared as text.
bool lower_hex(std::string_view s, std::size_t digits) {
  if (s.size() != digits) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string hmac_hex(const PinContext& ctx, std::string_view text, std::size_t bytes) {
  Hash32 h = crypto::hmac_sha256(ctx.mac_key.view(), as_bytes(text));
  return hex::encode(ByteView(h).first(bytes));
}

std::optional<std::string> string_of(const json::Value* v) {
  if (!v) return std::nullopt;
  auto s = json::as_string(*v);
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

// [[folder id, x], ...] with no folder id twice.
template <class Read>
bool read_pairs(const json::Value* v, Read read_second) {
  // A missing value or one that is not an array fails; an empty array passes. On failure the
  // callback may already have filled part of the record, so the caller must discard it.
  if (!v || v->type() != json::Value::Type::Array) return false;
  for (const auto& pair : v->items()) {
    if (pair.type() != json::Value::Type::Array || pair.items().size() != 2) return false;
    auto id = string_of(&pair.items()[0]);
    if (!id || !read_second(*id, pair.items()[1])) return false;
  }
  return true;
}

}  // namespace

bool is_folder_id(std::string_view s) { return lower_hex(s, 32); }

// The network name goes into both HKDF labels, so one seed gets a separate entry and MAC key per
// network. A store failure while reading the install id ends the call; only an absent or malformed
// id is replaced.
Result<PinContext, RollbackPinError> open(std::shared_ptr<PinStore> store, const Secret<64>& seed,
                                          common::Network network) {
  const std::string net(common::network::name(network));
  Secret<32> prk = crypto::hkdf_extract(seed.view());
  auto id = crypto::hkdf_expand(prk, as_bytes("tallwick/rollback-pin/v1|id|" + net), 16);
  auto mac = crypto::hkdf_expand(prk, as_bytes("tallwick/rollback-pin/v1|mac|" + net), 32);
  if (!id || !mac) return fail(RollbackPinError::of(RollbackPinError::Kind::KeyDerivation));
  PinContext ctx;
  std::memcpy(ctx.mac_key.data(), mac->data(), 32);
  ctx.network = net;
  ctx.entry = fmt::format("wallet-{}-{}", net, hex::encode(id->view()));
  auto install = store->read("install");
  if (!install) return fail(RollbackPinError::of(std::move(install).error()));
  if (*install && is_folder_id(**install)) {
    ctx.install = **install;
  } else {
    // 16 random bytes become 32 hex digits, the form is_folder_id() accepts at the next open. The
    // id is written before the context is returned, so a context never carries an id the store has
    // not accepted.
    ByteArray<16> fresh;
    if (!crypto::random_bytes(fresh.data(), fresh.size()))
      return fail(RollbackPinError::of(RollbackPinError::Kind::Random));
    ctx.install = hex::encode(fresh);
    auto w = store->write("install", ctx.install);
    if (!w) return fail(RollbackPinError::of(std::move(w).error()));
  }
  // Must come before the move below, which empties `store`.
  ctx.other_installs = store->installs();
  ctx.store = std::move(store);
  return ctx;
}

// The network and entry name are covered though the JSON does not hold them, so a record checked
// under another entry name fails the MAC. The maps iterate in id order, which gives the same text
// whatever order the JSON pairs had.
std::string mac_text(const PinContext& ctx, const Stored& r) {
  std::string gens, tags;
  for (const auto& [id, n] : r.generations) gens += fmt::format("{}{}={}", gens.empty() ? "" : ",", id, n);
  for (const auto& [id, t] : r.tags) tags += fmt::format("{}{}={}", tags.empty() ? "" : ",", id, t);
  // An absent mark prints as 0|0|0 and a real mark of zeros as 1|0|0, so the MAC tells the two
  // apart.
  FinalityMark f = r.finality.value_or(FinalityMark{});
  return fmt::format("tallwick/rollback-pin/v3|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", ctx.network, ctx.entry, gens,
                     tags, r.finality ? 1 : 0, f.target, f.source, r.swap_next, r.sealed ? "true" : "false",
                     r.install);
}

std::string to_json(const PinContext& ctx, const Stored& r) {
  json::Value gens = json::Value::array(), tags = json::Value::array();
  for (const auto& [id, n] : r.generations)
    gens.push(json::Value::array({json::Value::string(id), json::Value::u64(n)}));
  for (const auto& [id, t] : r.tags)
    tags.push(json::Value::array({json::Value::string(id), json::Value::string(t)}));
  json::Value v = json::Value::object();
  v.add("v", json::Value::u64(3))
      .add("generations", std::move(gens))
      .add("tags", std::move(tags))
      .add("finality", r.finality ? json::Value::array({json::Value::u64(r.finality->target),
                                                        json::Value::u64(r.finality->source)})
                                  : json::Value::null())
      .add("swap_next", json::Value::u64(r.swap_next))
      .add("sealed", json::Value::boolean(r.sealed))
      .add("install", json::Value::string(r.install))
      .add("mac", json::Value::string(hmac_hex(ctx, mac_text(ctx, r), 32)));
  return json::dump(v);
}

std::optional<Stored> from_json(const PinContext& ctx, std::string_view text) {
  if (text.size() > kMaxEntryBytes) return std::nullopt;
  auto doc = json::parse(text);
  if (!doc) return std::nullopt;
  auto f = json::fields(*doc, "Stored",
                        {"v", "generations", "tags", "finality", "swap_next", "sealed", "install", "mac"}, 0);
  if (!f) return std::nullopt;
  const auto& m = *f;
  // Index 3, "finality", may be missing; it then reads like null.
  for (std::size_t i : {0u, 1u, 2u, 4u, 5u, 6u, 7u})
    if (!m[i]) return std::nullopt;
  auto v = json::as_u64(*m[0]);
  if (!v || *v != 3) return std::nullopt;
  Stored r;
  auto install = string_of(m[6]);
  if (!install || !is_folder_id(*install)) return std::nullopt;
  r.install = *install;
  bool gens_ok = read_pairs(m[1], [&](const std::string& id, const json::Value& n) {
    auto g = json::as_u64(n);
    return g && is_folder_id(id) && r.generations.emplace(id, *g).second;
  });
  if (!gens_ok || m[1]->items().size() > 8) return std::nullopt;
  // Generations are read first because a tag is accepted only for a folder that has a generation.
  bool tags_ok = read_pairs(m[2], [&](const std::string& id, const json::Value& t) {
    auto tag = string_of(&t);
    return tag && is_folder_id(id) && r.generations.count(id) && lower_hex(*tag, 16) &&
           r.tags.emplace(id, *tag).second;
  });
  if (!tags_ok) return std::nullopt;
  if (m[3] && !m[3]->is_null()) {
    if (m[3]->type() != json::Value::Type::Array || m[3]->items().size() != 2) return std::nullopt;
    auto t = json::as_u64(m[3]->items()[0]), s = json::as_u64(m[3]->items()[1]);
    if (!t || !s) return std::nullopt;
    r.finality = FinalityMark{*t, *s};
  }
  auto swap_next = json::as_u32(*m[4]);
  auto sealed = json::as_bool(*m[5]);
  if (!swap_next || !sealed) return std::nullopt;
  r.swap_next = *swap_next;
  r.sealed = *sealed;
  auto mac_hex = string_of(m[7]);
  auto mac = mac_hex ? hex::decode(*mac_hex) : std::nullopt;
  if (!mac || mac->size() != 32) return std::nullopt;
  Hash32 want = crypto::hmac_sha256(ctx.mac_key.view(), as_bytes(mac_text(ctx, r)));
  if (sodium_memcmp(want.data(), mac->data(), 32) != 0) return std::nullopt;
  return r;
}

// A failed read is returned as an error and not as Damaged, so callers can tell a store that did
// not answer from a record that does not check out.
Result<LoadedPin, PinStoreError> load(const PinContext& ctx) {
  auto text = TW_TRY(ctx.store->read(ctx.entry));
  LoadedPin out;
  if (!text) return out;
  auto r = from_json(ctx, *text);
  if (!r) {
    out.kind = LoadedPin::Kind::Damaged;
    return out;
  }
  out.kind = LoadedPin::Kind::Present;
  out.record = std::move(*r);
  return out;
}

// Numbers are merged by taking the larger, and `sealed` stays set once set, so a stale update
// cannot lower a mark. `update.install` replaces the recorded id and must be a valid one, since
// from_json() refuses a record without it.
Result<Stored, RollbackPinError> store(const PinContext& ctx, const Stored& update) {
  auto loaded = load(ctx);
  if (!loaded) return fail(RollbackPinError::of(std::move(loaded).error()));
  Stored r = loaded->kind == LoadedPin::Kind::Present ? loaded->record : Stored{};
  for (const auto& [id, n] : update.generations) {
    auto [it, added] = r.generations.emplace(id, n);
    if (!added) it->second = std::max(it->second, n);
  }
  // from_json() accepts at most eight folders. With eight recorded and one new folder, one is
  // dropped.
  while (r.generations.size() > 8) {
    // The oldest folder not named in this update; the map's order breaks ties
    // by the lowest folder id.
    auto drop = r.generations.end();
    for (auto it = r.generations.begin(); it != r.generations.end(); ++it)
      if (!update.generations.count(it->first) && (drop == r.generations.end() || it->second < drop->second))
        drop = it;
    if (drop == r.generations.end()) break;
    r.generations.erase(drop);
  }
  for (const auto& [id, t] : update.tags) r.tags[id] = t;
  // A tag must go with its folder, because from_json() refuses a tag without a generation.
  std::erase_if(r.tags, [&](const auto& kv) { return !r.generations.count(kv.first); });
  // The two halves are raised separately: {7, 3} merged with {5, 9} gives {7, 9}.
  if (r.finality && update.finality)
    r.finality = FinalityMark{std::max(r.finality->target, update.finality->target),
                              std::max(r.finality->source, update.finality->source)};
  else if (update.finality)
    r.finality = update.finality;
  r.swap_next = std::max(r.swap_next, update.swap_next);
  r.sealed = r.sealed || update.sealed;
  r.install = update.install;
  auto w = ctx.store->write(ctx.entry, to_json(ctx, r));
  if (!w) return fail(RollbackPinError::of(std::move(w).error()));
  return r;
}

std::optional<uint64_t> folder_generation(const Stored& r, const std::string& folder_id) {
  auto it = r.generations.find(folder_id);
  if (it == r.generations.end()) return std::nullopt;
  return it->second;
}

// If two folders carry the tag, the lowest folder id wins, as the map is walked in order.
std::optional<std::string> folder_by_path_tag(const Stored& r, const std::string& tag) {
  for (const auto& [id, t] : r.tags)
    if (t == tag && r.generations.count(id)) return id;
  return std::nullopt;
}

// The canonical path gives one folder one tag, however it is spelled or reached through symlinks.
// When it cannot be resolved, the path is used as given.
std::string path_tag(const PinContext& ctx, const std::filesystem::path& wallet_folder) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(wallet_folder, ec);
  const std::string p = ec ? wallet_folder.string() : canonical.string();
  return hmac_hex(ctx, "tallwick/rollback-pin/path|" + p, 8);
}

// The value depends on the install id, so one written under another id does not match here.
std::string groups_value(const PinContext& ctx) {
  return hmac_hex(ctx, "tallwick/rollback-pin/groups|" + ctx.install, 16);
}

Result<bool, PinStoreError> groups_match(const PinContext& ctx) {
  auto v = TW_TRY(ctx.store->read(ctx.entry + "-groups"));
  return v && *v == groups_value(ctx);
}

Result<void, PinStoreError> write_groups(const PinContext& ctx) {
  return ctx.store->write(ctx.entry + "-groups", groups_value(ctx));
}

bool is_this_install(const PinContext& ctx, const std::string& id) {
  return id == ctx.install ||
         std::find(ctx.other_installs.begin(), ctx.other_installs.end(), id) != ctx.other_installs.end();
}

RollbackVerdict verdict(const PinContext& ctx, const LoadedPin& loaded, bool upgraded_now,
                        const SafetyFacts& safety, const std::optional<std::string>& meta_folder) {
  using V = RollbackVerdict;
  if (upgraded_now) return V::OlderCopy;
  if (loaded.kind != LoadedPin::Kind::Present)
    return safety.readable && safety.pinned_on == ctx.install ? V::RecordMissing : V::Fine;
  if (!safety.readable || !safety.folder) return V::OlderCopy;
  if (meta_folder && *meta_folder != *safety.folder) return V::OlderCopy;
  if (auto recorded = folder_generation(loaded.record, *safety.folder)) {
    // Recorded 5 and read 4 is an older copy; 5 or 6 passes on to the install check.
    if (safety.generation < *recorded) return V::OlderCopy;
    return safety.pinned_on.empty() || is_this_install(ctx, safety.pinned_on) ? V::Fine : V::OlderCopy;
  }
  // The record does not know this folder, so only the pinning install decides: none or another id
  // of this computer is fine, the current id means its entry is missing, a foreign id means an
  // older copy.
  if (safety.pinned_on.empty()) return V::Fine;
  if (safety.pinned_on == ctx.install) return V::RecordMissing;
  return is_this_install(ctx, safety.pinned_on) ? V::Fine : V::OlderCopy;
}

}  // namespace rollback_pin
}  // namespace tallwick::wallet_core
