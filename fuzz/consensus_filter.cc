// Filter decoding and matching on arbitrary bytes: the input is a u32
// count, a 32-byte parent id and the filter data. A filter that decodes
// must give exactly its count of ascending values, code back to a prefix of
// its own bits, and answer a match query; one that does not decode must be
// refused by matching too.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "components/consensus/model/filter.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::consensus;
using tallwick::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 36) return 0;
  uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = (n << 8) | data[i];
  Hash32 prev;
  std::memcpy(prev.data(), data + 4, 32);
  BlockFilter f{Bytes(data + 36, data + size), n};

  const ByteView items[] = {ByteView(data + 4, 32), ByteView(data, std::min<size_t>(size, 36))};
  const auto values = filter::decode_values(f);
  const auto matched = filter::match_any(f, prev, items);
  check(values.has_value() == matched.has_value());
  if (!values) return 0;

  check(values->size() == n);
  check(std::is_sorted(values->begin(), values->end()));
  const Bytes again = filter::encode_values(*values);
  check(again.size() <= f.data.size());
  check(filter::decode_values(again, n) == values);
  // The re-coded bits are the filter's own, up to the padding of the last byte.
  if (!again.empty()) {
    check(std::memcmp(again.data(), f.data.data(), again.size() - 1) == 0);
  }
  // An item hashed into the filter's range is found iff its value is there.
  if (n > 0) {
    const uint64_t v = filter::item_hash(prev, items[0], filter::range(n));
    const bool present = std::binary_search(values->begin(), values->end(), v);
    const ByteView one[] = {items[0]};
    check(filter::match_any(f, prev, one) == present);
  }
  return 0;
}
