/*
 * Finds GPUs through a bound OpenCL table, opens one by its number and runs KawPow searches on it.
 * Listing and opening walk platforms and devices in the same order, which is what gives an index
 * its meaning. A search first makes sure the epoch's context is loaded, then runs the device, and
 * recomputes the nonce it reports on the processor before passing it on. The search lock is taken
 * before the device lock and held throughout.
 */
#include "components/miner/opencl.h"

#include <CL/cl_ext.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#ifndef CL_DEVICE_PCI_BUS_ID_NV
// Defined here for OpenCL headers that lack this vendor extension.
#define CL_DEVICE_PCI_BUS_ID_NV 0x4008
#endif

namespace tallwick::miner {
namespace gpu {
namespace {

// Blocks per epoch: height 7499 is in epoch 0, height 7500 in epoch 1.
constexpr uint64_t kEpochLength = 7'500;
constexpr uint64_t kMinBatch = 16;
constexpr uint64_t kAssumedMemory = uint64_t(48) << 30;

// The GPU device ids in enumeration order; nothing when any call fails.
std::optional<std::vector<cl_device_id>> gpu_ids(const opencl::ClApi& api) {
  cl_uint nplat = 0;
  if (api.GetPlatformIDs(0, nullptr, &nplat) != CL_SUCCESS) return std::nullopt;
  std::vector<cl_platform_id> platforms(nplat);
  if (nplat > 0 && api.GetPlatformIDs(nplat, platforms.data(), nullptr) != CL_SUCCESS) return std::nullopt;
  std::vector<cl_device_id> out;
  for (cl_platform_id p : platforms) {
    cl_uint n = 0;
    const cl_int err = api.GetDeviceIDs(p, CL_DEVICE_TYPE_GPU, 0, nullptr, &n);
    // A platform without GPUs is ordinary and is passed over. Any other error gives up the whole
    // listing, since leaving out one platform would renumber the devices behind it.
    if (err == CL_DEVICE_NOT_FOUND || (err == CL_SUCCESS && n == 0)) continue;
    if (err != CL_SUCCESS) return std::nullopt;
    std::vector<cl_device_id> ids(n);
    if (api.GetDeviceIDs(p, CL_DEVICE_TYPE_GPU, n, ids.data(), nullptr) != CL_SUCCESS) return std::nullopt;
    out.insert(out.end(), ids.begin(), ids.end());
  }
  return out;
}

std::optional<std::string> text_info(const opencl::ClApi& api, cl_device_id d, cl_device_info what) {
  std::size_t size = 0;
  if (api.GetDeviceInfo(d, what, 0, nullptr, &size) != CL_SUCCESS) return std::nullopt;
  // The reported size counts the terminating NUL, which is stripped below so that names compare
  // and print as plain text.
  std::string s(size, '\0');
  if (size > 0 && api.GetDeviceInfo(d, what, size, s.data(), nullptr) != CL_SUCCESS) return std::nullopt;
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

}  // namespace

GpuTelemetry vendor_telemetry(std::string_view vendor) {
  std::string lower(vendor);
  // Only ASCII letters are lowered, so the result doesn't depend on the locale.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  if (lower.find("advanced micro devices") != std::string::npos || lower.find("amd") != std::string::npos) {
    return GpuTelemetry::Adl;
  }
  if (lower.find("nvidia") != std::string::npos) return GpuTelemetry::Nvml;
  return GpuTelemetry::None;
}

GpuInfo describe_device(const opencl::ClApi& api, cl_device_id d) {
  GpuInfo info;
  info.name = text_info(api, d, CL_DEVICE_NAME).value_or("an unnamed GPU");
  info.vendor = text_info(api, d, CL_DEVICE_VENDOR).value_or("");
  info.telemetry = vendor_telemetry(info.vendor);
  if (info.telemetry == GpuTelemetry::Adl) {
    cl_device_topology_amd topo{};
    if (api.GetDeviceInfo(d, CL_DEVICE_TOPOLOGY_AMD, sizeof(topo), &topo, nullptr) == CL_SUCCESS &&
        topo.raw.type == CL_DEVICE_TOPOLOGY_TYPE_PCIE_AMD) {
      // The cast keeps the bus number within 0 to 255 even where the header declares the byte
      // signed: 0x81 is 129, not -127.
      info.pci_bus = uint8_t(topo.pcie.bus);
    } else {
      // Without a bus number the card couldn't be told from its neighbours, so telemetry is
      // switched off and the zero in pci_bus is not taken for a real bus.
      info.telemetry = GpuTelemetry::None;
    }
  } else if (info.telemetry == GpuTelemetry::Nvml) {
    cl_uint bus = 0;
    if (api.GetDeviceInfo(d, CL_DEVICE_PCI_BUS_ID_NV, sizeof(bus), &bus, nullptr) == CL_SUCCESS) {
      info.pci_bus = bus;
    } else {
      info.telemetry = GpuTelemetry::None;
    }
  }
  // Zero stays in place when the query fails and is later read as unknown memory.
  cl_ulong mem = 0;
  if (api.GetDeviceInfo(d, CL_DEVICE_GLOBAL_MEM_SIZE, sizeof(mem), &mem, nullptr) == CL_SUCCESS)
    info.memory = mem;
  return info;
}

std::vector<GpuInfo> list_devices_with(const opencl::ClApi* api) {
  std::vector<GpuInfo> out;
  if (!api) return out;
  auto ids = gpu_ids(*api);
  if (!ids) return out;
  for (std::size_t i = 0; i < ids->size(); ++i) {
    GpuInfo info = describe_device(*api, (*ids)[i]);
    info.index = i;
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<GpuInfo> list_devices() { return list_devices_with(opencl::api()); }

Result<std::shared_ptr<GpuDevice>, std::string> open_device_with(const opencl::ClApi* api, uint64_t index,
                                                                 uint64_t batch) {
  // The listing supplies the description and the walk below the device handle, along with a status
  // name if a call fails. A null api gives an empty list, so the function returns before using the
  // pointer.
  const auto listed = list_devices_with(api);
  const auto hit =
      std::find_if(listed.begin(), listed.end(), [&](const GpuInfo& g) { return g.index == index; });
  if (hit == listed.end()) return fail(fmt::format("no OpenCL GPU number {}", index));
  std::vector<cl_device_id> ids;
  {
    cl_uint nplat = 0;
    cl_int err = api->GetPlatformIDs(0, nullptr, &nplat);
    std::vector<cl_platform_id> platforms(nplat);
    if (err == CL_SUCCESS && nplat > 0) err = api->GetPlatformIDs(nplat, platforms.data(), nullptr);
    if (err != CL_SUCCESS) return fail(fmt::format("OpenCL: {}", opencl::status_name(err)));
    for (cl_platform_id p : platforms) {
      cl_uint n = 0;
      err = api->GetDeviceIDs(p, CL_DEVICE_TYPE_GPU, 0, nullptr, &n);
      if (err == CL_DEVICE_NOT_FOUND || (err == CL_SUCCESS && n == 0)) continue;
      std::vector<cl_device_id> some(n);
      if (err == CL_SUCCESS) err = api->GetDeviceIDs(p, CL_DEVICE_TYPE_GPU, n, some.data(), nullptr);
      if (err != CL_SUCCESS) return fail(fmt::format("OpenCL: {}", opencl::status_name(err)));
      ids.insert(ids.end(), some.begin(), some.end());
    }
  }
  // The second walk may find fewer devices than the first, so the index is checked again.
  if (index >= ids.size()) return fail(fmt::format("no OpenCL GPU number {}", index));
  auto device = OpenClDevice::open(*api, ids[std::size_t(index)], *hit);
  if (!device) return fail(device.error());
  return std::shared_ptr<GpuDevice>(std::make_shared<OpenClGpu>(std::move(*device), batch));
}

Result<std::shared_ptr<GpuDevice>, std::string> open_device(uint64_t index, uint64_t batch) {
  return open_device_with(opencl::api(), index, batch);
}

Result<void, std::string> check_kawpow_memory(uint64_t epoch, std::optional<uint64_t> memory) {
  // Unknown or zero memory counts as 48 GiB, and so does anything above it; epoch 6016 is
  // therefore the last that passes on any card.
  const uint64_t usable = (memory && *memory >= 1 && *memory < kAssumedMemory) ? *memory : kAssumedMemory;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t base = uint64_t(1) << 30;
  const uint64_t per_epoch = uint64_t(1) << 23;
  // 1 GiB plus 8 MiB per epoch: epoch 100 needs 1824 MB. A product that would overflow becomes the
  // largest value, so a huge epoch is refused and cannot wrap round to a small need.
  const uint64_t need = epoch > (kMax - base) / per_epoch ? kMax : base + epoch * per_epoch;
  if (usable >= need) return {};
  return fail(fmt::format(
      "KawPow epoch {} needs up to {} MB of GPU memory, more than the {} MB this device has; not built",
      epoch, need >> 20, usable >> 20));
}

std::optional<float> temperature(GpuTelemetry /*telemetry*/, uint32_t /*pci_bus*/) {
  // The vendor libraries' states exist only as "not loaded": nothing loads them.
  return std::nullopt;
}

}  // namespace gpu

// Members are initialised in the order of their declaration, so the description is read before the
// device is moved into its guard; device_ must stay declared after those four. A batch below 16,
// zero included, is raised to 16.
OpenClGpu::OpenClGpu(std::unique_ptr<OpenClDevice> device, uint64_t batch)
    : name_(device->info().name),
      telemetry_(device->info().telemetry),
      pci_bus_(device->info().pci_bus),
      memory_(device->info().memory),
      device_("gpu device", std::move(device)),
      batch_(std::max(batch, gpu::kMinBatch)) {}

std::optional<float> OpenClGpu::temperature() const {
  if (telemetry_ == GpuTelemetry::None) return std::nullopt;
  return gpu::temperature(telemetry_, pci_bus_);
}

std::optional<uint64_t> OpenClGpu::memory() const {
  if (memory_ == 0) return std::nullopt;
  return memory_;
}

GpuSearchOutcome OpenClGpu::kawpow_search(const Hash32& header_hash, uint64_t height, const uint256_t& target,
                                          uint64_t start_nonce, uint64_t count) {
  // Held to the end, because the context in the slot is used again to check the answer. Concurrent
  // searches wait here, also while another call builds an epoch.
  Guarded<EpochSlot>::Lock slot(search_);
  const uint64_t epoch = height / gpu::kEpochLength;
  if (!slot->context || slot->context->epoch() != epoch) {
    // Checked before the old context is dropped, so a refused epoch leaves the slot as it was.
    auto fits = gpu::check_kawpow_memory(epoch, memory());
    if (!fits) return GpuSearchOutcome::failed(fits.error());
    // The old context is released first, so that two epochs are never held in the slot's memory
    // together. If building fails the slot stays empty and the next call tries again.
    slot->context.reset();
    auto ctx = pow_algos::kawpow::epoch_context(epoch);
    if (!ctx) return GpuSearchOutcome::failed(ctx.error().text());
    slot->context.emplace(std::move(*ctx));
  }
  Result<SearchHits, std::string> hits = device_.with_lock([&](std::unique_ptr<OpenClDevice>& d) {
    return d->search(EpochData::of(*slot->context), header_hash, height, target, start_nonce, count);
  });
  if (!hits) return GpuSearchOutcome::failed(hits.error());
  if (hits->nonces.empty()) return GpuSearchOutcome::not_found();
  // Only the first hit is checked and returned; further ones from the same range are dropped.
  const uint64_t nonce = hits->nonces.front();
  auto checked = slot->context->hash(height, header_hash, nonce);
  if (!checked) return GpuSearchOutcome::failed(checked.error().text());
  const auto& [mix, final_hash] = *checked;
  // A hash equal to the target counts. A worse one means card and processor disagree, which is
  // reported as a failure and not as a miss.
  if (uint256_from_be(final_hash) <= target) return GpuSearchOutcome::found(nonce, mix);
  return GpuSearchOutcome::failed(
      fmt::format("{}: the GPU's answer for nonce {} differs from the CPU reference, so nothing it finds is "
                  "used (please report it)",
                  name_, nonce));
}

}  // namespace tallwick::miner
