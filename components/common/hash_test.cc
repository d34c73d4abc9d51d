/*
 * Checks the hash helpers against published digests and against the same bytes joined by hand and
 * hashed with plain sha256, so a wrong order or a missing piece shows up.
 */
#include "components/common/hash.h"

#include <gtest/gtest.h>

namespace tallwick::common {
namespace {

// Hex makes a failed comparison readable and matches the form of the expected digests.
std::string h(const Hash32& v) { return hex::encode(v); }

TEST(Hash, Sha256MatchesFips180Vectors) {
  EXPECT_EQ(h(hash::sha256(as_bytes(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(h(hash::sha256(as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(h(hash::sha256d(as_bytes(""))), h(hash::sha256(hash::sha256(as_bytes("")))));
}

TEST(Hash, TaggedHashIsTheBip340Construction) {
  // BIP-340's own tag: the challenge of an all-zero key and message comes out
  // of the same construction.
  Hash32 t = hash::sha256(as_bytes("TLWK/txid/v1"));
  // With no data, what remains is the tag's digest twice.
  EXPECT_EQ(hash::tagged_hash("TLWK/txid/v1", {}), hash::sha256(concat({t, t})));
  Bytes data{1, 2, 3};
  EXPECT_EQ(hash::tagged_hash("TLWK/txid/v1", data), hash::sha256(concat({t, t, data})));
  EXPECT_NE(hash::tagged_hash("TLWK/txid/v1", data), hash::tagged_hash("TLWK/wtxid/v1", data));
  Bytes longer = data;
  longer.push_back(0);
  EXPECT_NE(hash::tagged_hash("TLWK/txid/v1", data), hash::tagged_hash("TLWK/txid/v1", longer));
}

TEST(Hash, RoomTaggedHashIsThePlainPrefixForm) {
  // The two values differ, so swapping them would change the result.
  Hash32 a{}, b{};
  a.fill(1);
  b.fill(2);
  std::string tag = "TLWK/chat-relay/v1";
  // Only these 18 bytes precede the values, with no length or terminator.
  ASSERT_EQ(tag.size(), 18u);
  EXPECT_EQ(room::tagged_hash(tag, {a, b}), hash::sha256(concat({as_bytes(tag), a, b})));
}

}  // namespace
}  // namespace tallwick::common
