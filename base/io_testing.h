// A read stream over bytes in memory, for tests and fuzz targets: each read
// gets as much as it asks for while bytes remain, then end of stream.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>

#include "base/bytes.h"
#include "base/io.h"

namespace tallwick {

class MemoryStream : public ReadStream {
 public:
  explicit MemoryStream(Bytes data) : data_(std::move(data)) {}
  IoResult<std::size_t> read(std::span<uint8_t> buf) override {
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  // Bytes handed out so far, and bytes held in all.
  std::size_t pos() const { return pos_; }
  std::size_t size() const { return data_.size(); }

 private:
  Bytes data_;
  std::size_t pos_ = 0;
};

}  // namespace tallwick
