/*
 * Builds a node with a fresh random identity. create() makes three draws in a fixed order and
 * constructs the node only after all succeed; a draw returns 0 or an errno value, which reaches
 * the caller as an IoError of kind Other.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "components/node/services/node.h"
#include "components/wire/hello.h"

namespace tallwick::node {

namespace {

int system_random(std::span<uint8_t> out) {
  std::size_t done = 0;
  // getrandom may deliver fewer bytes than asked, so the loop goes on from `done`; an interrupted
  // call is repeated, and a result of 0 becomes EIO rather than an endless loop.
  while (done < out.size()) {
    const ssize_t r = ::getrandom(out.data() + done, out.size() - done, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r < 0 ? errno : EIO;
    done += static_cast<std::size_t>(r);
  }
  return 0;
}

IoError random_failed(int err) {
  IoError e = IoError::from_errno(err);
  e.kind = IoError::Kind::Other;
  return e;
}

}  // namespace

Result<std::shared_ptr<Node>, IoError> Node::create(chain::Chain c, transport::StaticKey key, Clock clock,
                                                    const RandomSource& random) {
  // The conditional yields a temporary, which the const reference keeps alive until create()
  // returns.
  const RandomSource& draw = random ? random : RandomSource(system_random);
  // The secret of `key` and the chain go with this frame on every failure;
  // StaticKey wipes its secret when it goes.
  ByteArray<8> nonce_bytes{};
  PeerIdentity id{std::move(key), 0, {}, {}};
  if (int err = draw(nonce_bytes)) return fail(random_failed(err));
  if (int err = draw(id.eviction_salt)) return fail(random_failed(err));
  if (int err = draw(id.address_book_key)) return fail(random_failed(err));
  uint32_t low;
  std::memcpy(&low, nonce_bytes.data(), sizeof low);
  id.hello_nonce = wire::hello_nonce(low);
  auto node = std::make_shared<Node>(std::move(c));
  node->identity_.emplace(std::move(id));
  if (clock) node->clock_ = std::move(clock);
  return node;
}

}  // namespace tallwick::node
