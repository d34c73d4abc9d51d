// Small services of the running node that read the tip under the chain lock
// and weigh it against what the peers report: the finality-gap alarm, the
// announcement of the tip's justified epoch, how far the connected peers
// agree with our tip, and the node's side of the finality-signing decision.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "components/consensus/stake/vote.h"
#include "components/wire/message.h"
#include "components/wire/peer_addr.h"

namespace tallwick::node {

class Node;

// The network group of discovery and of the agreement measures: [4, first
// two octets] for IPv4 and IPv4-mapped IPv6, [6, first four bytes] for other
// IPv6 (a /32). Admission and eviction group IPv6 by /48 instead
// (peers/addresses.h, admission_group); the two are not interchangeable.
Bytes discovery_group(const wire::SocketAddr& address);

// A copy of every pooled stake vote on the current tip, in the pool's order.
std::vector<consensus::Vote> tip_votes(Node& node);
// Whether the active chain reaches the header format 5 height.
bool reached_param_height(Node& node);
// True once the final checkpoint lags the tip (or the highest height peers
// sent) by more blocks than a reorganisation may undo; stays true.
bool check_finality_gap(Node& node);
// The active chain's final checkpoint height; 0 when there is none or it
// cannot be read. Takes the chain lock.
uint64_t final_height(Node& node);
// A height a header presync proved with proof of work: it raises the
// presync's height and the highest height heard, never lowering either.
// A height a peer merely claims must never come here.
void raise_proven_height(Node& node, uint64_t height);
// The message announcing our tip with the justified epoch of its next-epoch view.
std::optional<wire::msg::TipNotice> tip_ffg_message(Node& node);

// Whether a live peer reports a tip that leaves our chain more than 6 blocks
// below our tip, or that we cannot place.
bool peer_on_far_fork(Node& node);
// Distinct network groups of the live peers whose tip is one of our last seven.
uint64_t agreeing_peer_groups(Node& node);
// Distinct known node keys of the live peers whose tip is one of our last seven.
uint64_t agreeing_known_keys(Node& node);
// Distinct known node keys among the live peers.
uint64_t connected_known_keys(Node& node);

struct SigningCheck {
  enum class Code : uint8_t {
    Pending = 0,
    FarForkPending = 1,
    Settled = 2,
    KnownKeysAgree = 3,
    FarForkSigning = 4,
    Unchanged = 5
  };
  Code code = Code::Unchanged;
  uint64_t groups = 0;      // Pending only
  uint64_t known_keys = 0;  // Pending only
  bool operator==(const SigningCheck&) const = default;
};

// The decision behind the core's finality-signing status, from the flags the
// core derives from the wallet: `a` eligible to sign, `b` signing already,
// `c` the wallet's "ffg_long" setting.
SigningCheck signing_check(Node& node, bool a, bool b, bool c);

}  // namespace tallwick::node
