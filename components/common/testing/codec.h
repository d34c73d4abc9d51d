// What every record with a field list must keep, checked over one value:
// the list's size counts the bytes it writes, those bytes read back to the
// value, every shorter prefix ends unexpectedly and one byte more is refused.
#pragma once

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "components/common/codec.h"

namespace tallwick::common::codec::testing {

// The value's bytes, for a test to pin the layout against.
template <Listed T>
Bytes round_trip(const T& v) {
  Bytes bytes;
  write(bytes, v);
  EXPECT_EQ(encoded_size(v), bytes.size());
  auto back = decode_all(bytes, read<T>);
  EXPECT_TRUE(back) << back.error().text();
  if (back) {
    EXPECT_TRUE(*back == v);
  }
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    auto cut = decode_all(ByteView(bytes).first(n), read<T>);
    EXPECT_FALSE(cut) << "a prefix of " << n << " of " << bytes.size() << " bytes decoded";
    if (!cut) {
      EXPECT_EQ(cut.error(), CodecError::unexpected_end()) << n;
    }
  }
  Bytes longer = bytes;
  longer.push_back(0);
  auto extra = decode_all(longer, read<T>);
  EXPECT_FALSE(extra);
  if (!extra) {
    EXPECT_EQ(extra.error(), CodecError::trailing_bytes());
  }
  return bytes;
}

}  // namespace tallwick::common::codec::testing
