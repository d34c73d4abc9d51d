// Any request of kinds 1 to 49 against a node whose regtest store holds a
// branch with payments, stakes and votes: the first byte is the kind, the
// second the asker's window, the rest the payload. Every answer must be
// sendable, and a spent window answers only what always answers.
#include <memory>

#include "components/node/peers/served_kinds.h"
#include "components/node/store/chain_testing.h"
#include "components/node/switch/chain_switch.h"
#include "components/node/switch/chain_switch_testing.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::node;
using tallwick::fuzz::check;

namespace {

Node& served() {
  static Node* n = [] {
    chain::testing::BranchMaker m;
    m.grow_to(40);
    check(m.failures().empty());
    auto* node = new Node(chain::testing::memory_chain(chain::testing::regtest_params()));
    for (const auto& b : m.active_blocks())
      check(node->chain.with_lock([&](chain::Chain& c) { return chain::store_block(c, b, b.header.time); })
                .has_value());
    return node;
  }();
  return *n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Node& node = served();
  const uint8_t kind = data[0];
  const uint64_t limit = data[1] == 0 ? 0 : uint64_t{1} << (data[1] % 40);
  auto m = wire::Message::decode_payload(kind, ByteView(data + 2, size - 2), 31);
  if (!m) return 0;
  uint64_t charged = 0;
  serving::Window w{[&](uint64_t b) {
                      charged = charged + b < charged ? UINT64_MAX : charged + b;
                      return charged <= limit;
                    },
                    [&] { return charged >= limit; }};
  bool answered = false;
  serving::Asker a{w, 31, true, &answered, nullptr, 1'000, 7};
  const auto answers = serving::answer(node, a, *m);
  if (!serving::is_served_kind(kind)) check(answers.empty());
  for (const auto& out : answers) check(out.encode_for_protocol(0x11223344, 31).has_value());
  if (limit == 0) {
    const bool always = kind == wire::msg::RelayFetch::kKind || kind == wire::msg::RelayPost::kKind;
    check(answers.empty() || always);
  }
  return 0;
}
