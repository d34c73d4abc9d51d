// The mining and chain-query methods against a regtest node in the process:
// templates ground and submitted with each outcome, merged mining with a
// real parent coinbase, generation, the chain overview, and the parameter
// errors of every method.
#include <gtest/gtest.h>

#include "components/common/address.h"
#include "components/node/peers/connections_testing.h"
#include "components/node/rpc/json_out.h"
#include "components/node/rpc/methods.h"
#include "components/node/rpc/rpc.h"
#include "components/node/services/node_testing.h"
#include "components/node/services/work_testing.h"
#include "components/node/store/chain_testing.h"

namespace tallwick::node::rpc {
namespace {

namespace json = common::json;

const consensus::Params& regtest() { return consensus::Params::for_network(common::Network::Regtest); }

// A connection layer over a node made for this call alone, so heights start at the genesis block
// and no test sees another's blocks. The node has to exist first, because the connection layer is
// created from it; tests reach it again through node().
std::shared_ptr<Connections> fresh_node(const consensus::Params& p = regtest()) {
  auto node = Node::create(chain::testing::memory_chain(p), testing::fixed_key(0x41));
  EXPECT_TRUE(node);
  auto net = Connections::create(*node);
  EXPECT_TRUE(net);
  return *net;
}

// Filling all 32 bytes with `n` gives each small number its own lock id, easy to tell apart in a
// failure message.
Hash32 lock_of(uint8_t n) {
  Hash32 h{};
  h.fill(n);
  return h;
}

// The same `n` under other parameters gives the same lock with another network's prefix, which is
// how the parameter table gets its testnet address.
std::string address(uint8_t n, const consensus::Params& p = regtest()) {
  return common::address::encode(p.address_prefix, lock_of(n)).value();
}

// Goes through rpc::call, so the name lookup and the key ordering are exercised with the method.
// `params` has to be the text of a JSON array; one that does not parse records a failure and the
// method runs with an empty list.
Answer run(const std::shared_ptr<Connections>& node, std::string_view method,
           std::string_view params = "[]") {
  auto v = json::parse(params);
  EXPECT_TRUE(v) << params;
  std::vector<json::Value> list = v ? v->items() : std::vector<json::Value>{};
  return call(*node, method, list);
}

// For calls meant to succeed. An error is recorded with its text and JSON null is returned so that
// the test can go on. Null is also a genuine answer of some methods, such as gettxout for an
// output that does not exist.
json::Value ok(const std::shared_ptr<Connections>& node, std::string_view method,
               std::string_view params = "[]") {
  auto a = run(node, method, params);
  EXPECT_TRUE(a) << method << " " << params << ": " << (a ? "" : a.error().text());
  return a ? *a : json::Value::null();
}

// Adds the quotes but escapes nothing, which is enough for the addresses, hex and algorithm names
// used here.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }
// A missing key reads as an empty text, so comparing it with a non-empty one fails as an ordinary
// expectation.
std::string str(const json::Value& o, const char* key) { return o.find(key) ? o.find(key)->str() : ""; }
// Unlike str, this needs the key to be present and to hold a non-negative integer, as both lookups
// are dereferenced at once.
uint64_t num(const json::Value& o, const char* key) { return json::as_u64(*o.find(key)).value(); }

// A text that is hex but no block records a failure and gives a default block, so later
// comparisons fail in turn. The text has to be valid hex.
consensus::Block decode_block(const std::string& text) {
  auto b = common::codec::decode_all(*hex::decode(text), consensus::Block::decode);
  EXPECT_TRUE(b);
  return b ? *b : consensus::Block{};
}

// Fetches a template paying address(payout), finds a nonce that meets its target and returns the
// hex that submitblock takes. Nothing is submitted here, so two calls in a row build on the same
// tip.
std::string ground_template(const std::shared_ptr<Connections>& node, uint8_t payout) {
  json::Value t = ok(node, "getblocktemplate", "[" + quoted(address(payout)) + "]");
  consensus::Block b = decode_block(str(t, "hex"));
  EXPECT_TRUE(consensus::pow::grind_nonce(b.header, regtest()));
  return hex::encode(common::codec::to_bytes(b));
}

uint64_t height(const std::shared_ptr<Connections>& node) {
  return json::as_u64(ok(node, "getblockcount")).value();
}

// --- Parameter errors ------------------------------------------------------

TEST(RpcParameters, EachMethodsReadersAnswerTheirCodeAndText) {
  // One node serves all the rows. Each row must fail and none adds a block, so the tip stays at
  // the genesis block and height 1 is already beyond it.
  auto node = fresh_node();
  const std::string a = quoted(address(1));
  const std::string testnet_addr =
      quoted(address(1, consensus::Params::for_network(common::Network::Testnet)));
  // The code tells a parameter that cannot be read (-32602) from a readable request that the node
  // cannot meet (-1): 63 hex digits are a bad parameter, while 64 digits naming no known block
  // give "block not found".
  struct Case {
    const char* method;
    std::string params;
    int32_t code;
    std::string text;  // empty: any text
  };
  // Limits are tried just outside their range: counts 0 and 201 for 1 to 200, 1001 blocks for a
  // limit of 1000, and output index 4294967296, one more than 32 bits hold. For the hex
  // parameters, "zz" has no hex digit and "abc" an odd number of them, while "00" is good hex that
  // does not decode as the object. The last row differs from a real method name only in case.
  const std::vector<Case> cases = {
      {"getblockhash", "[-1]", -32602, "parameter 0 (height) must be a number"},
      {"getblockhash", "[1.5]", -32602, "parameter 0 (height) must be a number"},
      {"getblockhash", "[\"1\"]", -32602, "parameter 0 (height) must be a number"},
      {"getblockhash", "[1]", -1, "height is beyond the chain tip"},
      {"getblock", "[]", -32602, "parameter 0 (block hash) must be a string"},
      {"getblock", quoted(std::string(63, 'a')).insert(0, "[") + "]", -32602,
       "parameter 0 (block hash) must be 64 hex characters"},
      {"getblock", "[" + quoted(std::string(64, 'A')) + "]", -1, "block not found"},
      {"getblockfilter", "[5]", -32602, "parameter 0 (block hash) must be a string"},
      {"getblocksummaries", "[]", -32602, "parameter 0 (from height) must be a number"},
      {"getblocksummaries", "[5]", -32602, "parameter 1 (count) must be a number"},
      {"getblocksummaries", "[5, 0]", -32602, "parameter 1 (count) must be 1 to 200"},
      {"getblocksummaries", "[5, 201]", -32602, "parameter 1 (count) must be 1 to 200"},
      {"getblocktemplate", "[]", -32602, "parameter 0 (address) must be a string"},
      {"getblocktemplate", "[" + testnet_addr + "]", -32602, ""},
      {"getblocktemplate", "[" + a + ", \"Scrypt\"]", -32602,
       "parameter 1 (algorithm) must be sha256d, scrypt, randomx or kawpow"},
      {"submitblock", "[]", -32602, "parameter 0 (block hex) must be a string"},
      {"submitblock", "[\"zz\"]", -32602, "block is not valid hex"},
      {"submitblock", "[\"abc\"]", -32602, "block is not valid hex"},
      {"submitblock", "[\"00\"]", -32602, ""},
      {"generatetoaddress", "[]", -32602, "parameter 0 (block count) must be a number"},
      {"generatetoaddress", "[1001, " + a + "]", -32602, "at most 1000 blocks per call"},
      {"generatetoaddress", "[1]", -32602, "parameter 1 (address) must be a string"},
      {"createauxblock", "[" + a + ", \"randomx\"]", -32602,
       R"(parameter 1 (algorithm) must be "sha256d" or "scrypt")"},
      {"createauxblock", "[" + a + ", 1]", -32602,
       R"(parameter 1 (algorithm) must be "sha256d" or "scrypt")"},
      {"getauxblock", "[]", -1,
       "no payout address for getauxblock: start the node with --aux-address, or call createauxblock "
       "<address>"},
      {"getauxblock", "[1]", -32602, "getauxblock takes no parameters, or a hash and an auxpow"},
      {"getauxblock", "[1, 2, 3]", -32602, "getauxblock takes no parameters, or a hash and an auxpow"},
      {"submitauxblock", "[5, \"00\"]", -32602, "parameter 0 (hash) must be a string"},
      {"submitauxblock", "[\"ab\", \"00\"]", -32602, "parameter 0 (hash) must be 64 hex characters"},
      {"submitauxblock", "[" + quoted(std::string(64, '0')) + "]", -32602,
       "parameter 1 (auxpow hex) must be a string"},
      {"submitauxblock", "[" + quoted(std::string(64, '0')) + ", \"0g\"]", -32602, "auxpow is not valid hex"},
      {"submitauxblock", "[" + quoted(std::string(64, '0')) + ", \"00\"]", -32602, ""},
      {"gettxout", "[]", -32602, "parameter 0 (txid) must be a string"},
      {"gettxout", "[" + quoted(std::string(64, '0')) + "]", -32602,
       "parameter 1 (output index) must be a number"},
      {"gettxout", "[" + quoted(std::string(64, '0')) + ", 4294967296]", -32602, "output index out of range"},
      {"getbalance", "[7]", -32602, "parameter 0 (address) must be a string"},
      {"listunspent", "[\"tlwk1nope\"]", -32602, ""},
      {"getmempoolentry", "[\"00\"]", -32602, "parameter 0 (txid) must be 64 hex characters"},
      {"sendrawtransaction", "[]", -32602, "parameter 0 (transaction hex) must be a string"},
      {"sendrawtransaction", "[\"abc\"]", -32602, "transaction is not valid hex"},
      {"sendrawtransaction", "[\"00\"]", -32602, ""},
      {"getBlockCount", "[]", -32601, "unknown method `getBlockCount`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    auto r = run(node, c.method, c.params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code) << r.error().text();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text);
    }
    // Applies to the rows without an expected text as well, so even there the error has to say
    // something.
    EXPECT_FALSE(r.error().text().empty());
  }
}

TEST(RpcParameters, GenerationOffRegtestIsRefusedBeforeAnyParameterIsRead) {
  auto node = fresh_node(consensus::Params::for_network(common::Network::Testnet));
  // The lists lack the count, give it the wrong type and exceed the limit. Each would be -32602 on
  // regtest; the -1 shows that the network is checked before the parameters.
  for (const char* params : {"[]", "[\"x\", 5]", "[1001]"}) {
    auto r = run(node, "generatetoaddress", params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), -1);
    EXPECT_EQ(r.error().text(), "in-process block generation is only available on regtest");
  }
}

// --- Templates, submission, generation -------------------------------------

TEST(RpcMining, TemplatesDefaultToSha256dAndNameTheirAlgorithm) {
  auto node = fresh_node();
  const std::string a = quoted(address(2));
  // Absent, null and the number 7 all end in Sha256d: this method passes over an algorithm that is
  // not a string, where createauxblock refuses a number. An unknown string is still an error, as
  // the "Scrypt" row of the parameter table shows.
  for (const std::string& params : {"[" + a + "]", "[" + a + ", null]", "[" + a + ", 7]"}) {
    json::Value t = ok(node, "getblocktemplate", params);
    EXPECT_EQ(decode_block(str(t, "hex")).header.algo, consensus::Algo::Sha256d) << params;
    // Only the genesis block exists, so the template is for height 1, and with nothing in the
    // mempool its one transaction is the coinbase.
    EXPECT_EQ(num(t, "height"), 1u);
    EXPECT_EQ(num(t, "transactions"), 1u);
    EXPECT_EQ(str(t, "previous_block_hash"), json::as_string(ok(node, "getbestblockhash")).value());
    EXPECT_EQ(str(t, "bits"), "207fffff");
  }
  json::Value rx = ok(node, "getblocktemplate", "[" + a + ", \"randomx\"]");
  EXPECT_EQ(decode_block(str(rx, "hex")).header.algo, consensus::Algo::RandomX);
}

TEST(RpcMining, SubmittedBlocksAnswerTheirIdOrTheOutcomeText) {
  auto node = fresh_node();
  const std::string first = ground_template(node, 3);
  // Both blocks are ground before either is submitted, so they share the genesis block as parent
  // and compete for height 1. A rival fetched after the first submission would extend that block
  // and be accepted.
  const std::string rival = ground_template(node, 4);
  json::Value id = ok(node, "submitblock", "[" + quoted(first) + "]");
  EXPECT_EQ(id.str(), hex::encode(decode_block(first).id()));
  EXPECT_EQ(json::as_string(ok(node, "getbestblockhash")).value(), id.str());
  // The bytes still decode as a block, so sending them again is a failure of the request's outcome
  // (-1) and not of its parameter.
  auto again = run(node, "submitblock", "[" + quoted(first) + "]");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), -1);
  EXPECT_EQ(again.error().text(), "block was already submitted");
  // The rival arrives second at the same height, so the first block keeps the tip. The caller gets
  // an error although the block is well formed, because it did not join the main chain.
  auto side = run(node, "submitblock", "[" + quoted(rival) + "]");
  ASSERT_FALSE(side);
  EXPECT_EQ(side.error().text(), "another block got there first; this one is not on the main chain");
  // Trailing bytes after a whole block are the request's fault.
  auto trailing = run(node, "submitblock", "[" + quoted(first + "00") + "]");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().code(), -32602);
}

