/*
 * Turns one peer request into the messages to send back and makes the asker's byte window pay for
 * the work. The entry point, answer, drops kinds that are not served, takes a flat charge for most
 * others, then picks a helper by the request's type. The helpers read records under the store's
 * lock, release it before encoding them, and may charge again for what they found.
 * load_block_for_peer and filter_at sit beneath several of them and share the serving cache, where
 * a cached block costs the asker as much as one read from the store.
 */
#include "components/node/peers/served_kinds.h"

#include <algorithm>

#include "components/common/codec.h"
#include "components/common/hash.h"
#include "components/node/services/tip_summaries.h"

namespace tallwick::node::serving {

namespace msg = wire::msg;
using Answers = std::vector<wire::Message>;

namespace {

// Flat prices for one header in a Headers answer, picked by the asker's protocol; the finished
// message is not measured.
constexpr uint64_t kBareHeaderBytes = 217;
constexpr uint64_t kHashedHeaderBytes = 249;

// Built with push_back so that the message is moved; an initializer list would copy it.
Answers one(wire::Message m) {
  Answers out;
  out.push_back(std::move(m));
  return out;
}

// Charges the answer's own size; an answer that cannot be afforded is not sent.
Answers if_affordable(const Window& w, wire::Message m) {
  // This comes on top of the flat charge already taken by answer: a payload of 2,000 bytes after a
  // flat 1,024 makes 3,024 in all.
  if (!w.charge(m.payload_len())) return {};
  return one(std::move(m));
}

// Lengths taken from the request feed these prices. A product that wrapped round could come out
// tiny and let a huge request through almost free, so it is pinned at the top of the range.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Keeps a pinned product pinned: UINT64_MAX plus kRequestCost stays UINT64_MAX, where plain
// addition would give 1,023.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// The ids of the request serve as a locator here, not as a list of things to fetch.
Answers block_ids(Node& node, const Window& w, const msg::Inventory& r) {
  auto ids = node.chain.with_lock([&](chain::Chain& c) { return c.ids_after_locator(r.ids, kMaxBlockIds); });
  // With nothing after the locator no message goes out, unlike headers, which sends an empty list.
  // Ten ids cost 320 bytes beyond the flat charge.
  if (ids.empty() || !w.charge(32 * ids.size())) return {};
  return one(msg::TxInventory{std::move(ids)});
}

// Answers in request order without a flat charge, since each block pays its own size inside
// load_block_for_peer. When the window runs out, the blocks gathered so far are still sent.
Answers blocks(Node& node, const Window& w, const msg::GetData& r) {
  Answers out;
  RepeatedIds<BlockId> seen;
  for (const BlockId& id : r.ids) {
    if (w.spent()) break;
    // A repeat whose first lookup sent nothing was recorded with size 0 and is skipped for free.
    // One that was sent costs its size again, though nothing more goes out.
    if (auto again = seen.repeat(id)) {
      if (*again != 0 && !w.charge_repeat(*again)) break;
      continue;
    }
    auto b = load_block_for_peer(node, w, id);
    seen.served(id, b ? b->size : 0);
    if (!b) {
      // Null means either not found or not affordable. A spent window ends the request, while an
      // unknown id is passed over and the next one tried.
      if (w.spent()) break;
      continue;
    }
    out.push_back(msg::Block{b->block});
  }
  return out;
}

// The header and proof pairs after a locator, a merged proof where the
// store holds one and the native proof elsewhere.
std::optional<std::vector<consensus::HeaderWithProof>> proven_headers(Node& node,
                                                                      const std::vector<Hash32>& locator) {
  auto got = node.chain.with_lock(
      [&](chain::Chain& c) { return c.headers_after_locator(locator, kMaxHeaders, kMaxHeaderBytes); });
  // A failed lookup and an empty result differ: the callers stay silent on the first and can still
  // send an empty list for the second.
  if (!got) return std::nullopt;
  std::vector<consensus::HeaderWithProof> out;
  out.reserve(got->size());
  // The store's pair has the proof first and the message's has the header first, so the two swap
  // places as they are moved.
  for (auto& [proof, header] : *got)
    out.push_back({std::move(header), proof ? std::move(*proof) : consensus::PowProof::native()});
  return out;
}

// Sums the encoded pairs alone, without the request number. header_chain and proven both use it,
// so neither is a cheaper way to the same headers.
uint64_t header_proofs_size(const std::vector<consensus::HeaderWithProof>& headers) {
  uint64_t n = 0;
  for (const auto& h : headers) n += common::codec::to_bytes(h).size();
  return n;
}

Answers header_chain(Node& node, const Window& w, const msg::GetHeaderProofs& r) {
  auto headers = proven_headers(node, r.locator);
  if (!headers || !w.charge(header_proofs_size(*headers))) return {};
  return one(msg::HeaderProofs{std::move(*headers)});
}

// Same lookup and price as header_chain, but the reply carries the request's number back.
Answers proven(Node& node, const Window& w, const msg::GetProvenHeaders& r) {
  auto headers = proven_headers(node, r.locator);
  if (!headers || !w.charge(header_proofs_size(*headers))) return {};
  return one(msg::ProvenHeaders{r.request_id, std::move(*headers)});
}

Answers headers(Node& node, const Asker& a, const msg::GetHeaders& r) {
  // Ids and index entries are read under one hold of the lock, so both describe the same state of
  // the chain.
  std::vector<consensus::HeaderWithHash> out = node.chain.with_lock([&](chain::Chain& c) {
    std::vector<consensus::HeaderWithHash> v;
    for (const BlockId& id : c.ids_after_locator(r.locator, kMaxHeaders)) {
      const chain::IndexEntry* e = c.index_entry(id);
      // A missing entry ends the list instead of leaving a gap in it.
      if (!e) break;
      v.push_back({e->header, e->proof_hash});
    }
    return v;
  });
  // Ten headers cost 2,170 bytes below protocol 30 and 2,490 from 30 on. An empty list skips this
  // charge and is still sent, so the asker gets its request number back.
  const uint64_t each = a.protocol < 30 ? kBareHeaderBytes : kHashedHeaderBytes;
  if (!out.empty() && !a.window.charge(each * out.size())) return {};
  return one(msg::Headers{r.request_id, std::move(out)});
}

Answers filters(Node& node, const Window& w, const msg::GetExtensions& r) {
  msg::Extensions out{r.start_height, {}};
  const uint32_t count = std::min(r.count, kMaxFilters);
  const uint64_t tip = node.chain.with_lock([](chain::Chain& c) { return c.tip_height(); });
  std::size_t total = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t h = r.start_height + i;
    // The sum is below start_height only if it wrapped round. The tip was read once before the
    // loop, so filter_at checks the height again against the chain as it then stands.
    if (h < r.start_height || h > tip || w.spent()) break;
    auto f = filter_at(node, w, h);
    if (!f) break;
    Bytes item;
    wire::encode_keyed_blob(item, f->first, f->second->filter.n, f->second->filter.data);
    // This total holds encoded filter bytes and limits the message; the window pays whole block
    // sizes inside filter_at. The limit is tested after the item is added, so the last filter may
    // carry the answer past kFilterAnswerBytes.
    total += item.size();
    out.items.push_back({f->first, f->second->filter.n, f->second->filter.data});
    if (total >= kFilterAnswerBytes) break;
  }
  return one(std::move(out));
}

Answers block_proof(Node& node, const Window& w, const msg::GetTail& r) {
  auto page = node.chain.with_lock([&](chain::Chain& c) { return c.served_votes(r.block_id); });
  if (!page || !*page) return {};
  return if_affordable(
      w, msg::Tail{r.block_id, std::move((*page)->votes), std::move((*page)->tail), (*page)->cancels_parent});
}

Answers mempool_ids(Node& node, const Window& w) {
  auto ids = node.mempool.with_lock([&](Mempool& m) -> std::optional<std::vector<consensus::Txid>> {
    // The price counts the whole pool, though at most kMaxMempoolIds ids go out: 8,000
    // transactions cost 256,000 bytes. Holding the lock across both steps keeps price and list on
    // the same pool.
    if (!w.charge(saturating_mul(32, m.size()))) return std::nullopt;
    return m.top_txids(kMaxMempoolIds);
  });
  if (!ids) return {};
  return one(msg::IdList{std::move(*ids)});
}

Answers txs(Node& node, const Window& w, const msg::IdQuery& r) {
  Answers out;
  RepeatedIds<consensus::Txid> seen;
  for (const consensus::Txid& id : r.ids) {
    if (w.spent()) break;
    if (auto again = seen.repeat(id)) {
      if (*again != 0 && !w.charge_repeat(*again)) break;
      continue;
    }
    auto tx = node.mempool.with_lock([&](Mempool& m) { return m.get(id); });
    // Recorded as 0 first, so that repeating an unknown id is free; the real size replaces it once
    // the transaction is paid for.
    seen.served(id, 0);
    if (!tx) continue;
    const uint64_t size = common::codec::to_bytes(*tx).size();
    if (!w.charge(size)) break;
    seen.served(id, size);
    out.push_back(msg::Tx{std::move(*tx)});
  }
  return out;
}

// Makes no charge of its own: the kLargeRequestCost taken by answer is the whole price.
Answers summary(Node& node) {
  auto s = tip_supply_summary(node);
  if (!s) return {};
  return one(status_of(*s));
}

Answers tx_page(Node& node, const Window& w, const msg::GetTxPage& r) {
  auto page = node.chain.with_lock([&](chain::Chain& c) { return c.served_tx_page(r.block_id, r.page); });
  if (!page || !*page) return {};
  msg::TxPage out{r.block_id, r.page, (*page)->last, (*page)->reference, {}};
  out.entries.reserve((*page)->entries.size());
  for (auto& e : (*page)->entries)
    out.entries.push_back({e.height, std::move(e.tx), e.index, std::move(e.branch)});
  return if_affordable(w, std::move(out));
}

Answers stake_page(Node& node, const Window& w, const msg::GetStakePage& r) {
  auto page = node.chain.with_lock([&](chain::Chain& c) { return c.stake_page(r.stake_root, r.page); });
  if (!page || !*page) return {};
  // p refers into page, and its lists are moved into the message, so page must stay alive until
  // then and not be read for them afterwards.
  chain::StakePage& p = **page;
  return if_affordable(w, msg::StakePage{r.stake_root, r.page, p.last, std::move(p.voting),
                                         std::move(p.remaining), std::move(p.registry), std::move(p.ffg)});
}

Answers block_extras(Node& node, const Window& w, const msg::GetFinality& r) {
  // The whole block is paid for here and the answer again below. Attestations and evidence are
  // copied, not moved, because the block is const and shared with the serving cache.
  auto b = load_block_for_peer(node, w, r.block_id);
  if (!b) return {};
  return if_affordable(w, msg::Finality{r.block_id, b->block.attestations, b->block.evidence});
}

Answers chain_state(Node& node, const Window& w, const msg::GetChainState& r) {
  auto state = node.chain.with_lock([&](chain::Chain& c) { return c.stake_chain_state(r.stake_root); });
  if (!state || !*state) return {};
  wire::Message m = msg::ChainState{r.stake_root, std::move(**state)};
  // A state too large to send gives way to a reply without one. A payload of 1,001,024 bytes goes
  // out whole, one of 1,001,025 does not, and the charge then follows the smaller message.
  if (m.payload_len() >= kChainStateAnswerLimit) m = msg::ChainState{r.stake_root, std::nullopt};
  return if_affordable(w, std::move(m));
}

Answers relay_post(const Window& w, const msg::RelayPost& r) {
  // A refused charge changes the result code but does not hold back the reply. A 100-byte envelope
  // costs 1,124.
  const bool paid = w.charge(saturating_add(r.envelope.size(), kRequestCost));
  return one(
      msg::PostResult{r.mailbox, common::hash::sha256(r.envelope), paid ? kPostNoRelay : kPostBudgetSpent});
}

// Two mailboxes cost 2 * 16,384 + 1,024 = 33,792 bytes.
Answers relay_fetch(const Window& w, const msg::RelayFetch& r) {
  // Charged whether it passes or not; the (empty) answer goes out either way.
  (void)w.charge(saturating_add(saturating_mul(kMailboxCost, r.mailboxes.size()), kRequestCost));
  return one(msg::RelayItems{});
}

Answers addrs(const Asker& a) {
  // One answer per connection, to inbound askers only. The flag is set even when the sample comes
  // out empty.
  if (!a.inbound || !a.book || !a.addrs_answered || *a.addrs_answered) return {};
  auto sample = a.book->with_lock([&](AddrBook& b) { return b.sample(kMaxAddrs, a.now, a.random); });
  msg::Addr out;
  for (const auto& [addr, time] : sample) out.addrs.push_back({addr, time});
  *a.addrs_answered = true;
  return one(std::move(out));
}

// The cost charged before anything is looked up.
uint64_t upfront_cost(const wire::Message& m) {
  // Zero leaves the price to the helper, which knows the block, envelope or mailbox count.
  // Deleting two hashes costs 17,408 + 2 * 64 = 17,536.
  switch (m.kind()) {
    case msg::GetData::kKind:
    case msg::RelayPost::kKind:
    case msg::RelayFetch::kKind:
      return 0;
    case msg::GetStatus::kKind:
    case msg::GetStakePage::kKind:
    case msg::GetChainState::kKind:
      return kLargeRequestCost;
    case msg::RelayDelete::kKind:
      return saturating_add(kDeleteCost,
                            saturating_mul(kDeleteHashCost, m.get<msg::RelayDelete>()->hashes.size()));
    default:
      return kRequestCost;
  }
}

}  // namespace

