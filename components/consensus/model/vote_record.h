// The block vote record: a stake's signed vote on the parent of the block
// that carries it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "components/common/codec.h"
#include "components/consensus/model/block.h"
#include "components/consensus/model/tx.h"

namespace tallwick::consensus {

inline constexpr std::size_t kVoteBytes = 137;
inline constexpr std::size_t kMaxBlockVotes = 5;

struct Vote {
  OutPoint voter;      // the voting stake
  BlockId block_id{};  // the parent of the block that carries the vote
  uint8_t vote = 1;    // 1: the ordinary vote; 0: a cancelling vote
  uint32_t extra = 0;  // carried and signed; wallets write 0
  Sig64 signature{};   // compact ECDSA, r then s

  void encode(Bytes& out) const;
  static constexpr std::size_t encoded_size() { return kVoteBytes; }
  static common::codec::CodecResult<Vote> decode(common::codec::Reader& r);
  bool operator==(const Vote&) const = default;
};

}  // namespace tallwick::consensus