TEST(RpcMining, GenerationAnswersTheNewIdsInOrder) {
  auto node = fresh_node();
  // A count of 0 is valid here and gives an empty list, unlike in getblocksummaries. It adds no
  // block, so the next call starts at height 1.
  EXPECT_EQ(write(ok(node, "generatetoaddress", "[0, " + quoted(address(5)) + "]")), "[]");
  json::Value ids = ok(node, "generatetoaddress", "[3, " + quoted(address(5)) + "]");
  ASSERT_EQ(ids.items().size(), 3u);
  // The genesis block at height 0 is not among the new ids, so the id for height h stands at index
  // h - 1.
  for (uint64_t h = 1; h <= 3; ++h)
    EXPECT_EQ(ids.items()[h - 1].str(), ok(node, "getblockhash", "[" + std::to_string(h) + "]").str());
  EXPECT_EQ(height(node), 3u);
}

// --- Merged mining ---------------------------------------------------------

Hash32 unreversed(const std::string& text) {
  // The work object writes its hashes in the opposite byte order to getbestblockhash and getblock,
  // so they are turned round before being compared with a chain id or put into a proof. The text
  // has to be 64 hex digits.
  Hash32 h = *hex::decode_array<32>(text);
  std::reverse(h.begin(), h.end());
  return h;
}

