// The layer below the card list for tests and benches: the first OpenCL
// device of any type (pocl's processor device here, which the list leaves
// out, as it offers graphics cards only).
#pragma once

#include <vector>

#include "components/miner/opencl_api.h"

namespace tallwick::miner::opencl::testing {

inline cl_device_id any_device(const ClApi& api) {
  cl_uint n = 0;
  if (api.GetPlatformIDs(0, nullptr, &n) != CL_SUCCESS || n == 0) return nullptr;
  std::vector<cl_platform_id> p(n);
  if (api.GetPlatformIDs(n, p.data(), nullptr) != CL_SUCCESS) return nullptr;
  for (auto pl : p) {
    cl_device_id d = nullptr;
    cl_uint got = 0;
    if (api.GetDeviceIDs(pl, CL_DEVICE_TYPE_ALL, 1, &d, &got) == CL_SUCCESS && got > 0) return d;
  }
  return nullptr;
}

}  // namespace tallwick::miner::opencl::testing
