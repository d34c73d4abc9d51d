/*
 * Reads, writes and checks merged-mining proofs, which let work done on a parent chain's header
 * count for a block of this chain. A proof arrives either in this chain's own encoding, through
 * decode, or in the submitted form, through parse_submitted, and both paths limit its size. The
 * check then follows two links: from the block's header hash up the chain branch to a root inside
 * the parent coinbase, and from that coinbase up its own branch to the parent header. Last, the
 * parent header's hash must meet the target.
 */
#include "components/consensus/model/auxpow.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "components/common/hash.h"
#include "components/consensus/model/block_limits.h"
#include "components/pow-algos/scrypt_pow.h"

namespace tallwick::consensus {

using common::codec::CodecError;
using common::codec::CodecResult;
using common::codec::Reader;
namespace codec = common::codec;

namespace {

constexpr std::array<uint8_t, 4> kMarker = {0xfa, 0xbe, 0x6d, 0x6d};

// Has to change together with encode. The fours are three length prefixes and two indexes, so a
// proof with an empty coinbase and empty branches takes 132 bytes.
std::size_t encoded_size(const AuxPowProof& p) {
  return 4 + p.coinbase.size() + 32 + 4 + 32 * p.coinbase_branch.size() + 4 + 4 + 32 * p.chain_branch.size() +
         4 + 80;
}

void write_branch(Bytes& out, const std::vector<Hash32>& branch) {
  codec::write_len(out, branch.size());
  for (const auto& h : branch) codec::write_array(out, h);
}

CodecResult<std::vector<Hash32>> read_branch(Reader& r, std::size_t max) {
  std::size_t n = TW_TRY(codec::read_len(r, max));
  return codec::read_hashes(r, n);
}

// The re-encoded proof plus its tag byte must fit the proof cap.
Result<void, CodecError> check_framed_size(const AuxPowProof& p) {
  std::size_t framed = encoded_size(p) + 1;
  if (framed > kMaxPowProofBytes) return fail(CodecError::too_long(framed, kMaxPowProofBytes));
  return {};
}

uint32_t load_u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Skips n bytes of the coinbase.
Result<void, const char*> skip(Reader& r, uint64_t n) {
  const uint8_t* p;
  // n is compared at its full 64 bits before the cast, so a huge declared length cannot shrink to
  // a small one where size_t is narrower.
  if (n > r.remaining() || !r.take(static_cast<std::size_t>(n), p)) return fail(auxpow::kTruncated);
  return {};
}

// One input: outpoint, script, sequence. Returns the script's offsets.
Result<std::pair<std::size_t, std::size_t>, const char*> read_input(Reader& r, const uint8_t* base) {
  // A 32-byte transaction id and a 4-byte output index.
  TW_TRY(skip(r, 36));
  uint64_t len = TW_TRY(auxpow::read_compact_size(r));
  // Offsets from base, unlike pointers, can later be applied to the proof's coinbase.
  std::size_t begin = static_cast<std::size_t>(r.position() - base);
  TW_TRY(skip(r, len));
  std::size_t end = static_cast<std::size_t>(r.position() - base);
  TW_TRY(skip(r, 4));
  return std::pair{begin, end};
}

Hash32 sha256d_pair(const Hash32& a, const Hash32& b) {
  std::array<uint8_t, 64> buf;
  std::memcpy(buf.data(), a.data(), 32);
  std::memcpy(buf.data() + 32, b.data(), 32);
  return common::hash::sha256d(buf);
}

std::size_t count_markers(ByteView script) {
  std::size_t n = 0;
  // Adding on the left keeps a script shorter than the marker from wrapping the unsigned size. The
  // search moves byte by byte, so a marker at any offset counts.
  for (std::size_t i = 0; i + kMarker.size() <= script.size(); ++i)
    if (std::equal(kMarker.begin(), kMarker.end(), script.begin() + i)) ++n;
  return n;
}

}  // namespace

// decode reads the fields back in this same order.
void AuxPowProof::encode(Bytes& out) const {
  codec::write_bytes(out, coinbase);
  codec::write_array(out, parent_hash);
  write_branch(out, coinbase_branch);
  codec::write_u32(out, coinbase_index);
  write_branch(out, chain_branch);
  codec::write_u32(out, chain_index);
  codec::write_array(out, parent_header);
}

CodecResult<AuxPowProof> AuxPowProof::decode(Reader& r) {
  AuxPowProof p;
  p.coinbase = TW_TRY(codec::read_bytes(r, auxpow::kMaxCoinbase));
  p.parent_hash = TW_TRY(codec::read_array<32>(r));
  p.coinbase_branch = TW_TRY(read_branch(r, auxpow::kMaxCoinbaseBranch));
  p.coinbase_index = TW_TRY(codec::read_u32(r));
  p.chain_branch = TW_TRY(read_branch(r, auxpow::kMaxChainBranch));
  p.chain_index = TW_TRY(codec::read_u32(r));
  p.parent_header = TW_TRY(auxpow::read_parent_header(r));
  TW_TRY(check_framed_size(p));
  return p;
}

std::string AuxPowError::text() const {
  switch (kind) {
    case Kind::BadAuxPow:
      return std::string("invalid merged-mining proof: ") + reason;
    case Kind::InsufficientWork:
      return "block hash does not meet its difficulty target";
  }
  return {};
}

bool AuxPowError::operator==(const AuxPowError& o) const {
  // Reasons are compared by their text, since equal literals need not share an address.
  return kind == o.kind && std::strcmp(reason, o.reason) == 0;
}

namespace auxpow {

// A first byte below 0xfd is the value itself; 0xfd, 0xfe and 0xff announce 2, 4 or 8
// little-endian bytes. The bytes fd 2c 01 give 300.
Result<uint64_t, const char*> read_compact_size(Reader& r) {
  const uint8_t* p;
  if (!r.take(1, p)) return fail(kTruncated);
  uint8_t b = p[0];
  if (b < 0xfd) return uint64_t{b};
  std::size_t width = b == 0xfd ? 2 : b == 0xfe ? 4 : 8;
  if (!r.take(width, p)) return fail(kTruncated);
  uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= uint64_t(p[i]) << (8 * i);
  // The smallest value that needs this width. The bytes fd 64 00 would mean 100, which fits in one
  // byte, so they are refused and each number keeps a single encoding.
  uint64_t least = b == 0xfd ? 0xfd : b == 0xfe ? 0x10000 : uint64_t(1) << 32;
  if (v < least) return fail(kNonCanonical);
  return v;
}

// Walks the transaction to find where it ends and where its first input's script lies; the other
// scripts are only stepped over.
Result<CoinbaseLayout, const char*> parse_coinbase(ByteView coinbase) {
  Reader r(coinbase);
  const uint8_t* base = coinbase.data();
  TW_TRY(skip(r, 4));
  uint64_t inputs = TW_TRY(read_compact_size(r));
  // The segwit form has a zero marker byte where the input count is expected.
  if (inputs == 0) return fail("the parent coinbase has no inputs (or is in segwit serialization)");
  CoinbaseLayout out;
  auto [begin, end] = TW_TRY(read_input(r, base));
  out.script_begin = begin;
  out.script_end = end;
  // Every input and output takes bytes, so a huge count ends at the input's end.
  for (uint64_t i = 1; i < inputs; ++i) TW_TRY(read_input(r, base));
  uint64_t outputs = TW_TRY(read_compact_size(r));
  for (uint64_t i = 0; i < outputs; ++i) {
    // The output's value, followed by its script.
    TW_TRY(skip(r, 8));
    uint64_t len = TW_TRY(read_compact_size(r));
    TW_TRY(skip(r, len));
  }
  TW_TRY(skip(r, 4));
  // This may be less than the bytes given: parse_submitted uses it to find the coinbase's end,
  // while check refuses a remainder.
  out.size = static_cast<std::size_t>(r.position() - base);
  return out;
}

CodecResult<ByteArray<80>> read_parent_header(Reader& r) {
  ByteView v = TW_TRY(codec::read_slice(r, 80));
  ByteArray<80> out;
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

namespace {
CodecResult<std::vector<Hash32>> read_submitted_branch(Reader& r, std::size_t max) {
  auto count = read_compact_size(r);
  if (!count) return fail(CodecError::invalid(count.error()));
  if (*count > max) return fail(CodecError::too_long(*count, max));
  return codec::read_hashes(r, static_cast<std::size_t>(*count));
}
}  // namespace

CodecResult<AuxPowProof> parse_submitted(Reader& r) {
  const uint8_t* start = r.position();
  // The submitted coinbase has no length in front, so it is measured on a view of the remaining
  // bytes before r takes that many.
  auto layout = parse_coinbase(r.rest());
  if (!layout) return fail(CodecError::invalid(layout.error()));
  if (layout->size > kMaxCoinbase) return fail(CodecError::too_long(layout->size, kMaxCoinbase));
  AuxPowProof p;
  ByteView cb = TW_TRY(codec::read_slice(r, layout->size));
  p.coinbase.assign(cb.begin(), cb.end());
  TW_TRY(codec::read_array<32>(r));  // the pool's parent hash is not kept
  p.coinbase_branch = TW_TRY(read_submitted_branch(r, kMaxCoinbaseBranch));
  p.coinbase_index = TW_TRY(codec::read_u32(r));
  p.chain_branch = TW_TRY(read_submitted_branch(r, kMaxChainBranch));
  p.chain_index = TW_TRY(codec::read_u32(r));
  p.parent_header = TW_TRY(read_parent_header(r));
  // Both the bytes read and the re-encoded proof must fit, since the two forms write their lengths
  // in different widths.
  std::size_t consumed = static_cast<std::size_t>(r.position() - start);
  if (consumed > kMaxPowProofBytes) return fail(CodecError::too_long(consumed, kMaxPowProofBytes));
  TW_TRY(check_framed_size(p));
  return p;
}

// Mixes the nonce and chain id modulo 2^32 and keeps the low k bits. Nonce 0, chain id 1 and k = 2
// give slot 3, and k = 0 gives slot 0. Shifting a 32-bit value by 32 would be undefined, hence the
// separate case.
uint32_t slot(uint32_t nonce, uint16_t chain_id, std::size_t k) {
  uint32_t r = nonce * 1103515245u + 12345u;
  r += chain_id;
  r = r * 1103515245u + 12345u;
  return k >= 32 ? r : r & ((uint32_t(1) << k) - 1);
}

Result<Hash32, AuxPowError> check(const AuxPowProof& proof, const Hash32& header_hash, uint16_t chain_id,
                                  uint8_t algo, const uint256_t& target) {
  auto bad = [](const char* reason) { return fail(AuxPowError::bad(reason)); };
  if (proof.coinbase_index != 0) return bad("the parent coinbase isn't at index 0");
  if (proof.coinbase_branch.size() > kMaxCoinbaseBranch) return bad("the coinbase branch is too long");
  auto layout = parse_coinbase(proof.coinbase);
  if (!layout) return bad(layout.error());
  if (layout->size != proof.coinbase.size()) return bad("bytes after the parent coinbase");

  Hash32 x = common::hash::sha256d(proof.coinbase);
  // Index 0 is the leftmost leaf, so x is the left half at every level.
  for (const auto& b : proof.coinbase_branch) x = sha256d_pair(x, b);
  // The Merkle root sits behind the header's 4-byte version and 32-byte previous hash.
  if (!std::equal(x.begin(), x.end(), proof.parent_header.begin() + 36))
    return bad("the coinbase isn't in the parent header's Merkle tree");

  std::size_t k = proof.chain_branch.size();
  if (k > kMaxChainBranch) return bad("the chain branch is too long");
  // Without a chain branch k is 0, so only index 0 passes and the root is the header hash itself.
  if (uint64_t{proof.chain_index} >= (uint64_t(1) << k))
    return bad("the chain index is outside the chain tree");
  Hash32 y = header_hash;
  for (std::size_t i = 0; i < k; ++i) {
    const Hash32& b = proof.chain_branch[i];
    // Bit i of the index tells whether the node at level i is a right child. Index 2 with two
    // levels hashes y on the left first, then on the right.
    y = (proof.chain_index >> i) & 1 ? sha256d_pair(b, y) : sha256d_pair(y, b);
  }

  ByteView script =
      ByteView(proof.coinbase).subspan(layout->script_begin, layout->script_end - layout->script_begin);
  Hash32 root_in_script = y;
  // The script carries the root in the reverse of the byte order used for hashing.
  std::reverse(root_in_script.begin(), root_in_script.end());
  auto found = std::search(script.begin(), script.end(), root_in_script.begin(), root_in_script.end());
  if (found == script.end()) return bad("the chain root isn't in the parent coinbase");
  std::size_t pos = static_cast<std::size_t>(found - script.begin());

  std::size_t markers = count_markers(script);
  if (markers == 0) return bad("the parent coinbase has no merged-mining marker");
  if (markers > 1) return bad("the merged-mining marker occurs more than once");
  // The position test must come first, or the comparison would start before the script.
  if (pos < kMarker.size() ||
      !std::equal(kMarker.begin(), kMarker.end(), script.begin() + (pos - kMarker.size())))
    return bad("the marker isn't immediately before the chain root");

  std::size_t after = pos + 32;
  // The match lies wholly inside the script, so this subtraction cannot wrap. The 8 bytes are the
  // tree size and the nonce, 4 each.
  if (script.size() - after < 8) return bad("the tree size and nonce are missing after the chain root");
  // Three branch hashes mean a tree of 8 leaves.
  if (load_u32(script.data() + after) != (uint32_t(1) << k))
    return bad("the tree size doesn't match the chain branch");
  uint32_t nonce = load_u32(script.data() + after + 4);
  // The nonce and chain id fix a single leaf, so a proof cannot pick another place in the same
  // tree.
  if (slot(nonce, chain_id, k) != proof.chain_index)
    return bad("the block isn't in TLWK's slot of the chain tree");

  Hash32 parent;
  if (algo == 0)
    parent = common::hash::sha256d(proof.parent_header);
  else if (algo == 1)
    parent = pow_algos::scrypt_pow::hash(proof.parent_header);
  else
    return bad("merged mining is for SHA-256d and Scrypt only");
  // The hash is read as a little-endian number, and one equal to the target still passes.
  if (uint256_from_le(parent) > target) return fail(AuxPowError::insufficient_work());
  return parent;
}

}  // namespace auxpow
}  // namespace tallwick::consensus
