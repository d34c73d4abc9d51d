// Graphics cards over OpenCL: listing them, opening one for KawPow, the
// dataset-size check and temperatures. Only KawPow is mined on a card.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "base/sync.h"
#include "components/common/uint256.h"
#include "components/miner/gpu_device.h"
#include "components/miner/opencl_device.h"
#include "components/pow-algos/kawpow.h"

namespace tallwick::miner {

// The card's one implementation over an opened OpenCL device. Searches are
// serialised by the search lock, the OpenCL work by the device lock inside it.
class OpenClGpu final : public GpuDevice {
 public:
  OpenClGpu(std::unique_ptr<OpenClDevice> device, uint64_t batch);

  std::string name() const override { return name_; }
  std::optional<float> temperature() const override;
  uint64_t batch() const override { return batch_; }
  std::optional<uint64_t> memory() const override;
  GpuSearchOutcome kawpow_search(const Hash32& header_hash, uint64_t height, const uint256_t& target,
                                 uint64_t start_nonce, uint64_t count) override;

 private:
  struct EpochSlot {
    std::optional<pow_algos::KawpowEpoch> context;
  };
  const std::string name_;
  const GpuTelemetry telemetry_;
  const uint32_t pci_bus_;
  const uint64_t memory_;
  Guarded<std::unique_ptr<OpenClDevice>> device_{"gpu device"};
  Guarded<EpochSlot> search_{"gpu search"};
  const uint64_t batch_;
};

namespace gpu {

// Every GPU-type device of every platform, numbered in enumeration order;
// empty without OpenCL or when the enumeration fails.
std::vector<GpuInfo> list_devices();
// "no OpenCL GPU number {}", "OpenCL: {}" or "the DAG kernel didn't build: {}".
Result<std::shared_ptr<GpuDevice>, std::string> open_device(uint64_t index, uint64_t batch);
// Whether the epoch's dataset fits a card of that memory (unknown: 48 GiB).
Result<void, std::string> check_kawpow_memory(uint64_t epoch, std::optional<uint64_t> memory);
// Always absent: the vendor libraries are never loaded.
std::optional<float> temperature(GpuTelemetry telemetry, uint32_t pci_bus);
// Where a temperature could come from, by the vendor text.
GpuTelemetry vendor_telemetry(std::string_view vendor);

// The same listing and opening over a given binding (null: no OpenCL).
std::vector<GpuInfo> list_devices_with(const opencl::ClApi* api);
Result<std::shared_ptr<GpuDevice>, std::string> open_device_with(const opencl::ClApi* api, uint64_t index,
                                                                 uint64_t batch);
// The description of one device as the listing gives it (index 0).
GpuInfo describe_device(const opencl::ClApi& api, cl_device_id device);

}  // namespace gpu
}  // namespace tallwick::miner
