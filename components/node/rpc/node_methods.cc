// The methods that act on the node itself and its peer layer.
#include "components/node/rpc/methods.h"

#include <fmt/format.h>

#include <map>

#include "base/checked.h"
#include "components/common/address.h"
#include "components/common/clock.h"
#include "components/common/utf8.h"

namespace tallwick::node::rpc::methods {

namespace json = common::json;

namespace {

// Some keys differ from the field behind them: chat is relay_client, and height_at_connect is
// start_height, not a height that this method looks up now.
json::Value peer_object(const PeerInfo& p) {
  json::Value o = json::Value::object();
  o.add("address", json::Value::string(p.addr.to_string()))
      .add("chat", json::Value::boolean(p.relay_client))
      .add("client", json::Value::boolean(p.client))
      .add("height_at_connect", json::Value::u64(p.start_height))
      .add("id", json::Value::u64(p.id))
      .add("inbound", json::Value::boolean(p.inbound))
      .add("key", json::Value::string(hex::encode(p.static_key)))
      .add("protocol", json::Value::u64(p.protocol));
  return o;
}

// a x 10,000 / b, the product saturating; 0 when b is 0.
uint64_t basis_points(uint64_t a, uint64_t b) {
  // The division rounds down: 3 of 4 gives 7500 and 1 of 3 gives 3333. Zero for an empty
  // denominator lets a node with no rounds or votes yet still be reported.
  if (b == 0) return 0;
  uint64_t product = 0;
  // A wrapped product could turn a large share into a tiny one; the saturated product errs by
  // capping the result.
  if (__builtin_mul_overflow(a, uint64_t{10'000}, &product)) product = UINT64_MAX;
  return product / b;
}

// The bytes as text, each byte that starts no valid sequence shown as U+FFFD.
std::string lossy_text(ByteView raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    const uint8_t c = raw[i];
    // The top bits of the first byte give the length of the sequence: 0xc3 announces two bytes,
    // 0xe2 three. Continuation bytes such as 0x82, and bytes from 0xf8 up, can't start a sequence
    // and get 0.
    const std::size_t len = c < 0x80           ? 1
                            : (c >> 5) == 0x6  ? 2
                            : (c >> 4) == 0xe  ? 3
                            : (c >> 3) == 0x1e ? 4
                                               : 0;
    // The length test has to come before subspan, which must not be asked for bytes past the end.
    // The validity test then judges the whole sequence, as the first byte alone doesn't prove it.
    if (len && i + len <= raw.size() && common::utf8::valid(raw.subspan(i, len))) {
      out.append(reinterpret_cast<const char*>(raw.data() + i), len);
      i += len;
    } else {
      out += "\xef\xbf\xbd";
      // Only one byte is skipped, so the bytes after it are tried as starts of their own. The
      // bytes e2 82 41 become two replacement characters followed by the letter A.
      ++i;
    }
  }
  return out;
}

json::Value service_node_object(const Key33& key, const consensus::ServiceNodeEntry& e, const NodeTotals& t,
                                const consensus::Params& params) {
  auto reward = common::address::encode(params.address_prefix, e.payout_lock);
  // Stays null unless a commission change is waiting; then it becomes an object with the new rate
  // and the height recorded with it.
  json::Value pending = json::Value::null();
  if (e.pending_commission) {
    pending = json::Value::object();
    pending.add("commission_bp", json::Value::u64(e.pending_commission->commission_bps))
        .add("from", json::Value::u64(e.pending_commission->height));
  }
  json::Value o = json::Value::object();
  // Several keys differ from their fields: address is the entry's name, degraded is
  // commission_waived, new is joining and services is term_word. The name is raw bytes, so it
  // passes through lossy_text to become valid text. The stake figures come from the totals, not
  // from the registry entry.
  o.add("active", json::Value::boolean(e.active))
      .add("address", json::Value::string(lossy_text(e.name)))
      .add("carried", json::Value::u64(e.carried))
      .add("claimed_units", json::Value::u64(t.claimed))
      .add("commission_bp", json::Value::u64(e.commission_bps))
      .add("degraded", json::Value::boolean(e.commission_waived))
      .add("degraded_epochs", json::Value::u64(e.period_byte_2))
      .add("delegated_stakes", json::Value::u64(t.delegated_stakes))
      .add("inactive_epochs", json::Value::u64(e.period_byte))
      .add("new", json::Value::boolean(e.joining))
      .add("node_key", json::Value::string(hex::encode(key)))
      .add("pending_commission", std::move(pending))
      .add("pending_stakes", json::Value::u64(t.pending_stakes))
      .add("retiring", json::Value::boolean(e.retiring))
      .add("reward_address", reward ? json::Value::string(std::move(*reward)) : json::Value::null())
      .add("seats", json::Value::u64(e.seats))
      .add("self_stake_units", json::Value::u64(t.self_stake))
      .add("seq", json::Value::u64(e.sequence))
      .add("services", json::Value::u64(e.term_word));
  return o;
}

}  // namespace

// A stake can add its amount to two nodes. One of 100 delegated to A with a pending move to B adds
// 100 to claimed for both, one to A's delegated_stakes and one to B's pending_stakes, so the
// claimed sums over all nodes can exceed the total staked.
std::map<Key33, NodeTotals> node_totals(const consensus::DelegationState& registry,
                                        const std::vector<consensus::StakeEntry>& stakes) {
  auto claim = [](NodeTotals& t, uint64_t amount) { t.claimed = saturating::add(t.claimed, amount); };
  std::map<Key33, NodeTotals> totals;
  for (const consensus::StakeEntry& s : stakes) {
    std::optional<Key33> delegated, target;
    // The record found here holds both the current delegation and the requested change. A stake
    // without a record has neither and can count only as self stake.
    if (const auto pending = registry.find_pending(s.outpoint)) {
      if (pending->has_current()) delegated = pending->current;
      // Other kinds of change name no node to credit, so the target stays empty for them.
      if (pending->change == consensus::PendingChange::Delegate) target = pending->target;
    }
    if (delegated) {
      NodeTotals& d = totals[*delegated];
      claim(d, s.amount);
      ++d.delegated_stakes;
      // The amount was already claimed for this node just above. Keeping the target would claim a
      // stake of 100 as 200.
      if (target && *target == *delegated) target.reset();
    } else if (registry.service_node(s.voting_key)) {
      // Reached only when the voting key is a registered node's, so undelegated stakes of other
      // keys create no entry.
      NodeTotals& own = totals[s.voting_key];
      own.self_stake = saturating::add(own.self_stake, s.amount);
      claim(own, s.amount);
    }
    if (target) {
      NodeTotals& t = totals[*target];
      claim(t, s.amount);
      ++t.pending_stakes;
    }
  }
  return totals;
}

Answer getservicenodes(Connections& conn, ParamList) {
  Node& node = conn.node();
  uint64_t height = 0;
  // Height, registry and stakes are read under one lock, so they describe the same tip. The totals
  // and the JSON are made afterwards from the returned values, which keeps the chain lock short.
  auto loaded = node.chain.with_lock(
      [&](chain::Chain& c)
          -> chain::ChainResult<std::pair<consensus::DelegationState, std::vector<consensus::StakeEntry>>> {
        height = c.tip_height();
        auto registry = TW_TRY(c.delegation_registry());
        auto stakes = TW_TRY(c.load_stakes());
        return std::pair{std::move(registry), std::move(stakes)};
      });
  if (!loaded) return fail(RpcError::failed(loaded.error().text()));
  const auto& [registry, stakes] = *loaded;
  const std::map<Key33, NodeTotals> totals = node_totals(registry, stakes);
  json::Value nodes = json::Value::array();
  for (const auto& [key, entry] : registry.entries()) {
    // The totals hold only nodes that some stake touched. A registered node without stakes is
    // still listed, with zeros, while a total for a key outside the registry is not shown.
    const auto t = totals.find(key);
    nodes.push(service_node_object(key, entry, t == totals.end() ? NodeTotals{} : t->second, node.params()));
  }
  json::Value o = json::Value::object();
  // This is the registry's own count, not the length of the nodes array, which also lists entries
  // whose active flag is false.
  o.add("active_count", json::Value::u64(registry.node_count))
      .add("height", json::Value::u64(height))
      .add("min_self_stake_units", json::Value::u64(registry.min_self_stake))
      .add("nodes", std::move(nodes));
  return o;
}

Answer getserviceinfo(Connections& node, ParamList) {
  // An empty status means that no service node runs here, which is answered as an error and not as
  // zeros.
  const std::optional<ServiceNodeStatus> s = node.node().service_node_status();
  if (!s) return fail(RpcError::failed("this node isn't running as a helper node"));
  // Read once for the uptime. If the clock stands before started_at, the uptime is 0, because the
  // unsigned subtraction would wrap to a huge number.
  const uint64_t now = common::unix_now();
  json::Value o = json::Value::object();
  o.add("carried_bp", json::Value::u64(basis_points(s->carried_votes, s->signed_votes)))
      .add("connected_bp", json::Value::u64(basis_points(s->connected_rounds, s->rounds)))
      .add("node_key", json::Value::string(hex::encode(s->node_key)))
      .add("started_at", json::Value::u64(s->started_at))
      .add("uptime_secs", json::Value::u64(now > s->started_at ? now - s->started_at : 0))
      .add("votes_carried", json::Value::u64(s->carried_votes))
      .add("votes_signed", json::Value::u64(s->signed_votes));
  return o;
}

// A connection layer is made only for a node with its identity; no lock.
Answer getnodekey(Connections& node, ParamList) {
  return json::Value::string(hex::encode(node.node().identity()->static_key.public_key()));
}

Answer getpeerinfo(Connections& node, ParamList) {
  json::Value out = json::Value::array();
  for (const PeerInfo& p : node.peer_snapshot()) out.push(peer_object(p));
  return out;
}

Answer addnode(Connections& node, ParamList params) {
  const std::string text = TW_TRY(param_str(params, "peer address"));
  const std::optional<wire::SocketAddr> addr = wire::SocketAddr::parse(text);
  // Text that doesn't parse is the caller's mistake, while an address that parses but can't be
  // connected to gives a failed error. Success is answered with null.
  if (!addr) return fail(RpcError::invalid_params("peer address must look like 127.0.0.1:39333"));
  if (auto r = node.connect_to(*addr); !r) return fail(RpcError::failed(r.error().text()));
  return json::Value::null();
}

// Raises the stopping flag and ends every connection; answers at once and
// does not wait for the node's threads, which end when they see the flag
// or their closed connection.
Answer stop(Connections& node, ParamList) {
  node.shutdown();
  return json::Value::string("Tallwick node stopping");
}

}  // namespace tallwick::node::rpc::methods
