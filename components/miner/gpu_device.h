// An opened graphics card as the mining lanes see it: KawPow searches over
// nonce ranges. The OpenCL implementation is in opencl.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "components/common/uint256.h"

namespace tallwick::miner {

struct GpuSearchOutcome {
  enum class Kind : uint8_t { NotFound = 0, Found = 1, Failed = 2 };
  Kind kind = Kind::NotFound;
  uint64_t nonce = 0;
  Hash32 mix{};
  std::string text;  // Failed

  static GpuSearchOutcome not_found() { return {}; }
  static GpuSearchOutcome found(uint64_t nonce, const Hash32& mix) { return {Kind::Found, nonce, mix, {}}; }
  static GpuSearchOutcome failed(std::string text) { return {Kind::Failed, 0, {}, std::move(text)}; }
};

// An opened card, shared by the engine's hashing thread and the core; any
// thread may call it.
class GpuDevice {
 public:
  virtual ~GpuDevice() = default;
  virtual std::string name() const = 0;
  virtual std::optional<float> temperature() const = 0;
  virtual uint64_t batch() const = 0;
  virtual std::optional<uint64_t> memory() const = 0;
  virtual GpuSearchOutcome kawpow_search(const Hash32& header_hash, uint64_t height, const uint256_t& target,
                                         uint64_t start_nonce, uint64_t count) = 0;
};

}  // namespace tallwick::miner
