// Compact difficulty bits, targets and work, the per-algorithm retarget and
// the target checks of a header.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "components/common/uint256.h"
#include "components/consensus/model/block.h"
#include "components/consensus/model/block_rule_error.h"
#include "components/consensus/model/params.h"
#include "components/consensus/pow/pow_history.h"

namespace tallwick::consensus {

// The algorithm of a lower-case name: "sha256d", "scrypt", "randomx", "kawpow".
std::optional<Algo> algo_from_name(std::string_view name);
// The name of one of the four algorithms; empty for any other byte.
std::string_view algo_name(Algo algo);

namespace pow {

inline constexpr uint64_t kRetargetWindow = 60;

// The target of compact bits; nothing for negative, zero or overflowing
// encodings.
std::optional<uint256_t> target_from_bits(uint32_t bits);
// The compact encoding of a target; 0 gives 0x1010000.
uint32_t bits_from_target(const uint256_t& target);
// floor(2^256 / (target + 1)); 0 for bits without a target.
uint256_t work_from_bits(uint32_t bits);
// The 32 bytes read in the given order must not exceed the target.
bool hash_meets_target(const Hash32& hash, bool little_endian, const uint256_t& target);
// Whether the algorithm compares its own hash little-endian (scrypt, RandomX).
bool compares_little_endian(Algo algo);

// The target of a header's bits, no easier than its algorithm's limit.
Result<uint256_t, BlockRuleError> target_for(uint32_t bits, uint8_t algo, const Params& params);

// Linearly weighted moving average over one algorithm's entries.
uint32_t next_bits(std::span<const AlgoEntry> entries, uint64_t window, uint64_t spacing,
                   uint32_t limit_bits);
Result<uint32_t, BlockRuleError> required_bits(uint8_t algo, const PowHistory& history, const Params& params);

// The regression-test target check: bits no easier than the genesis bits,
// hash read big-endian.
Result<void, BlockRuleError> check_target(const Hash32& hash, uint32_t bits, const Params& params);

// Double SHA-256 of the header with the nonce and the mix zeroed.
Hash32 kawpow_header_hash(const BlockHeader& header);

// Tries nonces from the header's own on until its hash meets its bits; the
// passing nonce stays in the header.
Result<void, BlockRuleError> grind_nonce(BlockHeader& header, const Params& params);

}  // namespace pow
}  // namespace tallwick::consensus