TEST(RpcMergedMining, WorkObjectThenARealParentProofConnectsTheBlock) {
  auto node = fresh_node();
  ok(node, "generatetoaddress", "[2, " + quoted(address(6)) + "]");
  // Both algorithms run on one node, so the scrypt pass gets work on top of the block that the
  // sha256d pass connected.
  for (const char* algo : {"sha256d", "scrypt"}) {
    SCOPED_TRACE(algo);
    json::Value w = ok(node, "createauxblock", "[" + quoted(address(7)) + ", " + quoted(algo) + "]");
    EXPECT_EQ(str(w, "algo"), algo);
    // The target is offered under two keys, and a miner may read either, so the texts have to be
    // equal.
    EXPECT_EQ(str(w, "target"), str(w, "_target"));
    EXPECT_EQ(num(w, "chainid"), 21580u);
    EXPECT_EQ(num(w, "height"), height(node) + 1);
    EXPECT_GT(num(w, "coinbasevalue"), 0u);
    const Hash32 tip = *hex::decode_array<32>(json::as_string(ok(node, "getbestblockhash")).value());
    EXPECT_EQ(unreversed(str(w, "previousblockhash")), tip);
    // Keys in byte order: "_target" first.
    EXPECT_EQ(write(w).rfind("{\"_target\":", 0), 0u);

    const Hash32 id = unreversed(str(w, "hash"));
    // The target is read little-endian straight from the text, without the reversal that the hash
    // needs.
    const uint256_t target = uint256_from_le(*hex::decode_array<32>(str(w, "target")));
    // The second letter is 'h' in "sha256d" and 'c' in "scrypt", which is enough to choose 0 or 1.
    // The same test gives the algorithm number expected in the connected block further down.
    const consensus::AuxPowProof proof = testing::parent_proof(id, algo[1] == 'h' ? 0 : 1, target);
    const std::string proof_hex = hex::encode(testing::submitted_bytes(proof));
    // The proof with an extra byte goes first on purpose: a refused submission must leave the work
    // usable, because the correct proof is then sent for the same hash.
    auto trailing =
        run(node, "submitauxblock", "[" + quoted(str(w, "hash")) + ", " + quoted(proof_hex + "00") + "]");
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().text(), "bytes after the auxpow");
    // Taken after the refused attempt and just before the good one, so the height check below
    // measures the effect of a single submission.
    const uint64_t before = height(node);
    EXPECT_EQ(
        write(ok(node, "submitauxblock", "[" + quoted(str(w, "hash")) + ", " + quoted(proof_hex) + "]")),
        "true");
    EXPECT_EQ(height(node), before + 1);
    // getbestblockhash gives the bare hash, so the quotes and brackets of the parameter list are
    // put round it here.
    json::Value block =
        ok(node, "getblock",
           "[" + json::as_string(ok(node, "getbestblockhash")).value().insert(0, "\"") + "\"]");
    EXPECT_EQ(num(block, "algo"), algo[1] == 'h' ? 0u : 1u);
    // With two parameters getauxblock submits, as submitauxblock does. The hash has served its one
    // accepted submission, so the node no longer knows the work, and the answer is -1 because both
    // parameters read well.
    auto again = run(node, "getauxblock", "[" + quoted(str(w, "hash")) + ", " + quoted(proof_hex) + "]");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), -1);
    EXPECT_EQ(again.error().text(), "unknown or expired merged-mining block");
  }
}

