// A socket for fuzz targets that drive a connection's dispatcher: frames
// written to it are dropped and reading finds the end at once.
#pragma once

#include "components/transport/socket.h"

namespace tallwick::fuzz {

class NullSocket final : public transport::Socket {
 public:
  IoResult<std::size_t> read(std::span<uint8_t>) override { return std::size_t{0}; }
  IoResult<std::size_t> write(ByteView d) override { return d.size(); }
  void set_read_timeout(std::optional<std::chrono::nanoseconds>) override {}
  void set_write_timeout(std::optional<std::chrono::nanoseconds>) override {}
  void shutdown() override {}
};

}  // namespace tallwick::fuzz
