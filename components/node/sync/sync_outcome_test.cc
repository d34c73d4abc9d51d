// The decisions of the header sync after each presync outcome.
#include "components/node/sync/sync_outcome.h"

#include <gtest/gtest.h>

namespace tallwick::node::sync {
namespace {

using Kind = SyncDecision::Kind;

// The ban and the plain end use a count of 50, so that a long branch would show if it leaked into
// their results. The contradiction uses 1 because it has to count even below kCountedBranch, and 6
// and 7 stand on either side of that limit.
TEST(SyncOutcome, AfterEachKindOfError) {
  struct Case {
    const char* what;
    PresyncErrorKind kind;
    bool session;
    uint64_t count;
    SyncDecision want;
  };
  const std::vector<Case> cases = {
      {"a failed proof bans", PresyncErrorKind::ProofFailed, true, 50, {Kind::BanAndEnd, true, false, false}},
      {"a rejected answer ends", PresyncErrorKind::Rejected, true, 50, {Kind::End, true, false, false}},
      {"a contradiction restarts within the allowance",
       PresyncErrorKind::Contradicted,
       true,
       1,
       {Kind::Halt, true, true, true}},
      {"unusable without a session only halts",
       PresyncErrorKind::Unusable,
       false,
       0,
       {Kind::Halt, true, false, false}},
      {"unusable after six headers never counts",
       PresyncErrorKind::Unusable,
       true,
       6,
       {Kind::Halt, true, false, false}},
      {"unusable after seven headers counts",
       PresyncErrorKind::Unusable,
       true,
       7,
       {Kind::Halt, true, true, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(after_error(c.kind, c.session, c.count), c.want) << c.what;
}

// Two rows share 30 headers and an indexed tip off our chain but take different paths: without
// proofs the branch halts uncounted, while with proofs and an indexed first-pass tip it counts.
TEST(SyncOutcome, AfterTheAnswerRunsDry) {
  struct Case {
    const char* what;
    IdleFacts facts;
    SyncDecision want;
  };
  const SyncDecision restart{Kind::Restart, true, false, false};
  // The facts are filled by position, so reordering the bools of IdleFacts would change these rows
  // without a compile error. In the last two rows waiting alone turns a restart into a counted
  // halt.
  const std::vector<Case> cases = {
      {"headers that reached our chain", {false, true, true, false, false, false, 3}, restart},
      {"a known side branch halts",
       {false, false, true, false, false, false, 30},
       {Kind::Halt, true, false, false}},
      {"an unknown branch halts and counts",
       {false, false, false, false, false, false, 30},
       {Kind::Halt, true, true, false}},
      {"a too-new stop neither halts nor counts a short branch",
       {false, false, false, false, false, true, 3},
       {Kind::Continue, true, false, false}},
      {"all blocks in, on our chain", {true, true, true, true, false, false, 30}, restart},
      {"all blocks in, off our chain",
       {true, false, true, true, false, false, 30},
       {Kind::Halt, true, true, false}},
      {"proofs done, blocks not asked for yet", {true, false, false, false, false, false, 30}, restart},
      {"still waiting for blocks",
       {true, false, false, false, true, false, 30},
       {Kind::Halt, true, true, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(after_idle(c.facts), c.want) << c.what;
}

}  // namespace
}  // namespace tallwick::node::sync