TEST(RpcMergedMining, TheNodesPayoutSettingServesGetauxblock) {
  auto node = fresh_node();
  // Fills the payout setting directly, under its lock. Without it getauxblock would answer with
  // the no-payout-address error seen in the parameter table.
  node->node().mm_payout.with_lock([](std::optional<AuxPayout>& p) {
    p = AuxPayout{lock_of(8), consensus::Algo::Scrypt};
  });
  json::Value w = ok(node, "getauxblock");
  EXPECT_EQ(str(w, "algo"), "scrypt");
  // This call brings its own address but names no algorithm, and is expected to use Scrypt, the
  // algorithm of the setting.
  json::Value c = ok(node, "createauxblock", "[" + quoted(address(9)) + "]");
  EXPECT_EQ(str(c, "algo"), "scrypt");
}

// --- Chain queries ----------------------------------------------------------

TEST(RpcChainQueries, BlocksHashesSummariesAndFilters) {
  auto node = fresh_node();
  // Nine blocks on top of the genesis block put the tip at height 9 and make ten blocks in all;
  // the heights and counts below rest on these figures.
  ok(node, "generatetoaddress", "[9, " + quoted(address(10)) + "]");
  const std::string tip = json::as_string(ok(node, "getbestblockhash")).value();
  EXPECT_EQ(ok(node, "getblockhash", "[9]").str(), tip);
  EXPECT_EQ(run(node, "getblockhash", "[10]").error().text(), "height is beyond the chain tip");

  const std::string genesis = ok(node, "getblockhash", "[0]").str();
  json::Value g = ok(node, "getblock", "[" + quoted(genesis) + "]");
  EXPECT_EQ(num(g, "height"), 0u);
  EXPECT_TRUE(json::as_bool(*g.find("in_active_chain")).value());
  json::Value t = ok(node, "getblock", "[" + quoted(tip) + "]");
  EXPECT_FALSE(json::as_bool(*t.find("transactions_cancelled")).value());
  // The hex has to decode to a block whose own id is the one asked for, with the id's bytes in the
  // same order as the text.
  EXPECT_EQ(decode_block(str(t, "hex")).id(), *hex::decode_array<32>(tip));
  EXPECT_EQ(t.find("txids")->items().size(), 1u);

  // The count is a maximum: from height 0 a request for 200 gives the ten blocks there are, and
  // from 8 a request for 5 gives blocks 8 and 9. A start beyond the tip gives an empty list, where
  // getblockhash gives an error.
  EXPECT_EQ(ok(node, "getblocksummaries", "[0, 200]").items().size(), 10u);
  EXPECT_EQ(ok(node, "getblocksummaries", "[8, 5]").items().size(), 2u);
  EXPECT_EQ(write(ok(node, "getblocksummaries", "[20, 5]")), "[]");
  // Start plus count does not fit in 64 bits here: it would wrap to 199, a height past the tip but
  // below the start. The answer has to be an empty list all the same.
  json::Value s = ok(node, "getblocksummaries", "[18446744073709551615, 200]");
  EXPECT_EQ(write(s), "[]");

  json::Value f = ok(node, "getblockfilter", "[" + quoted(tip) + "]");
  EXPECT_EQ(str(f, "block_hash"), tip);
  // Two methods report the filter root of the same block, so they have to agree.
  EXPECT_EQ(str(f, "filter_root"), str(t, "filter_root"));
  json::Value gf = ok(node, "getblockfilter", "[" + quoted(genesis) + "]");
  // The genesis block has no parent, so the field is written as 32 zero bytes and not left out.
  EXPECT_EQ(str(gf, "parent_filter_root"), std::string(64, '0'));
}

