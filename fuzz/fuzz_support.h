// Shared pieces of the fuzz targets: a broken property aborts, so the
// fuzzer keeps the input that broke it.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/bytes.h"
#include "components/common/codec.h"

namespace tallwick::fuzz {

inline void check(bool c) {
  if (!c) std::abort();
}

// Whether `again` is exactly `want`.
inline bool same_bytes(ByteView again, ByteView want) {
  return again.size() == want.size() && std::equal(again.begin(), again.end(), want.begin());
}

// Decodes a prefix of `in`; what decodes must write back exactly the bytes
// it took. `encode(out, value)` appends the value's encoding.
template <class Decode, class Encode>
void prefix_round_trip(ByteView in, Decode&& decode, Encode&& encode) {
  common::codec::Reader r(in);
  auto v = decode(r);
  if (!v) return;
  Bytes again;
  encode(again, *v);
  check(same_bytes(again, in.first(in.size() - r.remaining())));
}

// The same for a type with `T::decode(reader)` and `value.encode(out)`.
template <class T>
void prefix_round_trip(ByteView in) {
  prefix_round_trip(in, T::decode, [](Bytes& out, const T& v) { v.encode(out); });
}

// For a record with a field list: what decodes from a prefix writes bytes
// the list's size counts, which read back to the same value. (A flag read as
// "any non-zero byte" writes back as 1, so the bytes may differ from the input.)
template <common::codec::Listed T>
void listed_round_trip(ByteView in) {
  common::codec::Reader r(in);
  auto v = common::codec::read<T>(r);
  if (!v) return;
  Bytes once;
  common::codec::write(once, *v);
  check(common::codec::encoded_size(*v) == once.size());
  common::codec::Reader again(once);
  auto back = common::codec::read<T>(again);
  check(back && again.empty() && *back == *v);
}

// A private folder under /tmp for one fuzzing process, removed when the
// process exits normally (the fuzzer's end of run does).
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tallwick::fuzz
