// Arbitrary bytes as the merged-mining proof of a work item the node holds:
// submitauxblock answers true or an error of code -32602 (the proof does not
// read) or -1 (acceptance refused it), never a crash; the proof reader
// agrees with the method on what reads.
#include <memory>
#include <string_view>

#include "components/common/address.h"
#include "components/consensus/model/auxpow.h"
#include "components/node/rpc/rpc.h"
#include "components/node/store/chain_testing.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::node;
using tallwick::fuzz::check;
namespace json = common::json;

namespace {

struct Served {
  std::shared_ptr<Connections> node;
  std::string hash;
};

Served& served() {
  static Served* s = [] {
    ByteArray<32> k;
    k.fill(0x44);
    auto node = Node::create(chain::testing::memory_chain(),
                             transport::StaticKey::from_secret(platform::noise::Secret32(k)));
    if (!node) std::abort();
    auto net = Connections::create(*node);
    if (!net) std::abort();
    Hash32 lock{};
    lock.fill(0x22);
    const std::string addr = common::address::encode(chain::testing::regtest().address_prefix, lock).value();
    const std::vector<json::Value> aux = {json::Value::string(addr)};
    auto w = rpc::call(**net, "createauxblock", aux);
    if (!w || !w->find("hash")) std::abort();
    return new Served{*net, w->find("hash")->str()};
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Served& s = served();
  const ByteView bytes(data, size);
  common::codec::Reader r(bytes);
  auto proof = consensus::auxpow::parse_submitted(r);
  const bool reads = proof && r.empty();
  const std::vector<json::Value> params = {json::Value::string(s.hash),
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
