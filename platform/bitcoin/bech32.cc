/*
 * Turns 5-bit values into checksummed text and back, with segwit addresses layered on top. Both
 * directions run the same checksum register: hrp_state seeds it from the lower-case hrp, polymod
 * feeds in one value at a time, and the final constant tells the two encodings apart. The segwit
 * functions use convert_bits to regroup between program bytes and 5-bit symbols.
 */
#include "platform/bitcoin/bech32.h"

#include <array>

namespace tallwick::platform::bitcoin::bech32 {
namespace {

constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr uint32_t kBech32Const = 1;
constexpr uint32_t kBech32mConst = 0x2bc830a3;

// Inverts kCharset at compile time. -1 marks a character that is not a symbol, and letters map
// from both cases, so 'q' and 'Q' both give 0.
constexpr std::array<int8_t, 128> make_reverse() {
  std::array<int8_t, 128> r{};
  for (auto& v : r) v = -1;
  for (int i = 0; i < 32; ++i) {
    auto c = static_cast<unsigned char>(kCharset[i]);
    r[c] = static_cast<int8_t>(i);
    if (c >= 'a' && c <= 'z') r[c - 'a' + 'A'] = static_cast<int8_t>(i);
  }
  return r;
}
constexpr auto kReverse = make_reverse();

// Advances the 30-bit checksum register by one 5-bit value: the top five bits shift out, and each
// one that is set folds a generator word back in.
uint32_t polymod(uint32_t chk, uint8_t v) {
  static constexpr uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t top = chk >> 25;
  chk = ((chk & 0x1ffffff) << 5) ^ v;
  for (int i = 0; i < 5; ++i)
    if ((top >> i) & 1) chk ^= kGen[i];
  return chk;
}

// The checksum state after the expanded hrp.
uint32_t hrp_state(std::string_view hrp) {
  uint32_t chk = 1;
  // Each character gives its high three bits first and, after a zero, its low five: 'a' (97) gives
  // 3 and 1. The high part differs between cases, so callers pass the hrp in lower case.
  for (char c : hrp) chk = polymod(chk, static_cast<uint8_t>(c) >> 5);
  chk = polymod(chk, 0);
  for (char c : hrp) chk = polymod(chk, static_cast<uint8_t>(c) & 31);
  return chk;
}

uint32_t constant(Encoding enc) { return enc == Encoding::Bech32 ? kBech32Const : kBech32mConst; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

DecodeResult failed(DecodeError e) { return DecodeResult{std::nullopt, e}; }

}  // namespace

bool valid_hrp(std::string_view hrp) {
  if (hrp.empty() || hrp.size() > kMaxHrpLength) return false;
  bool upper = false, low = false;
  for (char ch : hrp) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 33 || c > 126) return false;
    upper |= (c >= 'A' && c <= 'Z');
    low |= (c >= 'a' && c <= 'z');
  }
  return !(upper && low);
}

DecodeResult decode(std::string_view text, std::size_t max_length) {
  if (text.size() > max_length) return failed(DecodeError::TooLong);
  bool upper = false, low = false;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 33 || c > 126) return failed(DecodeError::InvalidChar);
    upper |= (c >= 'A' && c <= 'Z');
    low |= (c >= 'a' && c <= 'z');
  }
  if (upper && low) return failed(DecodeError::MixedCase);
  // The last '1' separates, because the hrp may contain that digit while the data alphabet does
  // not.
  auto sep = text.rfind('1');
  if (sep == std::string_view::npos) return failed(DecodeError::NoSeparator);
  if (sep == 0 || sep > kMaxHrpLength) return failed(DecodeError::BadHrp);
  if (text.size() - sep - 1 < 6) return failed(DecodeError::TooShort);

  Decoded out;
  out.hrp.reserve(sep);
  for (char c : text.substr(0, sep)) out.hrp.push_back(lower(c));
  out.data.reserve(text.size() - sep - 1);
  for (char ch : text.substr(sep + 1)) {
    // The range check above keeps ch at 126 or below, inside the 128-entry table.
    int8_t v = kReverse[static_cast<unsigned char>(ch)];
    if (v < 0) return failed(DecodeError::InvalidSymbol);
    out.data.push_back(static_cast<uint8_t>(v));
  }
  uint32_t chk = hrp_state(out.hrp);
  for (uint8_t v : out.data) chk = polymod(chk, v);
  if (chk == kBech32Const) {
    out.encoding = Encoding::Bech32;
  } else if (chk == kBech32mConst) {
    out.encoding = Encoding::Bech32m;
  } else {
    return failed(DecodeError::BadChecksum);
  }
  out.data.resize(out.data.size() - 6);
  // The error value means nothing here; success is told by value being set.
  return DecodeResult{std::move(out), DecodeError::BadChecksum};
}

