// What the header sync with one peer does after each presync step: the
// decision alone, from the facts the connection gathers, so that the
// connection's loop only carries it out (sends, bans, ends).
#pragma once

#include <cstdint>

#include "components/node/sync/presync.h"

namespace tallwick::node::sync {

// A branch this long counts against the peer's restart allowance when it
// is given up.
inline constexpr uint64_t kCountedBranch = 7;

struct SyncDecision {
  enum class Kind : uint8_t {
    Continue,   // nothing more
    Restart,    // clear halted, ask again from our own locator
    Halt,       // set halted
    End,        // end the connection
    BanAndEnd,  // ban for a failed proof of work, then end
  };
  Kind kind = Kind::Continue;
  bool discard_session = false;
  // Ask the restart allowance first; when it refuses, end the connection
  // instead; when it allows, Restart where `restart_if_allowed`.
  bool count_restart = false;
  bool restart_if_allowed = false;
  bool operator==(const SyncDecision&) const = default;
};

// After a failed presync step; `session_count` is the headers the session's
// branch followed (0 without a session).
SyncDecision after_error(PresyncErrorKind kind, bool has_session, uint64_t session_count);

// What the chain says of a session the planner found idle.
struct IdleFacts {
  bool has_proof = false;
  bool tip_on_active = false;  // the session's tip (proof tip in the proof phase)
  bool tip_indexed = false;
  bool branch_tip_indexed = false;  // the first pass's tip, in the proof phase
  bool waiting = false;
  bool too_new = false;
  uint64_t count = 0;  // headers the first pass followed
};

// After the planner answered Idle for a session that existed.
SyncDecision after_idle(const IdleFacts& f);

}  // namespace tallwick::node::sync