Window allowance_window(PeerAllowance& allowance, Node& node) {
  Window w;
  w.charge = [&allowance, &node](uint64_t bytes) { return allowance.charge_serving(node.now(), bytes); };
  w.spent = [&allowance, &node] {
    const ByteWindow b = allowance.serving();
    const uint64_t now = node.now();
    // Spent needs a reached limit and a window still running. The min guards against a clock
    // behind the start: with now 90 and start 100 the age is 0 rather than a huge wrapped number.
    return b.charged >= b.limit && now - std::min(now, b.start) < ByteWindow::kLength;
  };
  return w;
}

// The gate ahead of any charge. A kind missing here never reaches its branch in answer, while one
// listed here without a branch is charged and gets no reply, so the two must change together.
bool is_served_kind(uint8_t kind) {
  switch (kind) {
    case 3:
    case 5:
    case 11:
    case 13:
    case 15:
    case 17:
    case 19:
    case 20:
    case 22:
    case 24:
    case 26:
    case 28:
    case 29:
    case 31:
    case 33:
    case 35:
    case 39:
    case 42:
    case 44:
      return true;
    default:
      return false;
  }
}

Answers answer(Node& node, const Asker& a, const wire::Message& request) {
  if (!is_served_kind(request.kind())) return {};
  const Window& w = a.window;
  // A zero cost skips the call altogether. Charging 0 to an overdrawn window could be refused,
  // which would silence the relay replies that go out even when unpaid.
  if (const uint64_t cost = upfront_cost(request); cost != 0 && !w.charge(cost)) return {};
  return std::visit(
      [&](const auto& r) -> Answers {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, msg::Inventory>)
          return block_ids(node, w, r);
        else if constexpr (std::is_same_v<T, msg::GetData>)
          return blocks(node, w, r);
        else if constexpr (std::is_same_v<T, msg::GetHeaderProofs>)
          return header_chain(node, w, r);
        else if constexpr (std::is_same_v<T, msg::GetExtensions>)
          return filters(node, w, r);
        else if constexpr (std::is_same_v<T, msg::GetTail>)
          return block_proof(node, w, r);
        else if constexpr (std::is_same_v<T, msg::GetIdList>)
          return mempool_ids(node, w);
        else if constexpr (std::is_same_v<T, msg::IdQuery>)
          return txs(node, w, r);
        else if constexpr (std::is_same_v<T, msg::GetStatus>)
          return summary(node);
        else if constexpr (std::is_same_v<T, msg::GetRelayInfo>)
          return one(msg::RelayInfo{});
        else if constexpr (std::is_same_v<T, msg::RelayPost>)
          return relay_post(w, r);
        else if constexpr (std::is_same_v<T, msg::RelayFetch>)
          return relay_fetch(w, r);
        else if constexpr (std::is_same_v<T, msg::GetTxPage>)
          return tx_page(node, w, r);
        else if constexpr (std::is_same_v<T, msg::GetStakePage>)
          return stake_page(node, w, r);
        else if constexpr (std::is_same_v<T, msg::GetHeaders>)
          return headers(node, a, r);
        else if constexpr (std::is_same_v<T, msg::GetProvenHeaders>)
          return proven(node, w, r);
        else if constexpr (std::is_same_v<T, msg::GetFinality>)
          return block_extras(node, w, r);
        else if constexpr (std::is_same_v<T, msg::GetChainState>)
          return chain_state(node, w, r);
        else if constexpr (std::is_same_v<T, msg::GetAddr>)
          return addrs(a);
        else
          return {};
      },
      request.value);
}

