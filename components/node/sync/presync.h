// Following a peer's branch by its headers before any of its blocks is
// fetched: first the headers with only their proof hashes, checked by every
// contextual rule; then, for a branch worth having, the same headers with
// their proofs, whose ids must equal those of the first pass. Only ids that
// passed both are asked for as blocks (the planner, sync_plan.h).
//
// Thread contract: a session belongs to one connection's thread. start and
// prepare_answer run with the chain lock held (the caller passes the locked
// Chain); follow_headers runs without it, on what prepare_answer noted;
// handle_headers runs without it and takes the shared and the spare
// proof-of-work engines' locks, never both at once.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "components/consensus/model/block.h"
#include "components/node/store/chain.h"
#include "components/node/store/pow_contexts.h"
#include "components/node/sync/sync_plan.h"

namespace tallwick::node {

struct PresyncError {
  enum class Kind : uint8_t { ProofFailed, Rejected, Contradicted, Unusable };
  Kind kind = Kind::Rejected;
  std::string message;
  std::string text() const { return message; }

  static PresyncError of(Kind k, std::string m) { return {k, std::move(m)}; }
};

using PresyncErrorKind = PresyncError::Kind;
using chain::PresyncLimits;
using chain::PresyncSession;
using consensus::BlockId;

namespace presync {

// Double SHA-256 of the header's encoding followed by its proof's.
Hash32 proof_key(const consensus::BlockHeader& header, const consensus::PowProof& proof);

// A new session for headers whose first unknown one has `parent` as prev.
Result<PresyncSession, PresyncError> start(chain::Chain& chain, const BlockId& parent, PresyncLimits limits,
                                           uint64_t now);

// Notes what the next answer needs of our own chain: whether it names an
// invalid block, the RandomX seeds below the fork and, with proofs, which
// of its blocks we hold already.
void prepare_answer(PresyncSession& s, const chain::Chain& chain, const std::vector<BlockId>& ids);

// The first pass over an answer of headers with their proof hashes; `more`
// when the answer was full. Needs no chain: it runs without the chain lock.
Result<void, PresyncError> follow_headers(PresyncSession& s,
                                          const std::vector<consensus::HeaderWithHash>& headers, bool more,
                                          const consensus::Params& params, uint64_t now);

// The second pass over an answer of headers with their proofs. Runs
// without the chain lock.
Result<void, PresyncError> handle_headers(PresyncSession& s,
                                          const std::vector<consensus::HeaderWithProof>& entries,
                                          chain::SharedPow& shared, chain::SparePow& spare,
                                          const consensus::Params& params, uint64_t now);

// Whether the session has gone without progress for longer than its limit.
bool idle_expired(const PresyncSession& s, uint64_t now);

}  // namespace presync
}  // namespace tallwick::node
