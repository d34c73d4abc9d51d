// The coin, fund and mempool methods, and the one that submits a
// transaction. Coin scans lock the chain; the mempool views lock the mempool.
#include <fmt/format.h>

#include "components/common/address.h"
#include "components/node/rpc/methods.h"
#include "components/node/services/balances.h"

namespace tallwick::node::rpc::methods {

namespace json = common::json;

namespace {

// A lock that does not encode under the network's prefix becomes JSON null, so the answer still
// carries the field and the call does not fail over it.
json::Value address_of(const Hash32& lock, const consensus::Params& params) {
  auto a = common::address::encode(params.address_prefix, lock);
  return a ? json::Value::string(std::move(*a)) : json::Value::null();
}

// Takes the object that balance_json builds for the lock and adds the address to it, so both funds
// in getfundinfo have the same shape.
Answer fund(Node& node, const Hash32& lock) {
  auto b = balance_json(node, lock);
  if (!b) return fail(RpcError::failed(b.error().text()));
  b->add("address", address_of(lock, node.params()));
  return std::move(*b);
}

}  // namespace

Answer gettxout(Connections& conn, ParamList params) {
  const Hash32 txid = TW_TRY(param_hash(params, "txid"));
  const uint64_t index = TW_TRY(param_u64(params, 1, "output index"));
  // The parameter is read as 64 bits but an OutPoint holds 32. Without this check 4294967296 would
  // be cut to 0 by the cast below and the answer would describe output 0.
  if (index > UINT32_MAX) return fail(RpcError::invalid_params("output index out of range"));
  Node& node = conn.node();
  auto coin = node.chain.with_lock([&](chain::Chain& c) {
    return c.coin(consensus::OutPoint{txid, static_cast<uint32_t>(index)});
  });
  // Two layers are unwrapped here: the outer one fails when the lookup itself failed, which is an
  // error, while an empty inner one means there is no such coin, which is a normal answer of null.
  if (!coin) return fail(RpcError::failed(coin.error().text()));
  if (!*coin) return json::Value::null();
  const consensus::CoinEntry& e = **coin;
  json::Value o = json::Value::object();
  o.add("address", address_of(e.output.lock, node.params()))
      .add("amount_units", json::Value::u64(e.output.amount))
      .add("coinbase", json::Value::boolean(e.coinbase))
      .add("height", json::Value::u64(e.height))
      .add("kind", json::Value::string(std::string(e.output.kind.short_name())));
  return o;
}

Answer getbalance(Connections& conn, ParamList params) {
  const Hash32 lock = TW_TRY(param_address(params, 0, conn.node().params()));
  auto b = balance_json(conn.node(), lock);
  if (!b) return fail(RpcError::failed(b.error().text()));
  return std::move(*b);
}

Answer listunspent(Connections& conn, ParamList params) {
  const Hash32 lock = TW_TRY(param_address(params, 0, conn.node().params()));
  auto rows = unspent_rows(conn.node(), lock);
  if (!rows) return fail(RpcError::failed(rows.error().text()));
  return std::move(*rows);
}

Answer getfundinfo(Connections& conn, ParamList) {
  Node& node = conn.node();
  // TW_TRY leaves the method at the first failure, so an answer has both funds or is an error.
  json::Value dev = TW_TRY(fund(node, node.params().dev_fund_lock_id));
  json::Value lp = TW_TRY(fund(node, node.params().lp_fund_lock_id));
  json::Value o = json::Value::object();
  o.add("dev_fund", std::move(dev)).add("liquidity_pool", std::move(lp));
  return o;
}

Answer getrawmempool(Connections& conn, ParamList) {
  json::Value out = json::Value::array();
  // The ids are encoded while the pool is locked, so the list shows the pool at one moment. They
  // are written in their own byte order, not reversed.
  conn.node().mempool.with_lock([&](const Mempool& pool) {
    // The entries' map is ordered by id bytes.
    for (const auto& [txid, entry] : pool.entries()) out.push(json::Value::string(hex::encode(txid)));
  });
  return out;
}

Answer getmempoolentry(Connections& conn, ParamList params) {
  const Hash32 txid = TW_TRY(param_hash(params, "txid"));
  Node& node = conn.node();
  // The transaction and its fee are fetched under one lock. With two locks the entry could leave
  // the pool in between and the halves would not match.
  auto [tx, fee] = node.mempool.with_lock(
      [&](const Mempool& pool) { return std::pair(pool.get(txid), pool.fee_of(txid)); });
  // An id that is not in the pool is answered with null, not with an error.
  if (!tx || !fee) return json::Value::null();
  json::Value outputs = json::Value::array();
  for (const consensus::TxOutput& out : tx->outputs) {
    json::Value o = json::Value::object();
    o.add("address", address_of(out.lock, node.params())).add("amount_units", json::Value::u64(out.amount));
    outputs.push(std::move(o));
  }
  json::Value o = json::Value::object();
  o.add("fee_units", json::Value::u64(*fee))
      .add("outputs", std::move(outputs))
      .add("txid", json::Value::string(hex::encode(txid)));
  return o;
}

Answer sendrawtransaction(Connections& conn, ParamList params) {
  const std::string text = TW_TRY(param_str(params, "transaction hex"));
  // Text that is not hex and bytes that do not decode are both the caller's mistake and give
  // invalid_params. A transaction that decodes but is refused by submit_transaction gives a failed
  // error instead.
  auto bytes = hex::decode(text);
  if (!bytes) return fail(RpcError::invalid_params("transaction is not valid hex"));
  auto tx = common::codec::decode_all(*bytes, consensus::Transaction::decode);
  if (!tx) return fail(RpcError::invalid_params(tx.error().text()));
  auto id = conn.node().submit_transaction(*tx);
  if (!id) return fail(RpcError::failed(id.error().text()));
  return json::Value::string(hex::encode(*id));
}

}  // namespace tallwick::node::rpc::methods
