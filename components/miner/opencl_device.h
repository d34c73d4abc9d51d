// One opened OpenCL device: its context and in-order queue, the dataset of
// the epoch last searched, and the compiled search kernels of the three most
// recent periods. Not thread-safe: its graphics card's device lock guards it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "components/common/uint256.h"
#include "components/miner/opencl_api.h"
#include "components/pow-algos/kawpow.h"

namespace tallwick::miner {

enum class GpuTelemetry : uint8_t { Adl = 0, Nvml = 1, None = 2 };

struct GpuInfo {
  std::string name;
  std::string vendor;
  GpuTelemetry telemetry = GpuTelemetry::None;
  uint32_t pci_bus = 0;
  uint64_t index = 0;
  uint64_t memory = 0;
};

// What the device needs of an epoch: its number, its light cache and the
// number of 128-byte dataset items.
struct EpochData {
  uint64_t epoch = 0;
  ByteView light_cache;
  uint64_t dataset_items = 0;

  static EpochData of(const pow_algos::KawpowEpoch& e) {
    return {e.epoch(), e.light_cache(), e.dataset_items()};
  }
};

struct SearchHits {
  std::vector<uint64_t> nonces;  // ascending
};

class OpenClDevice {
 public:
  // A context and queue on `device`, whatever its type, and the dataset
  // kernel built: "OpenCL: {}" or "the DAG kernel didn't build: {}".
  static Result<std::unique_ptr<OpenClDevice>, std::string> open(const opencl::ClApi& api,
                                                                 cl_device_id device, GpuInfo info);
  OpenClDevice(const OpenClDevice&) = delete;
  OpenClDevice& operator=(const OpenClDevice&) = delete;
  ~OpenClDevice();

  // The number of 64-byte dataset items on the device for the epoch.
  Result<uint64_t, std::string> ensure_dataset(const EpochData& epoch);

  // The winning nonces of [start_nonce, start_nonce + count rounded up to 16).
  Result<SearchHits, std::string> search(const EpochData& epoch, const Hash32& header_hash, uint64_t height,
                                         const uint256_t& target, uint64_t start_nonce, uint64_t count);
  // The same search with the kernel writing every nonce's final hash and
  // mix (8 words each) to `recorded`, 16 words per nonce from start_nonce.
  Result<SearchHits, std::string> search_recording(const EpochData& epoch, const Hash32& header_hash,
                                                   uint64_t height, const uint256_t& target,
                                                   uint64_t start_nonce, uint64_t count,
                                                   std::vector<uint32_t>& recorded);

  // The words of 64-byte dataset items [first, first + count) as built.
  Result<std::vector<uint32_t>, std::string> read_dataset(uint64_t first, uint64_t count);

  const GpuInfo& info() const { return info_; }
  // Search programs compiled since opening, and the cached periods.
  uint64_t compilations() const { return compilations_; }
  std::vector<uint64_t> cached_periods() const;

 private:
  struct Dataset {
    uint64_t epoch = 0;
    cl_mem buffer = nullptr;
    uint64_t items = 0;  // 64-byte items
  };
  struct Kernel {
    cl_program program = nullptr;
    uint64_t period = 0;
    cl_kernel kernel = nullptr;
  };

  OpenClDevice(const opencl::ClApi& api, GpuInfo info) : api_(api), info_(std::move(info)) {}
  Result<cl_kernel, std::string> search_kernel(uint64_t period);
  Result<SearchHits, std::string> run_search(const EpochData& epoch, const Hash32& header_hash,
                                             uint64_t height, const uint256_t& target, uint64_t start_nonce,
                                             uint64_t count, std::vector<uint32_t>* recorded);

  const opencl::ClApi& api_;
  std::optional<Dataset> dataset_;
  GpuInfo info_;
  cl_device_id device_ = nullptr;
  cl_context context_ = nullptr;
  std::deque<Kernel> kernels_;
  cl_command_queue queue_ = nullptr;
  cl_program dag_program_ = nullptr;
  cl_kernel dag_kernel_ = nullptr;
  uint64_t compilations_ = 0;
};

namespace opencl {
// Builds `source` for `device`: the program, or the status name with
// ", build log: " and the compiler's log for a failed compilation.
Result<cl_program, std::string> build_program(const ClApi& api, cl_context context, cl_device_id device,
                                              std::string_view source);
}  // namespace opencl

}  // namespace tallwick::miner
