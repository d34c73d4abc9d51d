// SLIP-39 shares against the `slip39` npm package, both ways.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "components/wallet-core/texts/npm_peer_testing.h"
#include "platform/bitcoin/slip39.h"

namespace tallwick::platform::bitcoin::slip39 {
namespace {

using nlohmann::json;

// Run as an ES module, which is why the package is loaded through createRequire. It reads the sets
// from the file named by its first argument and prints one JSON array of hex secrets in the same
// order, so results can be matched by index.
const char* kRecover = R"(
import { createRequire } from 'module';
import fs from 'fs';
const slip39 = createRequire(import.meta.url)('slip39');
const sets = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = sets.map(s => Buffer.from(slip39.recoverSecret(s.mnemonics, s.passphrase)).toString('hex'));
console.log(JSON.stringify(out));
)";

// Prints a nested array indexed by config, then group, then share: made[2][0][0] is the first
// mnemonic of the third config's first group.
const char* kMake = R"(
import { createRequire } from 'module';
import fs from 'fs';
const slip39 = createRequire(import.meta.url)('slip39');
const configs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = configs.map(c => {
  const s = slip39.fromArray([...Buffer.from(c.secret, 'hex')], {
    passphrase: c.passphrase, threshold: c.threshold, groups: c.groups,
    iterationExponent: c.exponent, extendableBackupFlag: c.extendable ? 1 : 0 });
  return c.groups.map((_, g) => s.fromPath('r/' + g).mnemonics);
});
console.log(JSON.stringify(out));
)";

// A failed install is recorded as a test failure and gives an empty path, so callers must return
// on an empty path before running node. ADD_FAILURE is used because the ASSERT macros cannot
// return from a function that has a result.
std::filesystem::path peers() {
  const auto dir = tallwick::wallet_core::npm_peer::packages();
  if (!dir) ADD_FAILURE() << "npm could not install " << tallwick::wallet_core::npm_peer::kPackages;
  return dir.value_or("");
}

// Byte i is seed + 13 * i, cut to 8 bits: seed 2 gives 2, 15, 28, and at i = 31 the sum 405 wraps
// to 149. Fixed bytes make a mismatch repeatable.
Bytes secret_of(std::size_t n, uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

TEST(Slip39Peer, OurSharesRecoverInThePackage) {
  const auto dir = peers();
  if (dir.empty()) return;
  json sets = json::array();
  // Family sets (extendable, exponent 1), a threshold subset each.
  for (auto [t, n, len] : {std::tuple<uint8_t, uint8_t, std::size_t>{2, 3, 16}, {3, 5, 32}, {3, 5, 16}}) {
    const Bytes secret = secret_of(len, t);
    const auto pieces = *make_family_shares(secret, t, n);
    // Takes the last t pieces, the fewest that may recover: pieces 1 and 2 of a 2-of-3 set, pieces
    // 2 to 4 of a 3-of-5 set.
    std::vector<std::string> pick(pieces.end() - t, pieces.end());
    sets.push_back({{"mnemonics", pick}, {"passphrase", ""}, {"secret", hex::encode(secret)}});
  }
  // Two groups, flag clear, with a passphrase.
  const Bytes secret = secret_of(32, 9);
  // Two of these three groups are needed. The set below uses group 0's only share and three of
  // group 2's four, out of order, and leaves group 1 out.
  const std::vector<GroupSpec> groups = {{1, 1}, {2, 3}, {3, 4}};
  auto made = *generate_shares(secret, "TREZOR", 2, groups, 0, false);
  sets.push_back(
      {{"mnemonics",
        {made[0][0].to_words(), made[2][3].to_words(), made[2][0].to_words(), made[2][1].to_words()}},
       {"passphrase", "TREZOR"},
       {"secret", hex::encode(secret)}});

  const auto out = tallwick::wallet_core::npm_peer::node(dir, "slip39_recover", kRecover, sets.dump());
  ASSERT_TRUE(out);
  const auto got = json::parse(*out);
  // The sizes must agree before the loop indexes both arrays together.
  ASSERT_EQ(got.size(), sets.size());
  for (std::size_t i = 0; i < sets.size(); ++i) EXPECT_EQ(got[i], sets[i]["secret"]) << i;
}

TEST(Slip39Peer, PackageSharesRecoverHere) {
  const auto dir = peers();
  if (dir.empty()) return;
  // The first two configs have a single group and no passphrase, the form combine_pieces is tried
  // on below. The third needs two of its three groups and goes through combine_shares instead.
  const json configs = {
      {{"secret", hex::encode(secret_of(16, 1))},
       {"passphrase", ""},
       {"threshold", 1},
       {"groups", {{2, 3}}},
       {"exponent", 1},
       {"extendable", true}},
      {{"secret", hex::encode(secret_of(32, 2))},
       {"passphrase", ""},
       {"threshold", 1},
       {"groups", {{3, 5}}},
       {"exponent", 1},
       {"extendable", true}},
      {{"secret", hex::encode(secret_of(16, 3))},
       {"passphrase", "TREZOR"},
       {"threshold", 2},
       {"groups", {{1, 1}, {2, 3}, {2, 2}}},
       {"exponent", 0},
       {"extendable", false}},
  };
  const auto out = tallwick::wallet_core::npm_peer::node(dir, "slip39_make", kMake, configs.dump());
  ASSERT_TRUE(out);
  const auto made = json::parse(*out);
  ASSERT_EQ(made.size(), configs.size());

  // Family pieces: any threshold of them through the family entry point.
  for (std::size_t i = 0; i < 2; ++i) {
    const auto pieces = made[i][0].get<std::vector<std::string>>();
    const std::size_t t = configs[i]["groups"][0][0];
    // Skips piece 0 and takes the next t, so pieces 1 and 2 for the 2-of-3 set and 1 to 3 for the
    // 3-of-5 set.
    const std::vector<std::string> pick(pieces.begin() + 1, pieces.begin() + 1 + static_cast<long>(t));
    auto secret = combine_pieces(pick);
    ASSERT_TRUE(secret) << secret.error().text();
    EXPECT_EQ(hex::encode(*secret), configs[i]["secret"]);
  }
  // Groups: group 0's single share and two of group 2.
  std::vector<Share> shares;
  // Group 0's share sits between the two of group 2, so recovery may not depend on shares arriving
  // sorted by group.
  for (const std::string m : {made[2][2][1], made[2][0][0], made[2][2][0]})
    shares.push_back(*Share::from_words(m));
  auto secret = combine_shares(shares, "TREZOR", 0);
  ASSERT_TRUE(secret) << secret.error().text();
  EXPECT_EQ(hex::encode(*secret), configs[2]["secret"]);
}

}  // namespace
}  // namespace tallwick::platform::bitcoin::slip39