TEST(RpcChainQueries, ChainOverviewCountsTheMempoolAndTotals) {
  auto node = fresh_node();
  ok(node, "generatetoaddress", "[2, " + quoted(address(11)) + "]");
  json::Value info = ok(node, "getblockchaininfo");
  EXPECT_EQ(num(info, "height"), 2u);
  EXPECT_EQ(str(info, "best_block_hash"), json::as_string(ok(node, "getbestblockhash")).value());
  EXPECT_EQ(str(info, "network"), "regtest");
  // The expected work is read from the chain itself, under its lock, and is compared below as a
  // number.
  const uint512_t work =
      node->node().chain.with_lock([](const chain::Chain& c) { return c.index_entry(c.tip())->chain_work; });
  const Bytes work_bytes = *hex::decode(str(info, "chain_work"));
  ASSERT_EQ(work_bytes.size(), 64u);
  uint512_t read_back = 0;
  // Takes the most significant byte first: the bytes 01 02 give 1, then 1 * 256 + 2 = 258.
  for (uint8_t b : work_bytes) read_back = (read_back << 8) | b;
  EXPECT_EQ(read_back, work);
  // The key is there even when it has no value, so a reader can rely on finding it.
  EXPECT_TRUE(info.find("clock_lag_secs")->is_null());
  EXPECT_EQ(num(info, "mempool_transactions"), 0u);
  EXPECT_EQ(num(info, "max_supply_units"), 2'100'000'000'000'000u);
  EXPECT_GT(num(info, "minted_units"), 0u);
  EXPECT_EQ(write(*info.find("warnings")), "[]");
}

TEST(RpcChainQueries, ChainOverviewIsWrittenByteForByte) {
  auto node = fresh_node();
  ok(node, "generatetoaddress", "[3, " + quoted(address(14)) + "]");
  struct Read {
    BlockId tip;
    uint512_t work;
    uint64_t height, issued, reserve;
  };
  // All five values are copied out during one hold of the chain lock, so they describe the same
  // tip.
  const Read r = node->node().chain.with_lock([](const chain::Chain& c) {
    return Read{c.tip(), c.index_entry(c.tip())->chain_work, c.tip_height(), c.issued(), c.reserve()};
  });
  // The work as 64 big-endian bytes, written out without the writer's code; the
  // genesis block is final on regtest.
  Bytes work(64);
  uint512_t w = r.work;
  // Fills from the back: i = 0 puts the lowest byte in work[63], and each shift by 8 brings down
  // the next, so work[0] ends with the highest.
  for (std::size_t i = 0; i < 64; ++i, w >>= 8) work[63 - i] = static_cast<uint8_t>(w & 0xff);
  // Keys are in ascending byte order with no spaces between tokens. The text is spelled out in
  // full, so a renamed, added or reordered key fails here even when the tests that look up single
  // keys still pass.
  const std::string want =
      "{\"best_block_hash\":\"" + hex::encode(r.tip) + "\",\"chain_work\":\"" + hex::encode(work) +
      "\",\"clock_lag_secs\":null,\"final_height\":0,\"height\":" + std::to_string(r.height) +
      ",\"max_supply_units\":2100000000000000,\"mempool_transactions\":0,"
      "\"minimum_chain_work_reached\":true,\"minted_units\":" +
      std::to_string(r.issued) +
      ",\"network\":\"regtest\",\"staking_reserve_units\":" + std::to_string(r.reserve) + ",\"warnings\":[]}";
  EXPECT_EQ(write(ok(node, "getblockchaininfo")), want);
}

TEST(RpcCoins, CoinsBalancesAndTheMempoolOfAGeneratedChain) {
  auto node = fresh_node();
  ok(node, "generatetoaddress", "[101, " + quoted(address(12)) + "]");
  const std::string first = ok(node, "getblockhash", "[1]").str();
  json::Value blk = ok(node, "getblock", "[" + quoted(first) + "]");
  // The block holds just its coinbase, as nothing else was sent to the node, so entry 0 is the
  // transaction to look up.
  const std::string coinbase = blk.find("txids")->items()[0].str();
  json::Value coin = ok(node, "gettxout", "[" + quoted(coinbase) + ", 0]");
  EXPECT_TRUE(json::as_bool(*coin.find("coinbase")).value());
  EXPECT_EQ(num(coin, "height"), 1u);
  EXPECT_EQ(str(coin, "kind"), "pay");
  // Index 4000 fits the parameter's range but the coinbase has no such output, so the answer is
  // null. Only an index beyond 32 bits is an error.
  EXPECT_TRUE(ok(node, "gettxout", "[" + quoted(coinbase) + ", 4000]").is_null());

  // 101 blocks: the first coinbase alone is 100 blocks old.
  json::Value bal = ok(node, "getbalance", "[" + quoted(address(12)) + "]");
  EXPECT_GT(num(bal, "spendable_units"), 0u);
  // The younger coinbases count towards the total but cannot be spent yet, so the spendable amount
  // lies strictly between zero and the total.
  EXPECT_LT(num(bal, "spendable_units"), num(bal, "total_units"));
  json::Value rows = ok(node, "listunspent", "[" + quoted(address(12)) + "]");
  // getbalance and listunspent have to agree on the number of coins at one address. An address
  // that was never paid gives an empty list and not an error.
  EXPECT_EQ(rows.items().size(), num(bal, "coins"));
  EXPECT_EQ(write(ok(node, "listunspent", "[" + quoted(address(13)) + "]")), "[]");
  json::Value funds = ok(node, "getfundinfo");
  // The first find guards the second: a missing fund fails the expectation before anything is
  // looked up in it.
  EXPECT_TRUE(funds.find("dev_fund") && funds.find("dev_fund")->find("address"));
  EXPECT_TRUE(funds.find("liquidity_pool") && funds.find("liquidity_pool")->find("total_units"));

  EXPECT_EQ(write(ok(node, "getrawmempool")), "[]");
  // This transaction is confirmed in block 1 and not waiting, and for getmempoolentry that is a
  // null answer and not an error.
  EXPECT_TRUE(ok(node, "getmempoolentry", "[" + quoted(coinbase) + "]").is_null());
  // A coinbase is no transaction to submit: the mempool's refusal, code -1.
  auto sent =
      run(node, "sendrawtransaction",
          "[" + quoted(hex::encode(common::codec::to_bytes(decode_block(str(blk, "hex")).transactions[0]))) +
              "]");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code(), -1);
}

