// What the message dispatcher does not do again: the transactions rejected
// at the current tip, so that one that failed is not checked again until
// the tip moves; and the connected peers by network group in the byte form
// admission counts them in. A per-peer map of announced items whose wait
// has run out (take_due) sits in sync/due_map.h.
//
// Thread contract: the node holds one filter behind its own mutex, taken
// after the chain lock is released; the filter itself does no locking.
// peer_groups runs with the peer table's lock held by the caller.
#pragma once

#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "components/consensus/model/block.h"
#include "components/node/peers/admission.h"
#include "components/node/services/reject_filter.h"
#include "components/node/services/tip_state.h"
#include "components/node/sync/due_map.h"

namespace tallwick::node {

// One connected peer, 37 bytes: its client, relay-client and inbound flags,
// then its address (an IPv4-mapped one as IPv4) and its admission group,
// each as a tag byte (0 IPv4, 1 IPv6) and 16 bytes, IPv4 in the first 4.
using PeerGroupRecord = ByteArray<37>;

PeerGroupRecord peer_group_record(const AdmissionKey& key);

// One record per registered peer, in the table's key order.
std::vector<PeerGroupRecord> peer_groups(const PeerTable& table);

}  // namespace tallwick::node
