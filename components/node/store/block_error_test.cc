/*
 * Pins the number and sentence of each chain store error kind, and the wrapping of codec errors as
 * corrupt data.
 */
#include "components/node/store/block_error.h"

#include <gtest/gtest.h>

namespace tallwick::node::chain {
namespace {

using K = BlockError::Kind;

// The numbers are the enum's own values, so a kind inserted in the middle shifts those after it:
// one placed before Rule would turn its 4 into 5 and fail here. A new kind belongs at the end,
// with a row of its own.
TEST(BlockError, EveryVariantInOrderWithItsText) {
  consensus::BlockRuleError rule;
  rule.kind = consensus::BlockRuleError::Kind::Empty;
  struct Case {
    BlockError e;
    int number;
    std::string text;
  } table[] = {
      {BlockError::storage("disk gone"), 0, "storage error: disk gone"},
      {BlockError::plain(K::UnknownParent), 1, "block's parent is unknown"},
      {BlockError::plain(K::InvalidParent), 2, "block builds on an invalid block"},
      {BlockError::plain(K::KnownInvalid), 3, "block was already found invalid"},
      {BlockError::of(rule), 4, "invalid block: " + rule.text()},
      {BlockError::plain(K::DifferentChain), 5,
       "this data directory holds a different chain (another network, or an older test chain)"},
      {BlockError::plain(K::OlderFormat), 6,
       "this data directory holds chain data from an older version of Tallwick; move it aside and sync "
       "again"},
      {BlockError::corrupt("missing tip"), 7, "chain data is corrupt: missing tip"},
      {BlockError::refused("there is no conflicting final checkpoint to choose"), 8,
       "there is no conflicting final checkpoint to choose"},
  };
  for (const auto& c : table) {
    EXPECT_EQ(static_cast<int>(c.e.kind), c.number);
    EXPECT_EQ(c.e.text(), c.text);
    // Rule must expose its wrapped error, and every other kind must give null.
    EXPECT_EQ(c.e.source() != nullptr, c.e.kind == K::Rule);
  }
}

// These go through the overload of `of` that takes a codec error and calls corrupt(), so the
// codec's text must come out unchanged behind the prefix.
TEST(BlockError, CodecErrorsBecomeCorruptDataWithTheirText) {
  using common::codec::CodecError;
  EXPECT_EQ(BlockError::of(CodecError::trailing_bytes()).text(),
            "chain data is corrupt: trailing bytes after value");
  EXPECT_EQ(BlockError::of(CodecError::too_long(9, 8)).text(),
            "chain data is corrupt: length 9 exceeds maximum 8");
  EXPECT_EQ(BlockError::of(CodecError::invalid("a proof flag")).text(),
            "chain data is corrupt: invalid value: a proof flag");
}

}  // namespace
}  // namespace tallwick::node::chain
