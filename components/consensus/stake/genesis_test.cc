/*
 * Checks the genesis block of the three networks and the signing hash that builds on its id. The
 * parameterised tests run once per network and compare the block with its record, with freshly
 * computed roots and with expected bytes from a JSON file. The signing tests rebuild the message
 * by hand and then change one record field at a time to show that the hash follows it.
 */
#include "components/consensus/stake/genesis.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "components/common/hash.h"
#include "components/common/network.h"
#include "components/consensus/model/filter.h"
#include "components/consensus/pow/pow.h"
#include "components/consensus/stake/delegation.h"
#include "components/consensus/stake/ffg_signing.h"
#include "components/consensus/stake/stake_root.h"

namespace tallwick::consensus {
namespace {

constexpr Network kNetworks[] = {Network::Mainnet, Network::Testnet, Network::Regtest};

class GenesisByNetwork : public ::testing::TestWithParam<Network> {};

// Regtest's nonce was ground against its genesis header, so this one check
// covers the header layout, every root and the empty stake state. A genesis
// block is written by construction; the other networks' ids are pinned by the
// independent derivation below.
void expect_meets_target(Network n) {
  const Params& p = Params::for_network(n);
  const Block g = genesis::genesis_block(p);
  const auto target = pow::target_from_bits(g.header.bits);
  // Leaves the helper on bad bits, so the dereference below has a value.
  ASSERT_TRUE(target.has_value());
  // The streamed header and roots are printed only on failure and show which part moved.
  EXPECT_TRUE(pow::hash_meets_target(g.header.hash(), false, *target))
      << "header " << hex::encode(common::codec::to_bytes(g.header)) << "\nmerkle "
      << hex::encode(g.header.merkle_root) << "\nfilter " << hex::encode(g.header.filter_root) << "\nstake "
      << hex::encode(g.header.stake_root);
}

TEST(GenesisWork, RegtestHeaderMeetsItsTarget) { expect_meets_target(Network::Regtest); }

TEST_P(GenesisByNetwork, BlockIsBuiltFromTheRecordAlone) {
  const Params& p = Params::for_network(GetParam());
  const Block g = genesis::genesis_block(p);
  EXPECT_EQ(g.header.version, 4u);
  EXPECT_EQ(g.header.prev_id, Hash32{});
  EXPECT_EQ(g.header.reserved, Hash32{});
  EXPECT_EQ(g.header.extra, Hash32{});
  EXPECT_EQ(g.header.time, p.genesis_time);
  EXPECT_EQ(g.header.bits, p.genesis_bits);
  EXPECT_EQ(g.header.nonce, p.genesis_nonce);
  EXPECT_EQ(g.header.algo, Algo::Sha256d);
  EXPECT_EQ(g.proof.tag(), PowProof::Tag::Native);
  ASSERT_EQ(g.transactions.size(), 1u);
  // Holds only while a default Transaction has version 2 and lock time 0, the values the builder
  // sets explicitly.
  EXPECT_EQ(g.transactions[0], Transaction{});
  EXPECT_TRUE(g.votes.empty() && g.extensions.empty() && g.attestations.empty() && g.evidence.empty());

  EXPECT_EQ(g.header.merkle_root, block::merkle_root(g));
  EXPECT_EQ(g.header.filter_root, filter::filter_header(g, Hash32{}));
  EXPECT_EQ(g.header.stake_root, stake_root::stake_root(stake_root::empty_summary()));

  // A version-4 id is the header hash; a second call gives the same block.
  EXPECT_EQ(g.id(), g.header.hash());
  EXPECT_EQ(genesis::genesis_block(p), g);
  // The shared record takes the table path in genesis_id, so this ties the table to a fresh build.
  EXPECT_EQ(genesis::genesis_id(p), g.id());

  // The encoding decodes back to the same block.
  auto back = common::codec::decode_all(common::codec::to_bytes(g), Block::decode);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, g);
}

// Header bytes and roots from an independent script (see the file's "source").
TEST_P(GenesisByNetwork, MatchesIndependentlyComputedHeader) {
  // TW_TESTDATA must be set by the build to the test data directory. If the file can't be opened,
  // the parse throws and the test fails.
  std::ifstream in(std::string(TW_TESTDATA) + "/genesis_headers.json");
  const auto j = nlohmann::json::parse(in);
  const Params& p = Params::for_network(GetParam());
  const Block g = genesis::genesis_block(p);
  // Only the header and id are stored per network, under the network's name. The roots sit at the
  // top level because the three networks share them.
  const auto& net = j["networks"][std::string(common::network::name(GetParam()))];
  EXPECT_EQ(hex::encode(g.header.merkle_root), j["merkle_root"]);
  EXPECT_EQ(hex::encode(g.header.filter_root), j["filter_root"]);
  EXPECT_EQ(hex::encode(g.header.stake_root), j["stake_root"]);
  const auto reg = delegation::empty_registry_part();
  EXPECT_EQ(hex::encode(reg.registry), j["registry_root"]);
  EXPECT_EQ(hex::encode(reg.ffg), j["ffg_root"]);
  EXPECT_EQ(hex::encode(common::codec::to_bytes(g.header)), net["header"]);
  EXPECT_EQ(hex::encode(g.id()), net["id"]);
}

INSTANTIATE_TEST_SUITE_P(AllNetworks, GenesisByNetwork, ::testing::ValuesIn(kNetworks));

TEST(Genesis, IdsDifferBetweenNetworks) {
  std::set<BlockId> ids;
  // The set drops duplicates, so two equal ids would leave fewer than three.
  for (Network n : kNetworks) ids.insert(genesis::genesis_id(Params::for_network(n)));
  EXPECT_EQ(ids.size(), 3u);
}

TEST(FfgSigningHash, FollowsTheMessageLayout) {
  const Params& p = Params::for_network(Network::Testnet);
  const Bytes payload = {0xde, 0xad, 0xbe, 0xef};
  // The message is magic, genesis id, domain as a u32, then payload; the order is part of the
  // hash.
  Bytes m(p.magic.begin(), p.magic.end());
  const BlockId g = genesis::genesis_id(p);
  m.insert(m.end(), g.begin(), g.end());
  common::codec::write_u32(m, p.ffg_domain);
  m.insert(m.end(), payload.begin(), payload.end());
  // The name goes into the tag and not into the message, so one message serves both checks.
  EXPECT_EQ(ffg_signing_hash(p, "vote", payload), common::hash::tagged_hash("TLWK/ffg/vote", m));
  EXPECT_EQ(ffg_signing_hash(p, "deposit", payload), common::hash::tagged_hash("TLWK/ffg/deposit", m));
}

TEST(FfgSigningHash, FollowsTheRecordItIsGiven) {
  const Params& p = Params::for_network(Network::Regtest);
  // The copy lives at another address, so its id is built afresh; equal contents must still give
  // an equal hash.
  Params copy = p;
  EXPECT_EQ(ffg_signing_hash(copy, "vote", {}), ffg_signing_hash(p, "vote", {}));
  copy.genesis_nonce += 1;
  // The copy still says Regtest, so a lookup by network alone would return the old id here.
  EXPECT_NE(genesis::genesis_id(copy), genesis::genesis_id(p));
  EXPECT_EQ(genesis::genesis_id(copy), genesis::genesis_block(copy).id());
  EXPECT_NE(ffg_signing_hash(copy, "vote", {}), ffg_signing_hash(p, "vote", {}));
  // Restores the nonce, so that the last check sees a change of the domain alone.
  copy = p;
  copy.ffg_domain = 2;
  EXPECT_NE(ffg_signing_hash(copy, "vote", {}), ffg_signing_hash(p, "vote", {}));
}

TEST(FfgSigningHash, DiffersByNetworkAndName) {
  const Bytes payload(88, 0x11);
  std::set<Hash32> seen;
  for (Network n : kNetworks)
    for (std::string_view name : {"vote", "deposit"})
      seen.insert(ffg_signing_hash(Params::for_network(n), name, payload));
  // Three networks times two names; any collision would make the set smaller.
  EXPECT_EQ(seen.size(), 6u);
}

}  // namespace
}  // namespace tallwick::consensus
