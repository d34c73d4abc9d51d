/*
 * Checks the arithmetic and rules of proof of work: compact bits to targets and work, hash
 * comparison, retargeting, nonce search and the KawPow header hash. Bits are first decoded into a
 * target, and the later tests build on that step, comparing hashes with it or deriving the next
 * bits from it. Larger tables come from JSON fixtures, the edge cases are written out here.
 * Mainnet parameters serve where limits and retargeting matter, regtest where a hash has to pass
 * quickly.
 */
#include "components/consensus/pow/pow.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "components/common/hash.h"

namespace tallwick::consensus {
namespace {

using Kind = BlockRuleError::Kind;

const Params& mainnet() { return Params::for_network(Network::Mainnet); }
const Params& regtest() { return Params::for_network(Network::Regtest); }

// The path is built from TW_TESTDATA, which the build must define. A missing fixture makes the
// parse throw, so the test fails instead of passing with no cases.
nlohmann::json load(const std::string& name) {
  std::ifstream f(std::string(TW_TESTDATA) + "/" + name);
  return nlohmann::json::parse(f);
}

// The fixture stores targets as bare hex digits, so the prefix is added here to have them read as
// hexadecimal.
uint256_t hex256(const std::string& s) { return uint256_t("0x" + s); }

// Fixed contents keep the header's hash reproducible; tests vary the algorithm, the bits and
// whatever they set afterwards.
BlockHeader header_with(Algo algo, uint32_t bits) {
  BlockHeader h;
  h.version = 5;
  h.prev_id.fill(0x11);
  h.merkle_root.fill(0x22);
  h.time = 1'700'000'000;
  h.bits = bits;
  h.algo = algo;
  return h;
}

TEST(AlgoNames, ExactLowerCaseNamesOnly) {
  const std::pair<const char*, std::optional<Algo>> cases[] = {
      {"sha256d", Algo::Sha256d}, {"scrypt", Algo::Scrypt},  {"randomx", Algo::RandomX},
      {"kawpow", Algo::KawPow},   {"SHA256D", std::nullopt}, {" scrypt", std::nullopt},
      {"randomx ", std::nullopt}, {"", std::nullopt},        {"sha256", std::nullopt},
      {"RandomX", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(algo_from_name(name), want) << name;
  for (uint8_t a = 0; a < 4; ++a)
    EXPECT_EQ(algo_from_name(algo_name(static_cast<Algo>(a))), static_cast<Algo>(a));
  // A value outside the enum gets an empty name, and the table above shows that an empty name maps
  // back to no algorithm.
  EXPECT_EQ(algo_name(static_cast<Algo>(4)), "");
}

TEST(CompactBits, PublishedCases) {
  auto data = load("compact_bits.json");
  for (const auto& c : data["cases"]) {
    auto bits = c["bits"].get<uint32_t>();
    auto got = pow::target_from_bits(bits);
    // A null target marks bits that decode to nothing; such bits must also count as zero work, so
    // they add nothing to a chain.
    if (c["target"].is_null()) {
      EXPECT_FALSE(got.has_value()) << std::hex << bits;
      EXPECT_EQ(pow::work_from_bits(bits), 0u) << std::hex << bits;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << std::hex << bits;
    EXPECT_EQ(*got, hex256(c["target"])) << std::hex << bits;
    // The result is compared with its own fixture field because several encodings can share one
    // target. 0x220000ff, for example, comes back in normal form as 0x2100ff00.
    EXPECT_EQ(pow::bits_from_target(*got), c["compact"].get<uint32_t>()) << std::hex << bits;
  }
}

// The top byte is the exponent, the low three the mantissa, and the target is mantissa *
// 256^(exponent - 3). 0x1d is 29, hence the shift by 26 bytes. From exponent 33 up the mantissa
// must be small enough to fit 256 bits: 0xff still fits at 34, 0x100 does not. Below 3 the shift
// goes right, so 0x0100ffff becomes 0 and is refused, while 0x01010000 becomes 1.
TEST(CompactBits, ExponentAndMantissaLimits) {
  const uint256_t one = 1;
  const std::pair<uint32_t, std::optional<uint256_t>> cases[] = {
      {0x1d00ffff, uint256_t(0xffff) << (8 * 26)},
      {0x23000001, std::nullopt},  // exponent 35
      {0x237fffff, std::nullopt},
      {0x22000100, std::nullopt},  // exponent 34, mantissa above 0xff
      {0x220000ff, uint256_t(0xff) << (8 * 31)},
      {0x21010000, std::nullopt},  // exponent 33, mantissa above 0xffff
      {0x2100ffff, uint256_t(0xffff) << (8 * 30)},
      {0x207fffff, uint256_t(0x7fffff) << (8 * 29)},
      {0x0100ffff, std::nullopt},  // shifts to zero
      {0x01010000, one},
      {0x1d000000, std::nullopt},  // mantissa 0
      {0x1d800001, std::nullopt},  // sign bit
      {0x00000000, std::nullopt},
  };
  for (const auto& [bits, want] : cases) EXPECT_EQ(pow::target_from_bits(bits), want) << std::hex << bits;
}

// The mantissa's top bit is a sign, so 0x800000 cannot be stored as it is: it moves down a byte to
// 0x008000 and the exponent rises to 4. Target 0 is written as the bits for target 1, and low
// digits that do not fit are cut, as the largest 256-bit value shows.
TEST(CompactBits, FromTarget) {
  const std::pair<uint256_t, uint32_t> cases[] = {
      {0, 0x1010000},
      {0x800000, 0x04008000},
      {0x7fffff, 0x037fffff},
      {0x80, 0x02008000},
      {1, 0x01010000},
      {uint256_t(0xffff) << (8 * 26), 0x1d00ffff},
      {std::numeric_limits<uint256_t>::max(), 0x2100ffff},
  };
  for (const auto& [target, bits] : cases) EXPECT_EQ(pow::bits_from_target(target), bits) << target;
  // Every network limit is already in normal form.
  for (auto n : {Network::Mainnet, Network::Testnet, Network::Regtest})
    for (uint32_t bits : Params::for_network(n).pow_limit_bits)
      EXPECT_EQ(pow::bits_from_target(*pow::target_from_bits(bits)), bits) << std::hex << bits;
}

// Work is 2^256 / (target + 1), rounded down. Target 1 gives 2^255, and 0x207fffff, just under
// 2^255, gives 2. Bits without a target give 0.
TEST(Work, OfBits) {
  const std::pair<uint32_t, uint256_t> cases[] = {
      {0x1d00ffff, uint256_t("0x100010001")},  // Bitcoin's genesis chain work
      {0x207fffff, 2},
      {0x2100ffff, 1},
      {0x01010000, uint256_t(1) << 255},  // target 1
      {0x00000000, 0},
      {0x1d800001, 0},
      {0x23000001, 0},
  };
  for (const auto& [bits, work] : cases) EXPECT_EQ(pow::work_from_bits(bits), work) << std::hex << bits;
}

TEST(HashAgainstTarget, ByteOrder) {
  // A hash that is not a palindrome is needed to tell the byte orders apart. The comparison
  // includes equality: the value 1 meets target 1, and a zero hash meets target 0.
  Hash32 h{};
  h[0] = 0x01;  // big-endian 2^248, little-endian 1
  EXPECT_TRUE(pow::hash_meets_target(h, true, 1));
  EXPECT_FALSE(pow::hash_meets_target(h, false, 1));
  EXPECT_TRUE(pow::hash_meets_target(h, false, uint256_t(1) << 248));
  EXPECT_FALSE(pow::hash_meets_target(h, false, (uint256_t(1) << 248) - 1));
  EXPECT_FALSE(pow::hash_meets_target(h, true, 0));
  EXPECT_TRUE(pow::hash_meets_target(Hash32{}, false, 0));
  EXPECT_FALSE(pow::compares_little_endian(Algo::Sha256d));
  EXPECT_TRUE(pow::compares_little_endian(Algo::Scrypt));
  EXPECT_TRUE(pow::compares_little_endian(Algo::RandomX));
  EXPECT_FALSE(pow::compares_little_endian(Algo::KawPow));
}

TEST(TargetFor, AlgorithmAndLimit) {
  const Params& p = mainnet();
  EXPECT_EQ(*pow::target_for(0x1d00ffff, 0, p), uint256_t(0xffff) << (8 * 26));
  EXPECT_EQ(*pow::target_for(0x1e0fffff, 1, p), *pow::target_from_bits(0x1e0fffff));
  EXPECT_EQ(*pow::target_for(0x1c00ffff, 3, p), *pow::target_from_bits(0x1c00ffff));
  // The mantissa 0x010000 is one above the limit's 0x00ffff. Bits that decode to nothing get the
  // same BadBits error as bits that are too easy.
  const std::pair<uint32_t, uint8_t> bad_bits[] = {
      {0x1d010000, 0},  // one step easier than the SHA-256d limit
      {0x1e0fffff, 0},  // scrypt's limit is not SHA-256d's
      {0x1d800001, 0}, {0x00000000, 2}, {0x23000001, 3},
  };
  for (const auto& [bits, algo] : bad_bits)
    EXPECT_EQ(pow::target_for(bits, algo, p).error(), BlockRuleError::of(Kind::BadBits)) << std::hex << bits;
  for (uint8_t algo : {4, 5, 255}) {
    auto e = pow::target_for(0x1d00ffff, algo, p).error();
    EXPECT_EQ(e, BlockRuleError::bad_algo(algo));
    EXPECT_EQ(e.text(), "unsupported proof-of-work algorithm " + std::to_string(algo));
  }
  // A limit that itself has no target refuses the bits instead of letting them through unbounded.
  Params broken = p;
  broken.pow_limit_bits[0] = 0;
  EXPECT_EQ(pow::target_for(0x1d00ffff, 0, broken).error().text(),
            "difficulty bits are malformed or easier than the network limit");
}

TEST(Retarget, TableOfWindows) {
  auto data = load("pow_retarget.json");
  auto limit = data["limit_bits"].get<uint32_t>();
  auto spacing = data["spacing"].get<uint64_t>();
  for (const auto& c : data["cases"]) {
    std::vector<AlgoEntry> entries;
    // The entries come from one algorithm's record, so the algorithm field plays no part and is
    // set to 0.
    for (const auto& e : c["entries"]) entries.push_back({e[0].get<uint64_t>(), e[1].get<uint32_t>(), 0});
    EXPECT_EQ(pow::next_bits(entries, 60, spacing, limit), c["want"].get<uint32_t>()) << c["name"];
  }
}

TEST(Retarget, OnlyTheWindowCountsAndDegenerateInputs) {
  std::vector<AlgoEntry> entries;
  // A window of 60 solve times needs 61 entries, because each time is a difference between
  // neighbours. Of these 80, indexes 19 to 79 count, so rewriting 0 to 18 must change nothing.
  for (uint64_t i = 0; i < 80; ++i) entries.push_back({1000 + 200 * i, 0x1c00ffff, 0});
  uint32_t base = pow::next_bits(entries, 60, 240, 0x1d00ffff);
  std::vector<AlgoEntry> changed = entries;
  for (std::size_t i = 0; i < 19; ++i) changed[i] = {0, 0x1b001234, 0};  // before the last 61
  EXPECT_EQ(pow::next_bits(changed, 60, 240, 0x1d00ffff), base);
  changed[19].time = 0;  // the window's first entry contributes its time
  EXPECT_NE(pow::next_bits(changed, 60, 240, 0x1d00ffff), base);

  std::vector<AlgoEntry> two = {{0, 0x1c00ffff, 0}, {240, 0x1c00ffff, 0}};
  EXPECT_EQ(pow::next_bits(two, 60, 0, 0x1d00ffff), 0x1d00ffff);  // no spacing: nothing to divide by
  // Times at the very end of the range saturate instead of wrapping.
  const uint64_t top = std::numeric_limits<uint64_t>::max();
  std::vector<AlgoEntry> late = {{top, 0x1c00ffff, 0}, {top, 0x1c00ffff, 0}};
  // A solve time of 0 scales the target down to 0, which is encoded as target 1.
  EXPECT_EQ(pow::next_bits(late, 60, 240, 0x1d00ffff), 0x1010000u);  // a zero solve time, target 0
  // Limit bits without a target fall back to the widest target.
  std::vector<AlgoEntry> slow = {{0, 0x2100ffff, 0}, {100000, 0x2100ffff, 0}};
  // Without a usable limit the slow window can rise to the largest 256-bit value, whose compact
  // form is 0x2100ffff.
  EXPECT_EQ(pow::next_bits(slow, 60, 240, 0), 0x2100ffff);
}

TEST(RequiredBits, RegtestNeverRetargets) {
  PowHistory h;
  for (uint64_t i = 0; i < 50; ++i) {
    // The algorithms take turns, so each record gets 12 or 13 entries spaced 4 seconds apart.
    // Against the 240 seconds wanted on mainnet that is far too fast, and the required bits must
    // move away from the limit, while regtest stays at its own.
    BlockHeader hdr = header_with(static_cast<Algo>(i % 4), 0x1c00ffff);
    hdr.time = 1000 + i;
    ASSERT_TRUE(h.push_header(hdr, i, Hash32{}).has_value());
  }
  for (uint8_t a = 0; a < 4; ++a) {
    EXPECT_EQ(*pow::required_bits(a, h, regtest()), 0x207fffffu);
    EXPECT_EQ(*pow::required_bits(a, h, mainnet()),
              pow::next_bits(h.algos[a].entries, 60, 240, mainnet().pow_limit_bits[a]));
    EXPECT_NE(*pow::required_bits(a, h, mainnet()), mainnet().pow_limit_bits[a]);
  }
  // With no entries there is nothing to measure, so the first block of an algorithm starts at the
  // limit.
  EXPECT_EQ(*pow::required_bits(0, PowHistory{}, mainnet()), 0x1d00ffffu);
  EXPECT_EQ(pow::required_bits(4, h, regtest()).error(), BlockRuleError::bad_algo(4));
}

TEST(CheckTarget, AgainstTheGenesisBits) {
  const Params& p = regtest();
  Hash32 zero{};
  Hash32 top{};
  top[0] = 0x80;  // big-endian 2^255, above 0x7fffff * 2^232
  // A zero hash meets every target, so the failures in its rows can come only from the bits.
  const std::tuple<Hash32, uint32_t, std::optional<Kind>> cases[] = {
      {zero, 0x207fffff, std::nullopt},  {top, 0x207fffff, Kind::InsufficientWork},
      {zero, 0x2100ffff, Kind::BadBits},  // easier than the genesis bits
      {zero, 0x00000000, Kind::BadBits}, {zero, 0x20800001, Kind::BadBits},
      {zero, 0x23000001, Kind::BadBits},
  };
  for (const auto& [hash, bits, want] : cases) {
    auto r = pow::check_target(hash, bits, p);
    if (!want) {
      EXPECT_TRUE(r.has_value()) << std::hex << bits;
    } else {
      ASSERT_FALSE(r.has_value()) << std::hex << bits;
      EXPECT_EQ(r.error().kind, *want) << std::hex << bits;
    }
  }
}

TEST(GrindNonce, FindsAPassingNonceAndStops) {
  const Params& p = regtest();
  // Starting at the largest nonce covers the wrap to 0. The bits let about half of all hashes
  // pass, so the search ends after a few tries.
  for (uint64_t start : {uint64_t{0}, uint64_t{12345}, std::numeric_limits<uint64_t>::max()}) {
    BlockHeader h = header_with(Algo::Sha256d, 0x207fffff);
    h.nonce = start;
    ASSERT_TRUE(pow::grind_nonce(h, p).has_value());
    EXPECT_TRUE(pow::hash_meets_target(h.hash(), false, *pow::target_from_bits(0x207fffff)));
    // Every nonce tried before the result failed.
    for (uint64_t n = start; n != h.nonce; ++n) {
      BlockHeader t = h;
      t.nonce = n;
      EXPECT_FALSE(pow::check_target(t.hash(), t.bits, p).has_value());
    }
  }
  // Bits easier than the genesis bits are refused at once.
  BlockHeader easy = header_with(Algo::Sha256d, 0x207fffff);
  EXPECT_EQ(pow::grind_nonce(easy, mainnet()).error(), BlockRuleError::of(Kind::BadBits));
  // The refusal comes before the search, so the caller's nonce is unchanged.
  EXPECT_EQ(easy.nonce, 0u);
  BlockHeader none = header_with(Algo::Sha256d, 0);
  EXPECT_EQ(pow::grind_nonce(none, regtest()).error(), BlockRuleError::of(Kind::BadBits));
}

// The KawPow header hash is an input to the nonce search and the mix is a result of it, so neither
// may affect this hash. The expected value is built by hand from the encoding with its last 40
// bytes zeroed, then the time is changed to show that the other fields still count.
TEST(KawpowHeaderHash, ZeroesNonceAndMix) {
  BlockHeader h = header_with(Algo::KawPow, 0x207fffff);
  h.nonce = 0x0102030405060708;
  h.extra.fill(0xab);
  Bytes enc = common::codec::to_bytes(h);
  ASSERT_EQ(enc.size(), kHeaderBytes);
  std::fill(enc.begin() + 177, enc.end(), 0);  // nonce (8 bytes) and extra (32) close the encoding
  EXPECT_EQ(pow::kawpow_header_hash(h), common::hash::sha256d(enc));
  BlockHeader other = h;
  other.nonce = 9;
  other.extra.fill(0x01);
  EXPECT_EQ(pow::kawpow_header_hash(other), pow::kawpow_header_hash(h));
  other.time += 1;
  EXPECT_NE(pow::kawpow_header_hash(other), pow::kawpow_header_hash(h));
}

}  // namespace
}  // namespace tallwick::consensus
