// The node's draws at creation: what each becomes, and a failing random
// source refusing the node whichever draw it fails.
#include <gtest/gtest.h>

#include "components/node/services/node.h"
#include "components/node/store/chain_testing.h"

namespace tallwick::node {
namespace {

// The fixed secret makes each call give the same public key, which the first test compares.
transport::StaticKey some_key() {
  ByteArray<32> k;
  k.fill(0x33);
  return transport::StaticKey::from_secret(platform::noise::Secret32(k));
}

chain::Chain chain() { return chain::testing::memory_chain(); }

TEST(NodeCreate, DrawsInOrderAndBuildsTheNonce) {
  int call = 0;
  // Draw n gives bytes of value n: 8, then 32, then 32 bytes.
  std::vector<std::size_t> sizes;
  auto random = [&](std::span<uint8_t> out) {
    ++call;
    sizes.push_back(out.size());
    std::fill(out.begin(), out.end(), static_cast<uint8_t>(call));
    return 0;
  };
  auto node = Node::create(
      chain(), some_key(), [] { return uint64_t{1'700'000'000}; }, random);
  ASSERT_TRUE(node.has_value()) << node.error().text();
  EXPECT_EQ(sizes, (std::vector<std::size_t>{8, 32, 32}));
  const auto& id = (*node)->identity();
  ASSERT_TRUE(id.has_value());
  // The first draw's bytes of 1 fill the low half as 0x01010101; the high half 0x5457001f comes
  // from wire::hello_nonce, not from the draw.
  EXPECT_EQ(id->hello_nonce, 0x5457'001f'0101'0101ull);
  ByteArray<32> two, three;
  two.fill(2);
  EXPECT_EQ(id->eviction_salt, two);
  three.fill(3);
  EXPECT_EQ(id->address_book_key, three);
  EXPECT_EQ(id->static_key.public_key(), some_key().public_key());
  EXPECT_EQ((*node)->now(), 1'700'000'000u);
}

TEST(NodeCreate, AnyFailingDrawRefusesTheNode) {
  for (int failing = 1; failing <= 3; ++failing) {
    SCOPED_TRACE(failing);
    int call = 0;
    auto random = [&](std::span<uint8_t> out) {
      // The buffer is filled even by the failing draw, so only the returned code can refuse the
      // node.
      std::fill(out.begin(), out.end(), 1);
      return ++call == failing ? ENOSYS : 0;
    };
    auto node = Node::create(chain(), some_key(), {}, random);
    ASSERT_FALSE(node.has_value());
    EXPECT_EQ(node.error().kind, IoError::Kind::Other);
    // ENOSYS is 38 on Linux; the number shows that the source's own error code reached the text.
    EXPECT_NE(node.error().text().find("os error 38"), std::string::npos) << node.error().text();
    // No draw follows the failing one: with `failing` at 2, the count stays 2.
    EXPECT_EQ(call, failing);
  }
}

TEST(NodeCreate, TwoNodesDrawApart) {
  // No random source is given, so both nodes draw from the system's.
  auto a = Node::create(chain(), some_key());
  auto b = Node::create(chain(), some_key());
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->identity()->hello_nonce, (*b)->identity()->hello_nonce);
  EXPECT_NE((*a)->identity()->eviction_salt, (*b)->identity()->eviction_salt);
  // Shifting out the 32 drawn bits leaves the half both nodes share.
  EXPECT_EQ((*a)->identity()->hello_nonce >> 32, 0x5457'001full);
  // The system clock when none is given.
  EXPECT_GT((*a)->now(), 1'600'000'000u);
}

}  // namespace
}  // namespace tallwick::node
