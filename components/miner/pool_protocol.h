// The pool protocol: JSON lines of the stratum family over TCP or the pinned
// TLS link. Requests are built here and incoming lines read into messages;
// every failure is the sentence the session records after "the pool: ".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "base/result.h"
#include "components/common/uint256.h"
#include "components/consensus/model/block.h"

namespace tallwick::miner::pool {

// An incoming line may hold at most this many bytes, its line feed included.
inline constexpr std::size_t kMaxLine = 16'385;
inline constexpr const char* kUserAgent = "tallwick-miner/0.2.4";

// "sha256d", "scrypt", "randomx", "kawpow"; none above 3.
std::optional<std::string_view> algo_name(uint8_t algo);

// Each a compact JSON text followed by a line feed.
std::string subscribe_line(std::string_view algo_name);
std::string authorize_line(std::string_view payout, std::string_view worker);
// The mix is given for KawPow only; null otherwise.
std::string submit_line(uint64_t id, std::string_view job_id, uint64_t nonce,
                        const std::optional<Hash32>& mix);

struct PoolJob {
  std::string id;  // 8 bytes
  consensus::BlockHeader header;
  uint64_t height = 0;
  uint256_t target;
  bool operator==(const PoolJob&) const = default;
};

struct JobNotice {
  PoolJob job;
  bool clean = false;
};
// The subscribe reply's nonce prefix, as the 64-bit nonce base.
struct NonceBase {
  uint64_t base = 0;
};
struct ShareAnswer {
  bool accepted = false;
};
// A message that changes nothing: another method, a reply without an id,
// a favourable authorize reply.
struct Ignored {};

using Message = std::variant<Ignored, JobNotice, NonceBase, ShareAnswer>;

// One line as read, line feed included (a carriage return before it is
// white space). `algo` is the session's algorithm number.
Result<Message, std::string> read_line(std::string_view line, uint8_t algo);

// "00ff", "+ff", "ABCD": the prefix; anything else none.
std::optional<uint16_t> parse_nonce_prefix(std::string_view text);

// The 217 bytes that identify a job's header: the nonce zeroed and, but for
// RandomX, the extra field too.
Bytes job_key(const consensus::BlockHeader& header);

}  // namespace tallwick::miner::pool
