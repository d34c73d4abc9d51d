/*
 * Reduces a long list to one hash per kChunkItems items plus an item count, and that summary to a
 * single root. push gathers encoded items in a buffer that close_chunk hashes and empties; finish
 * closes a partial last chunk. verify_push takes the same path for a download and compares each
 * chunk as it closes.
 */
#include "components/consensus/model/chunks.h"

#include <limits>
#include <utility>

#include "components/common/hash.h"

namespace tallwick::consensus {

namespace codec = common::codec;

void ChunkSummary::encode(Bytes& out) const {
  codec::write_u32(out, total);
  codec::write_vec(out, chunk_hashes, [](Bytes& o, const Hash32& h) { codec::write_array(o, h); });
}

codec::CodecResult<ChunkSummary> ChunkSummary::decode(codec::Reader& r) {
  ChunkSummary s;
  s.total = TW_TRY(codec::read_u32(r));
  s.chunk_hashes = TW_TRY(codec::read_vec(r, kMaxChunks, codec::read_array<32>));
  // In 64 bits, so a total near the u32 limit cannot wrap.
  const uint64_t want = (uint64_t{s.total} + (kChunkItems - 1)) / kChunkItems;
  // A total of 1,025 wants (1,025 + 1,023) / 1,024 = 2 hashes; a total of 0 wants none.
  if (s.chunk_hashes.size() != want) return fail(codec::CodecError::invalid("chunk count"));
  return s;
}

ChunkedList::ChunkedList(std::string_view root_tag, std::string_view chunk_tag)
    : root_tag_(root_tag), chunk_tag_(chunk_tag) {}

ChunkedList ChunkedList::expecting(std::string_view root_tag, std::string_view chunk_tag,
                                   ChunkSummary expected) {
  ChunkedList l(root_tag, chunk_tag);
  l.expected_ = std::move(expected);
  return l;
}

Hash32 ChunkedList::close_chunk() {
  const Hash32 h = common::hash::tagged_hash(chunk_tag_, buffer_);
  buffer_.clear();
  items_in_chunk_ = 0;
  chunk_hashes_.push_back(h);
  return h;
}

std::optional<Hash32> ChunkedList::push(ByteView item) {
  buffer_.insert(buffer_.end(), item.begin(), item.end());
  // Stops at the u32 limit: wrapping would restart the count at 0 while the chunk hashes kept
  // growing.
  if (total_ != std::numeric_limits<uint32_t>::max()) ++total_;
  if (++items_in_chunk_ == kChunkItems) return close_chunk();
  return std::nullopt;
}

ChunkSummary ChunkedList::finish() && {
  if (items_in_chunk_ != 0) close_chunk();
  return ChunkSummary{std::move(chunk_hashes_), total_};
}

VerifyOutcome ChunkedList::verify_push(ByteView item) {
  if (total_ >= expected_.total) return VerifyOutcome::Refused;
  // Taken before push, which appends the new hash and so moves the index on.
  const std::size_t i = chunk_hashes_.size();
  auto done = push(item);
  if (!done && total_ < expected_.total) return VerifyOutcome::Accepted;
  // The last, partial chunk is complete once the announced total is reached.
  const Hash32 h = done ? *done : close_chunk();
  // The announced summary need not have come through decode, so it may hold fewer hashes than its
  // total calls for.
  if (i < expected_.chunk_hashes.size() && h == expected_.chunk_hashes[i]) return VerifyOutcome::Accepted;
  return VerifyOutcome::Mismatch;
}

namespace chunks {

Hash32 chunk_root(const ChunkSummary& summary, std::string_view root_tag) {
  auto h = common::hash::tagged(root_tag);
  Bytes total;
  codec::write_u32(total, summary.total);
  h.update(total);
  for (const auto& c : summary.chunk_hashes) h.update(c);
  return h.finish();
}

}  // namespace chunks
}  // namespace tallwick::consensus
