// The mining methods: templates and solved blocks for outside miners,
// in-process generation on regtest, and the merged-mining pair whose work
// items live in the work server.
#include <fmt/format.h>

#include <algorithm>

#include "components/common/uint256.h"
#include "components/consensus/pow/pow.h"
#include "components/node/rpc/methods.h"
#include "components/node/services/work_server.h"

namespace tallwick::node::rpc::methods {

namespace json = common::json;

namespace {

// The largest count that generatetoaddress takes in one call: 1000 is accepted, 1001 is refused
// before any block is made.
constexpr uint64_t kMaxGenerate = 1000;
constexpr uint64_t kMergedChainId = consensus::auxpow::kChainId;

// Always at least eight lowercase digits, padded with zeros on the left, so 0x0f is written as
// 0000000f.
std::string bits_hex(uint32_t bits) { return fmt::format("{:08x}", bits); }

// Writes the last byte of the hash first. The hash is taken by value, so reversing it leaves the
// caller's copy alone. submit_aux_block undoes this order for the hashes it gets back.
std::string reversed_hex(Hash32 h) {
  std::reverse(h.begin(), h.end());
  return hex::encode(h);
}

// Reads one string parameter as bytes. The position counts from zero, also in the error text; a
// missing parameter and one of another type give the same message. The not_hex text is used whole
// as the message when the string does not decode.
Result<Bytes, RpcError> hex_at(ParamList params, std::size_t position, std::string_view name,
                               std::string_view not_hex) {
  if (position >= params.size() || params[position].type() != json::Value::Type::String)
    return fail(RpcError::invalid_params(fmt::format("parameter {} ({}) must be a string", position, name)));
  auto bytes = hex::decode(params[position].str());
  if (!bytes) return fail(RpcError::invalid_params(std::string(not_hex)));
  return std::move(*bytes);
}

uint64_t next_height(Node& node) {
  return node.chain.with_lock([](const chain::Chain& c) { return c.tip_height() + 1; });
}

// Copies the configured payout out of its lock and takes its algorithm, falling back to Sha256d
// when no payout is set.
consensus::Algo default_aux_algo(Node& node) {
  auto payout = node.mm_payout.with_lock([](const std::optional<AuxPayout>& p) { return p; });
  return payout ? payout->algo : consensus::Algo::Sha256d;
}

// The merged-mining work object for a payout and an algorithm.
Answer create_aux_block(Node& node, const Hash32& payout, consensus::Algo algo) {
  auto served = work::serve_work(node, payout, static_cast<uint8_t>(algo));
  if (!served) return fail(RpcError::failed(served.error()));
  const consensus::Block& b = served->block;
  // The header holds the target in compact form, and the expansion can fail, so it is checked
  // before any field of the answer is built.
  auto target = consensus::pow::target_from_bits(b.header.bits);
  if (!target) return fail(RpcError::failed("the template's bits are malformed"));
  uint64_t paid = 0;
  // Counts only what the first transaction pays to the requested lock. With outputs of 70 to the
  // payout, 20 to another lock and 10 to the payout, coinbasevalue is 80. The emptiness check is
  // needed because front() on an empty vector is undefined.
  if (!b.transactions.empty()) {
    for (const auto& out : b.transactions.front().outputs)
      if (out.lock == payout) paid += out.amount;
  }
  // The target goes out least significant byte first, so a target of 1 starts with 01 and
  // continues with zeros. The same text is used for both _target and target.
  const std::string target_hex = hex::encode(uint256_to_le(*target));
  json::Value o = json::Value::object();
  o.add("_target", json::Value::string(target_hex))
      .add("algo", json::Value::string(std::string(consensus::algo_name(algo))))
      .add("bits", json::Value::string(bits_hex(b.header.bits)))
      .add("chainid", json::Value::u64(kMergedChainId))
      .add("coinbasevalue", json::Value::u64(paid))
      .add("hash", json::Value::string(reversed_hex(b.header.hash())))
      .add("height", json::Value::u64(served->height))
      .add("previousblockhash", json::Value::string(reversed_hex(b.header.prev_id)))
      .add("target", json::Value::string(target_hex));
  return o;
}

// Shared by submitauxblock and the two-parameter form of getauxblock, so both read the hash and
// the proof in the same way and give the same errors.
Answer submit_aux_block(Node& node, ParamList params) {
  Hash32 id = TW_TRY(param_hash(params, "hash"));
  const Bytes bytes = TW_TRY(hex_at(params, 1, "auxpow hex", "auxpow is not valid hex"));
  common::codec::Reader r(bytes);
  auto proof = consensus::auxpow::parse_submitted(r);
  if (!proof) return fail(RpcError::invalid_params(proof.error().text()));
  // The parser can succeed before the end of the input, so leftover bytes have to be refused here.
  if (!r.empty()) return fail(RpcError::invalid_params("bytes after the auxpow"));
  // create_aux_block hands out the hash reversed, and the caller sends it back that way. It must
  // be turned round again before the work server is asked about it.
  std::reverse(id.begin(), id.end());
  if (auto s = work::submit_aux(node, id, *proof); !s) return fail(RpcError::failed(s.error()));
  return json::Value::boolean(true);
}

}  // namespace

Answer getblocktemplate(Connections& conn, ParamList params) {
  Node& node = conn.node();
  const Hash32 payout = TW_TRY(param_address(params, 0, node.params()));
  // Sha256d stands unless the second parameter is a string. A string that names no known algorithm
  // is an error and does not fall back to the default.
  consensus::Algo algo = consensus::Algo::Sha256d;
  if (params.size() >= 2 && params[1].type() == json::Value::Type::String) {
    auto a = consensus::algo_from_name(params[1].str());
    if (!a)
      return fail(
          RpcError::invalid_params("parameter 1 (algorithm) must be sha256d, scrypt, randomx or kawpow"));
    algo = *a;
  }
  auto b = work::block_template(node, payout, static_cast<uint8_t>(algo));
  if (!b) {
    // The work server reports either a ready text, passed on as it is, or an algorithm, which is
    // worded through TemplateError.
    const WorkError& e = b.error();
    if (e.kind == WorkError::Kind::Text) return fail(RpcError::failed(e.text));
    return fail(RpcError::failed(
        chain::TemplateError::with_algo(chain::TemplateError::Kind::AlgorithmCapped, e.algo).text()));
  }
  json::Value o = json::Value::object();
  // Here previous_block_hash is in the header's own byte order, unlike previousblockhash in
  // create_aux_block, which is reversed. The hex field is the whole encoded block, in the form
  // submitblock decodes.
  o.add("bits", json::Value::string(bits_hex(b->header.bits)))
      .add("height", json::Value::u64(next_height(node)))
      .add("hex", json::Value::string(hex::encode(common::codec::to_bytes(*b))))
      .add("previous_block_hash", json::Value::string(hex::encode(b->header.prev_id)))
      .add("transactions", json::Value::u64(b->transactions.size()));
  return o;
}

Answer submitblock(Connections& conn, ParamList params) {
  const std::string text = TW_TRY(param_str(params, "block hex"));
  auto bytes = hex::decode(text);
  if (!bytes) return fail(RpcError::invalid_params("block is not valid hex"));
  auto block = common::codec::decode_all(*bytes, consensus::Block::decode);
  if (!block) return fail(RpcError::invalid_params(block.error().text()));
  // Bad hex or a bad encoding has already been answered with invalid_params, so a failure here
  // means that the work server refused a well-formed block.
  if (auto s = work::submit_block(conn.node(), *block); !s) return fail(RpcError::failed(s.error()));
  return json::Value::string(hex::encode(block->id()));
}

Answer generatetoaddress(Connections& conn, ParamList params) {
  Node& node = conn.node();
  // Checked before the parameters are read, so on other networks the answer is this error whatever
  // was passed.
  if (node.params().network != common::Network::Regtest)
    return fail(RpcError::failed("in-process block generation is only available on regtest"));
  const uint64_t count = TW_TRY(param_u64(params, 0, "block count"));
  if (count > kMaxGenerate)
    return fail(RpcError::invalid_params(fmt::format("at most {} blocks per call", kMaxGenerate)));
  const Hash32 payout = TW_TRY(param_address(params, 1, node.params()));
  json::Value ids = json::Value::array();
  // Each round must accept its block before the next template is made, so that the next block can
  // build on it. A failure in any round ends the call with an error in place of the id list, and
  // blocks accepted in earlier rounds are not undone. A count of 0 gives an empty array.
  for (uint64_t i = 0; i < count; ++i) {
    auto b = node.block_template(payout);
    if (!b) return fail(RpcError::failed(b.error().text()));
    // No lock is held while the nonce is searched.
    if (auto g = consensus::pow::grind_nonce(b->header, node.params()); !g)
      return fail(RpcError::failed(g.error().text()));
    if (auto r = node.accept_block(*b); !r) return fail(RpcError::failed(r.error().text()));
    ids.push(json::Value::string(hex::encode(b->id())));
  }
  return ids;
}

Answer createauxblock(Connections& conn, ParamList params) {
  Node& node = conn.node();
  const Hash32 payout = TW_TRY(param_address(params, 0, node.params()));
  // The configured payout's algorithm is handed over as the default, although the payout address
  // itself comes from the caller.
  const consensus::Algo algo = TW_TRY(param_aux_algo(params, default_aux_algo(node)));
  return create_aux_block(node, payout, algo);
}

Answer getauxblock(Connections& conn, ParamList params) {
  Node& node = conn.node();
  // The number of parameters selects the action: none asks for work on the configured payout, two
  // submit a proof, and any other number is refused. Without a configured payout there is nobody
  // to pay, so asking for work fails.
  if (params.empty()) {
    auto payout = node.mm_payout.with_lock([](const std::optional<AuxPayout>& p) { return p; });
    if (!payout)
      return fail(RpcError::failed(
          "no payout address for getauxblock: start the node with --aux-address, or call createauxblock "
          "<address>"));
    return create_aux_block(node, payout->payout, payout->algo);
  }
  if (params.size() == 2) return submit_aux_block(node, params);
  return fail(RpcError::invalid_params("getauxblock takes no parameters, or a hash and an auxpow"));
}

Answer submitauxblock(Connections& conn, ParamList params) { return submit_aux_block(conn.node(), params); }

}  // namespace tallwick::node::rpc::methods
