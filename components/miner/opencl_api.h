// The OpenCL entry points, taken from the loader library at run time so that
// a machine without OpenCL runs the program without graphics-card mining.
#pragma once

#define CL_TARGET_OPENCL_VERSION 120
#define CL_USE_DEPRECATED_OPENCL_1_2_APIS
#include <CL/cl.h>

#include <string>
#include <string_view>

namespace tallwick::miner::opencl {

struct ClApi {
  std::string loaded_from;
  decltype(&::clGetPlatformIDs) GetPlatformIDs = nullptr;
  decltype(&::clGetDeviceIDs) GetDeviceIDs = nullptr;
  decltype(&::clGetDeviceInfo) GetDeviceInfo = nullptr;
  decltype(&::clCreateContext) CreateContext = nullptr;
  decltype(&::clReleaseContext) ReleaseContext = nullptr;
  decltype(&::clCreateCommandQueue) CreateCommandQueue = nullptr;
  decltype(&::clReleaseCommandQueue) ReleaseCommandQueue = nullptr;
  decltype(&::clCreateProgramWithSource) CreateProgramWithSource = nullptr;
  decltype(&::clBuildProgram) BuildProgram = nullptr;
  decltype(&::clGetProgramBuildInfo) GetProgramBuildInfo = nullptr;
  decltype(&::clReleaseProgram) ReleaseProgram = nullptr;
  decltype(&::clCreateKernel) CreateKernel = nullptr;
  decltype(&::clReleaseKernel) ReleaseKernel = nullptr;
  decltype(&::clCreateBuffer) CreateBuffer = nullptr;
  decltype(&::clReleaseMemObject) ReleaseMemObject = nullptr;
  decltype(&::clSetKernelArg) SetKernelArg = nullptr;
  decltype(&::clEnqueueNDRangeKernel) EnqueueNDRangeKernel = nullptr;
  decltype(&::clEnqueueReadBuffer) EnqueueReadBuffer = nullptr;
  decltype(&::clFinish) Finish = nullptr;
  decltype(&::clReleaseEvent) ReleaseEvent = nullptr;
};

// Tries each path of `paths` (separated by ';', empty ones skipped), then
// `fallback`; the first that loads and has every entry point wins. Null
// when none does. Each call loads anew; the library stays loaded.
const ClApi* load_library(std::string_view paths, std::string_view fallback = "libOpenCL.so.1");

// The process's one binding, loaded at the first call from the paths in
// OPENCL_DYLIB_PATH; a failed load is not retried. Null without OpenCL.
const ClApi* api();

// The status code's symbolic name as the OpenCL headers spell it.
std::string status_name(cl_int status);

}  // namespace tallwick::miner::opencl
