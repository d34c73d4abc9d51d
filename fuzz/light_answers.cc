// A node's answers as the light client takes them: the first byte picks the
// answer kind, the rest is its payload. A headers answer then goes through
// the header store's checks, as header sync hands it over.
#include <optional>

#include "components/consensus/model/tx.h"
#include "components/light/headers.h"
#include "components/light/peer.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;

namespace {

constexpr uint8_t kAnswerKinds[] = {6, 7, 9, 12, 14, 16, 18, 21, 23, 25, 27, 30, 32, 40, 43};

light::HeaderStore& store() {
  static std::optional<light::HeaderStore> s = [] {
    auto r =
        light::HeaderStore::open(":memory:", consensus::Params::for_network(consensus::Network::Regtest));
    fuzz::check(r.has_value());
    return std::optional<light::HeaderStore>(std::move(*r));
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t kind = kAnswerKinds[data[0] % sizeof kAnswerKinds];
  auto m = wire::Message::decode_payload(kind, ByteView(data + 1, size - 1), light::kOurProtocol);
  if (!m) return 0;
  fuzz::check(m->kind() == kind);
  fuzz::check(light::peer::forwarded(kind, true, true) || kind == 23 || kind == 25 || kind == 27);
  if (const auto* b = m->get<wire::msg::Block>())
    (void)consensus::block::block_id(b->block.header, b->block.proof);
  if (const auto* t = m->get<wire::msg::Tx>()) (void)consensus::tx::txid(t->tx);
  if (const auto* h = m->get<wire::msg::HeaderProofs>()) {
    light::HeaderStore& s = store();
    auto out = s.add_headers(h->headers, 1'800'000'000);
    if (out) fuzz::check(out->stored + out->pending <= h->headers.size() || out->pending > 0);
    s.discard_pending();
    fuzz::check(s.best().has_value());
  }
  return 0;
}