TEST(RpcStaking, StakeInfoAndTheStakeRootOfAChainWithStakes) {
  auto empty = fresh_node();
  // Without stakes the method still answers, with each of these keys present and zero.
  json::Value none = ok(empty, "getstakeinfo");
  for (const char* key : {"stakes", "staked_units", "eligible_stakes", "eligible_units"})
    EXPECT_EQ(num(none, key), 0u);

  auto n = Node::create(chain::testing::memory_chain(regtest()), testing::fixed_key(0x42));
  ASSERT_TRUE(n);
  // Feeds blocks 1 to 150 of a prepared chain that has stakes. The tip is then at height 150,
  // which the epoch, the root and the beyond-the-tip check below depend on.
  node::testing::feed(**n, 1, 150);
  auto net = Connections::create(*n);
  ASSERT_TRUE(net);
  json::Value info = ok(*net, "getstakeinfo");
  EXPECT_GT(num(info, "stakes"), 0u);
  // Eligible stakes are some or all of the stakes, so the amounts may be equal but the eligible
  // one cannot be larger.
  EXPECT_GE(num(info, "staked_units"), num(info, "eligible_units"));
  // The epoch expected is that of height 151, one past the tip, by whole-number division.
  EXPECT_EQ(num(info, "epoch"), 151u / regtest().ffg_epoch_length);
  EXPECT_EQ(num(info, "stake_age_blocks"), 20u);
  EXPECT_EQ(num(info, "unlock_delay_blocks"), 31u);
  EXPECT_TRUE(json::as_bool(*info.find("voting_active")).value());

  // The header at height 150 carries a stake root of its own, and the method has to report that
  // same root for the height.
  const consensus::BlockHeader& tip = node::testing::made_chain().at(150).block.header;
  json::Value root = ok(*net, "getstakeroot", "[150]");
  EXPECT_EQ(str(root, "root"), hex::encode(tip.stake_root));
  EXPECT_EQ(num(root, "height"), 150u);
  auto beyond = run(*net, "getstakeroot", "[151]");
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().text(), "height is beyond the chain tip");
}

