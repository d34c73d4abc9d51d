// Arbitrary bytes as the merged-mining proof of a work item the node holds:
// submitauxblock answers true or an error of code -32602 (the proof does not
// read) or -1 (acceptance refused it), never a crash; the proof reader
// agrees with the method on what reads.
#include "components/consensus/model/auxpow.h"
#include "fuzz/node_rpc_support.h"

using namespace tallwick;
using namespace tallwick::node;
using tallwick::fuzz::check;
namespace json = common::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::RpcNode& s = fuzz::rpc_node();
  const ByteView bytes(data, size);
  common::codec::Reader r(bytes);
  auto proof = consensus::auxpow::parse_submitted(r);
  const bool reads = proof && r.empty();
  const std::vector<json::Value> params = {json::Value::string(s.aux_hash),
                                           json::Value::string(hex::encode(bytes))};
  auto answer = rpc::call(*s.node, "submitauxblock", params);
  if (answer) {
    check(reads);
    check(answer->type() == json::Value::Type::Bool && answer->bool_value());
  } else {
    const int32_t code = answer.error().code();
    check(code == (reads ? -1 : -32602));
  }
  return 0;
}