wire::msg::Status status_of(const TipSummary& s) {
  msg::Status out;
  out.tip = s.tip;
  // Readers pick these by position, so the order must hold: index 0 is the height, 1 to 3 the
  // amounts, 4 the yield.
  out.values = {s.height, s.dev_fund, s.liquidity_pool, s.voting_stake, s.yield_bps};
  out.flag = s.voting_active;
  out.extra = std::pair<uint64_t, uint64_t>(s.issued, s.staked);
  return out;
}

std::shared_ptr<const ServedBlock> load_block_for_peer(Node& node, const Window& window, const BlockId& id) {
  std::shared_ptr<const ServedBlock> b;
  // Checked before the cache, which may still hold a block that has since left the active chain.
  const bool active = node.chain.with_lock([&](chain::Chain& c) { return c.is_on_active_chain(id); });
  if (!active) return nullptr;
  b = node.serving_cache.block(id);
  if (!b) {
    auto loaded = node.chain.with_lock([&](chain::Chain& c) { return c.load_block(id); });
    if (!loaded || !*loaded) return nullptr;
    const uint64_t size = common::codec::to_bytes(**loaded).size();
    b = std::make_shared<const ServedBlock>(ServedBlock{std::move(**loaded), size});
    // Cached before the charge, so a block this asker cannot afford is still ready for the next
    // one.
    node.serving_cache.put_block(id, b);
  }
  if (!window.charge(b->size)) return nullptr;
  return b;
}

std::optional<std::pair<BlockId, std::shared_ptr<const ServedFilter>>> filter_at(Node& node,
                                                                                 const Window& window,
                                                                                 uint64_t height) {
  const auto id = node.chain.with_lock([&](chain::Chain& c) -> std::optional<BlockId> {
    // A height equal to the size is already past the end, as the active list is indexed by height
    // from 0.
    if (height >= c.active().size()) return std::nullopt;
    return c.active()[height];
  });
  if (!id) return std::nullopt;
  // The cache is keyed by block id, not height, so after a chain switch the height leads to the
  // new block's filter. The stored block_size lets a hit be charged without loading the block.
  if (auto f = node.serving_cache.filter(*id)) {
    if (!window.charge(f->block_size)) return std::nullopt;
    return std::pair{*id, f};
  }
  // This call charges the block's size, so the miss path adds no charge of its own.
  auto b = load_block_for_peer(node, window, *id);
  if (!b) return std::nullopt;
  auto f =
      std::make_shared<const ServedFilter>(ServedFilter{consensus::filter::block_filter(b->block), b->size});
  node.serving_cache.put_filter(*id, f);
  return std::pair{*id, f};
}

}  // namespace tallwick::node::serving
