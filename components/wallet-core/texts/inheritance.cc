/*
 * Turns heir and claim codes into text that can be copied between wallets, and back. Writing packs
 * the key and then the numbers into bytes, puts a version byte in front, regroups to 5 bits and
 * encodes as Bech32m. Reading runs the same path backwards through decode_code, which settles
 * checksum, network, version, length and key before the parse functions pick out fields at fixed
 * offsets. The two directions share the field order, so a change to one needs the same change in
 * the other.
 */
#include "components/wallet-core/texts/inheritance.h"

#include <algorithm>
#include <array>

#include "components/consensus/model/tx_spend.h"
#include "platform/bitcoin/bech32.h"

namespace tallwick::wallet_core::inheritance {

namespace bech32 = platform::bitcoin::bech32;
using consensus::Params;

std::string CodeError::text() const {
  switch (kind) {
    case Kind::Damaged:
      return "that code isn't complete or has a typo";
    case Kind::OtherNetwork:
      return "that code is for a different network";
    case Kind::NewerVersion:
      return "that code is from a newer version of Tallwick";
  }
  return {};
}

namespace {

Unexpected<CodeError> fail(CodeError::Kind k) { return Unexpected<CodeError>(CodeError{k}); }

// Text of nothing but whitespace gives an empty view.
std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view ws = " \t\n\f\r";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Lowest byte first: 258 is stored as 2, 1, 0, 0.
void put_u32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads b[at] to b[at + 3] unchecked; callers rely on decode_code having enforced the payload
// length. The cast comes before the shift so that a high byte cannot run into the sign bit of int.
uint32_t get_u32(ByteView b, std::size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
  return v;
}

Key33 key_at_front(ByteView payload) {
  Key33 k{};
  std::copy_n(payload.begin(), k.size(), k.begin());
  return k;
}

}  // namespace

std::string code_hrp(const Params& params, std::string_view kind) {
  return std::string(params.address_prefix) + std::string(kind);
}

std::string encode_code(const Params& params, std::string_view kind, ByteView payload) {
  Bytes bytes{kCodeVersion};
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  // Padding fills the last group: a claim code's 46 bytes are 368 bits, sent as 74 groups with 2
  // spare bits.
  const auto groups = bech32::convert_bits(bytes, 8, 5, true);
  return bech32::encode(bech32::Encoding::Bech32m, code_hrp(params, kind), *groups).value();
}

Result<Bytes, CodeError> decode_code(const Params& params, std::string_view kind, std::string_view text,
                                     std::size_t payload_length) {
  const auto decoded = bech32::decode(trim_ascii(text), kMaxCodeLength);
  if (!decoded || decoded.value->encoding != bech32::Encoding::Bech32m) return fail(CodeError::Kind::Damaged);
  // decode() gives the prefix in lower case.
  const std::string& hrp = decoded.value->hrp;
  if (hrp != code_hrp(params, kind)) {
    // The kind word is held fixed, so only the same kind under another network's prefix counts as
    // OtherNetwork. An heir code given where a claim code is wanted ends as Damaged.
    for (auto n : {consensus::Network::Mainnet, consensus::Network::Testnet, consensus::Network::Regtest})
      if (hrp == code_hrp(Params::for_network(n), kind)) return fail(CodeError::Kind::OtherNetwork);
    return fail(CodeError::Kind::Damaged);
  }
  // Leftover bits of the last group are dropped.
  Bytes bytes;
  uint32_t acc = 0;
  int bits = 0;
  // Groups 0 and 4 show the step: after ten bits acc is 4, bits drops to 2, and 4 >> 2 yields the
  // version byte 1. At most 12 low bits matter at a time, so older ones may shift out of acc.
  for (uint8_t v : decoded.value->data) {
    acc = (acc << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  if (bytes.empty()) return fail(CodeError::Kind::Damaged);
  // Tested before the length, so that a later version with a different payload size is not
  // reported as a typo.
  if (bytes[0] != kCodeVersion) return fail(CodeError::Kind::NewerVersion);
  if (bytes.size() - 1 != payload_length) return fail(CodeError::Kind::Damaged);
  bytes.erase(bytes.begin());
  // The length is settled by now, and both payload sizes are longer than the 33 bytes copied here.
  if (!check_code_key(key_at_front(bytes))) return fail(CodeError::Kind::Damaged);
  return bytes;
}

bool check_code_key(const Key33& key) {
  return consensus::tx::check_multisig(consensus::tx::single_key_condition(key)).has_value();
}

std::string heir_code_text(const HeirCode& code, const Params& params) {
  Bytes p(code.heir_key.begin(), code.heir_key.end());
  put_u32(p, code.heir_index);
  return encode_code(params, "heir", p);
}

std::string claim_code_text(const ClaimCode& code, const Params& params) {
  Bytes p(code.owner_key.begin(), code.owner_key.end());
  put_u32(p, code.heir_index);
  put_u32(p, code.wait);
  put_u32(p, code.start_height);
  return encode_code(params, "claim", p);
}

Result<HeirCode, CodeError> parse_heir_code(const Params& params, std::string_view text) {
  auto p = decode_code(params, "heir", text, kHeirPayload);
  if (!p) return Unexpected<CodeError>(p.error());
  return HeirCode{key_at_front(*p), get_u32(*p, 33)};
}

Result<ClaimCode, CodeError> parse_claim_code(const Params& params, std::string_view text) {
  auto p = decode_code(params, "claim", text, kClaimPayload);
  if (!p) return Unexpected<CodeError>(p.error());
  // The offsets follow the order written by claim_code_text: 33 key bytes, then three 4-byte
  // numbers, ending at 45.
  return ClaimCode{key_at_front(*p), get_u32(*p, 33), get_u32(*p, 37), get_u32(*p, 41)};
}

}  // namespace tallwick::wallet_core::inheritance
