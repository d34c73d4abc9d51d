/*
 * Forwards a lane's requests to the node's work server and translates the answers: algorithm
 * numbers are cast between the two enumerations, and node errors become the miner's WorkError.
 */
#include "components/miner/node/node_work_source.h"

#include "components/node/services/work_server.h"

namespace tallwick::miner {

Result<consensus::BlockId, std::string> NodeWorkSource::tip_id() { return node::work::tip_id(*node_); }

Result<consensus::Block, WorkError> NodeWorkSource::block_template(const Hash32& payout,
                                                                   consensus::Algo algo) {
  auto b = node::work::block_template(*node_, payout, static_cast<uint8_t>(algo));
  if (b) return std::move(*b);
  // A capped algorithm stays a kind of its own and carries its number, so a caller can tell it
  // from other failures, which keep only their text.
  if (b.error().kind == node::WorkError::Kind::AlgorithmCapped)
    return fail(WorkError::capped(static_cast<consensus::Algo>(b.error().algo)));
  return fail(WorkError::other(std::move(b).error().text));
}

Result<void, WorkError> NodeWorkSource::submit_block(const consensus::Block& block) {
  auto r = node::work::submit_block(*node_, block);
  if (!r) return fail(WorkError::other(std::move(r).error()));
  return {};
}

}  // namespace tallwick::miner
