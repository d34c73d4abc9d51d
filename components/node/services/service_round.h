// The service node's round: note which of its recent votes blocks carried,
// then, while the tip is fresh and the node is connected (or on regtest),
// sign a vote on the tip for every due stake of the service key and cast
// it through the node's vote handling.
//
// The secret never reaches the node: the caller's signer holds it in the
// wallet's self-wiping key and answers signatures of vote hashes only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/bytes.h"
#include "components/node/services/service_node.h"

namespace tallwick::node {

// Which peers the node has: any at all, and an outbound node peer (neither
// inbound nor a client).
struct PeerPresence {
  bool any = false;
  bool outbound_node = false;
};

// A tip older than this is not voted on.
inline constexpr uint64_t kFreshTipSecs = 1800;
// Blocks read back per round to find carried votes.
inline constexpr std::size_t kCarriedWalk = 16;

class ServiceRound final : public ServiceNodeWork {
 public:
  using Signer = std::function<std::optional<Sig64>(const Hash32& vote_hash)>;
  using Peers = std::function<PeerPresence()>;

  ServiceRound(Key33 service_key, Signer sign, Peers peers)
      : key_(service_key), sign_(std::move(sign)), peers_(std::move(peers)) {}

  void run_round(Node& node, ServiceNode& record) override;

 private:
  Key33 key_;
  Signer sign_;
  Peers peers_;
};

}  // namespace tallwick::node
