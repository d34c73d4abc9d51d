/*
 * Turns a failed presync step or an idle plan into one value that says what becomes of the
 * connection, the session and the restart allowance. The functions are pure, and every decision
 * they return discards the session. after_idle settles the proof-phase cases first and leaves what
 * is off our chain to not_on_active.
 */
#include "components/node/sync/sync_outcome.h"

namespace tallwick::node::sync {

namespace {

using Kind = SyncDecision::Kind;

SyncDecision halt_counting(bool counted) { return {Kind::Halt, true, counted, false}; }

SyncDecision not_on_active(const IdleFacts& f) {
  if (f.tip_indexed && !f.too_new) return {Kind::Halt, true, false, false};
  // A too-new stop avoids the halt but not the count: 3 headers go uncounted, 7 or more are
  // counted.
  return {f.too_new ? Kind::Continue : Kind::Halt, true, f.count >= kCountedBranch, false};
}

}  // namespace

SyncDecision after_error(PresyncErrorKind kind, bool has_session, uint64_t session_count) {
  switch (kind) {
    case PresyncErrorKind::ProofFailed:
      return {Kind::BanAndEnd, true, false, false};
    case PresyncErrorKind::Rejected:
      return {Kind::End, true, false, false};
    case PresyncErrorKind::Contradicted:
      return {Kind::Halt, true, true, true};
    case PresyncErrorKind::Unusable:
      return halt_counting(has_session && session_count >= kCountedBranch);
  }
  return {Kind::End, true, false, false};
}

SyncDecision after_idle(const IdleFacts& f) {
  const SyncDecision restart{Kind::Restart, true, false, false};
  if (f.has_proof && f.branch_tip_indexed) {
    if (f.tip_on_active) return restart;
    return halt_counting(f.count >= kCountedBranch);
  }
  if (!f.has_proof) return f.tip_on_active ? restart : not_on_active(f);
  if (f.tip_on_active || !f.waiting) return restart;
  return not_on_active(f);
}

}  // namespace tallwick::node::sync