TEST(RpcServiceNode, StatusOfTheRunningServiceNodeOnly) {
  auto node = fresh_node();
  // With no service node running, the request fails with code -1 instead of answering an object of
  // zeros.
  auto none = run(node, "getserviceinfo");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), -1);
  EXPECT_EQ(none.error().text(), "this node isn't running as a helper node");
  Key33 key{};
  key.fill(0x02);
  // A slot filled with a service node whose rounds do nothing.
  std::shared_ptr<Node> shared(node, &node->node());
  // `shared` points at the Node but shares ownership with `node`, so whoever keeps a copy also
  // keeps the connection layer around that Node alive.
  ASSERT_TRUE(node->node().start_in_slot(shared, ServiceNodeSettings{key, nullptr}));
  json::Value s = ok(node, "getserviceinfo");
  EXPECT_EQ(str(s, "node_key"), hex::encode(key));
  EXPECT_EQ(num(s, "connected_bp"), 0u);
  EXPECT_EQ(num(s, "carried_bp"), 0u);
  EXPECT_EQ(num(s, "votes_signed"), 0u);
  EXPECT_GT(num(s, "started_at"), 0u);
  // Ends what start_in_slot began while `node` and `shared` are still held.
  node->node().stop_service_node();
}

TEST(RpcChainQueries, TheConflictWarningNamesBothBranches) {
  // Each id has its own fill byte and the two epochs differ, so a warning that swapped the node's
  // own branch with the conflicting one would not match.
  chain::ConflictRecord r;
  r.own_final_epoch = 4;
  r.own_final_id = lock_of(1);
  r.conflicting_final_epoch = 5;
  r.conflicting_final_id = lock_of(2);
  r.branch_block = lock_of(3);
  r.fork_height = 77;
  const std::string w = methods::conflict_warning(r);
  // A search with rfind from position 0 can match only at the very start, so this tests a prefix:
  // the text after the first sentence may change freely.
  EXPECT_EQ(w.rfind("CONFLICTING FINALITY: a longer than this node checks, so unverified, branch (tip " +
                        hex::encode(lock_of(3)) + ", forking at height 77) finalised epoch 5 at block " +
                        hex::encode(lock_of(2)) + ", against this node's final epoch 4 at block " +
                        hex::encode(lock_of(1)) + ".",
                    0),
            0u);
  // Only the flag is changed, so the different opening comes from it alone.
  r.fully_checked = true;
  EXPECT_EQ(methods::conflict_warning(r).rfind("CONFLICTING FINALITY: a fully checked branch", 0), 0u);
}

}  // namespace
}  // namespace tallwick::node::rpc