std::optional<std::string> encode(Encoding enc, std::string_view hrp, std::span<const uint8_t> values) {
  if (!valid_hrp(hrp)) return std::nullopt;
  std::string out;
  out.reserve(hrp.size() + 1 + values.size() + 6);
  for (char c : hrp) out.push_back(lower(c));
  // out holds just the lower-cased hrp at this point, so this must run before the separator is
  // appended.
  uint32_t chk = hrp_state(out);
  out.push_back('1');
  for (uint8_t v : values) {
    if (v > 31) return std::nullopt;
    chk = polymod(chk, v);
    out.push_back(kCharset[v]);
  }
  // Six zero values make room for the checksum. Its 30 bits then go out five at a time, highest
  // first, with shifts 25, 20 and so on down to 0.
  for (int i = 0; i < 6; ++i) chk = polymod(chk, 0);
  chk ^= constant(enc);
  for (int i = 0; i < 6; ++i) out.push_back(kCharset[(chk >> (5 * (5 - i))) & 31]);
  return out;
}

std::optional<std::vector<uint8_t>> convert_bits(std::span<const uint8_t> in, int from, int to, bool pad) {
  uint32_t acc = 0;
  int bits = 0;
  const uint32_t maxv = (1u << to) - 1;
  std::vector<uint8_t> out;
  out.reserve(in.size() * static_cast<std::size_t>(from) / static_cast<std::size_t>(to) + 1);
  for (uint8_t v : in) {
    if (v >> from) return std::nullopt;
    // Fewer than `to` bits are pending between inputs, so regrouping between 8 and 5 needs at most
    // 12 live bits; the mask drops bits already emitted.
    acc = ((acc << from) | v) & 0xffffff;
    bits += from;
    while (bits >= to) {
      bits -= to;
      out.push_back(static_cast<uint8_t>((acc >> bits) & maxv));
    }
  }
  // From 8 to 5 bits, 0xff emits 31 and leaves 111, which is padded to 11100, or 28. Going back,
  // 31 and 28 leave two zero bits, which the unpadded branch accepts.
  if (pad) {
    if (bits) out.push_back(static_cast<uint8_t>((acc << (to - bits)) & maxv));
  } else if (bits >= from || ((acc << (to - bits)) & maxv)) {
    return std::nullopt;
  }
  return out;
}

std::optional<SegwitAddress> decode_segwit(std::string_view hrp, std::string_view addr) {
  auto d = decode(addr);
  if (!d) return std::nullopt;
  if (d.value->hrp.size() != hrp.size()) return std::nullopt;
  for (std::size_t i = 0; i < hrp.size(); ++i)
    if (d.value->hrp[i] != lower(hrp[i])) return std::nullopt;
  const auto& data = d.value->data;
  if (data.empty() || data[0] > 16) return std::nullopt;
  SegwitAddress out{data[0], {}};
  if (d.value->encoding != (out.version == 0 ? Encoding::Bech32 : Encoding::Bech32m)) return std::nullopt;
  // The version is a whole symbol of its own, so it stays out of the regrouping.
  auto prog = convert_bits(std::span(data).subspan(1), 5, 8, false);
  if (!prog || prog->size() < 2 || prog->size() > 40) return std::nullopt;
  if (out.version == 0 && prog->size() != 20 && prog->size() != 32) return std::nullopt;
  out.program = std::move(*prog);
  return out;
}

std::optional<std::string> encode_segwit(std::string_view hrp, uint8_t version,
                                         std::span<const uint8_t> program) {
  if (version > 16 || program.size() < 2 || program.size() > 40) return std::nullopt;
  if (version == 0 && program.size() != 20 && program.size() != 32) return std::nullopt;
  std::vector<uint8_t> values{version};
  // This cannot fail: a byte fits in 8 bits and padding accepts any remainder, so groups is used
  // unchecked.
  auto groups = convert_bits(program, 8, 5, true);
  values.insert(values.end(), groups->begin(), groups->end());
  auto out = encode(version == 0 ? Encoding::Bech32 : Encoding::Bech32m, hrp, values);
  // encode applies no length limit, so it is checked here. A 32-byte program takes 52 symbols, 60
  // with version, separator and checksum, which leaves at most 30 characters for the hrp.
  if (!out || out->size() > kMaxLength) return std::nullopt;
  return out;
}

}  // namespace tallwick::platform::bitcoin::bech32
