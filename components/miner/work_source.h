// Where a mining lane gets its work and hands solved blocks back: the node
// on this computer or a pool. Implementations are shared between the lane's
// threads and are called from any of them at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "components/common/uint256.h"
#include "components/consensus/model/block.h"
#include "components/consensus/model/block_body.h"

namespace tallwick::miner {

struct WorkError {
  enum class Kind : uint8_t { Capped, Other };
  Kind kind = Kind::Other;
  consensus::Algo algo = consensus::Algo::Sha256d;  // Capped
  std::string message;                              // Other

  static WorkError capped(consensus::Algo a) { return WorkError{Kind::Capped, a, {}}; }
  static WorkError other(std::string text) { return WorkError{Kind::Other, {}, std::move(text)}; }
  // "algorithm 2 has 40 of the last 100 blocks while the cap is in force; ..." or the text.
  std::string text() const;
  bool operator==(const WorkError&) const = default;
};

class WorkSource {
 public:
  virtual ~WorkSource() = default;
  // The block the newest work builds on; the engine ignores its errors.
  virtual Result<consensus::BlockId, std::string> tip_id() = 0;
  // That block's height, when the source knows it.
  virtual Result<std::optional<uint64_t>, WorkError> tip_height() = 0;
  // A block to grind for the 32-byte payout and the algorithm.
  virtual Result<consensus::Block, WorkError> block_template(const Hash32& payout, consensus::Algo algo) = 0;
  virtual Result<void, WorkError> submit_block(const consensus::Block& block) = 0;
  // Present for pool work only: a solution at this target is a share.
  virtual std::optional<uint256_t> share_target(const consensus::Block& block) = 0;
  // Every nonce a lane tries is this plus an offset.
  virtual uint64_t nonce_base() = 0;
};

}  // namespace tallwick::miner
