// Chunked lists: a long consensus list hashed 1,024 items at a time, so that
// a light client can check a download chunk by chunk against a trusted root.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "components/common/codec.h"

namespace tallwick::consensus {

inline constexpr std::size_t kChunkItems = 1024;
inline constexpr std::size_t kMaxChunks = 8192;

// A finished list: its chunk hashes and its item count.
struct ChunkSummary {
  std::vector<Hash32> chunk_hashes;
  uint32_t total = 0;

  // total (u32), then the chunk hashes as a counted list.
  void encode(Bytes& out) const;
  // Refuses a hash count other than ceil(total / 1,024) with "chunk count".
  static common::codec::CodecResult<ChunkSummary> decode(common::codec::Reader& r);

  bool operator==(const ChunkSummary&) const = default;
};

enum class VerifyOutcome : uint8_t { Accepted, Mismatch, Refused };

class ChunkedList {
 public:
  // ChunkedList::new: an empty accumulator under the list's two tags.
  ChunkedList(std::string_view root_tag, std::string_view chunk_tag);
  // A checker for a download whose summary a peer announced.
  static ChunkedList expecting(std::string_view root_tag, std::string_view chunk_tag, ChunkSummary expected);

  // Adds one item's canonical encoding; returns the hash of the chunk it
  // completed, if it completed one.
  std::optional<Hash32> push(ByteView item);
  // Hashes the last partial chunk, if any, and hands over the summary.
  ChunkSummary finish() &&;
  // For a checker: pushes the item and checks any chunk it completes
  // (including the last, partial one) against the announced hashes.
  VerifyOutcome verify_push(ByteView item);

  uint32_t total() const { return total_; }
  const std::string& root_tag() const { return root_tag_; }

 private:
  Hash32 close_chunk();

  Bytes buffer_;
  std::vector<Hash32> chunk_hashes_;
  std::string root_tag_;
  std::string chunk_tag_;
  std::size_t items_in_chunk_ = 0;
  uint32_t total_ = 0;
  ChunkSummary expected_;  // what a checker compares against; empty otherwise
};

namespace chunks {

// tagged_hash(root tag, total as u32 || chunk hashes).
Hash32 chunk_root(const ChunkSummary& summary, std::string_view root_tag);

}  // namespace chunks
}  // namespace tallwick::consensus
