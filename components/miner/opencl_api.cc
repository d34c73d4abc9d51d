/*
 * Loads the OpenCL library at run time, so that the miner also starts on computers without one.
 * load_library tries candidate paths in turn and keeps the first library that has every needed
 * function; api does this once and shares the resulting table. A null table means no OpenCL.
 * status_name turns status codes into text for messages.
 */
#include "components/miner/opencl_api.h"

#include <dlfcn.h>

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

namespace tallwick::miner::opencl {
namespace {

// F is deduced from the table's field, so the symbol is cast to that field's type; nothing checks
// that it matches the library's function.
template <typename F>
bool take(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(lib, name));
  return out != nullptr;
}

// Stops at the first missing function and leaves the later fields unfilled, so a table is usable
// only if this returns true.
bool bind(void* lib, ClApi& a) {
  return take(lib, "clGetPlatformIDs", a.GetPlatformIDs) && take(lib, "clGetDeviceIDs", a.GetDeviceIDs) &&
         take(lib, "clGetDeviceInfo", a.GetDeviceInfo) && take(lib, "clCreateContext", a.CreateContext) &&
         take(lib, "clReleaseContext", a.ReleaseContext) &&
         take(lib, "clCreateCommandQueue", a.CreateCommandQueue) &&
         take(lib, "clReleaseCommandQueue", a.ReleaseCommandQueue) &&
         take(lib, "clCreateProgramWithSource", a.CreateProgramWithSource) &&
         take(lib, "clBuildProgram", a.BuildProgram) &&
         take(lib, "clGetProgramBuildInfo", a.GetProgramBuildInfo) &&
         take(lib, "clReleaseProgram", a.ReleaseProgram) && take(lib, "clCreateKernel", a.CreateKernel) &&
         take(lib, "clReleaseKernel", a.ReleaseKernel) && take(lib, "clCreateBuffer", a.CreateBuffer) &&
         take(lib, "clReleaseMemObject", a.ReleaseMemObject) && take(lib, "clSetKernelArg", a.SetKernelArg) &&
         take(lib, "clEnqueueNDRangeKernel", a.EnqueueNDRangeKernel) &&
         take(lib, "clEnqueueReadBuffer", a.EnqueueReadBuffer) && take(lib, "clFinish", a.Finish) &&
         take(lib, "clReleaseEvent", a.ReleaseEvent);
}

}  // namespace

// Paths are separated by semicolons and tried in order, the fallback last, so a path that is given
// takes precedence.
const ClApi* load_library(std::string_view paths, std::string_view fallback) {
  std::vector<std::string> candidates;
  std::size_t at = 0;
  while (at <= paths.size()) {
    // A missing separator gives npos, cut down to the text's end. "a;;b" yields a and b, the empty
    // piece being skipped; an empty text yields nothing.
    const std::size_t end = std::min(paths.find(';', at), paths.size());
    if (end > at) candidates.emplace_back(paths.substr(at, end - at));
    at = end + 1;
  }
  candidates.emplace_back(fallback);
  for (const auto& path : candidates) {
    // RTLD_NOW makes a library with unresolved symbols fail here instead of at a later call;
    // RTLD_LOCAL keeps its symbols from other libraries.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) continue;
    auto* a = new ClApi;
    if (bind(lib, *a)) {
      a->loaded_from = path;
      return a;  // kept to the end of the process, as the library is
    }
    // A library lacking a function is given up whole and the next candidate gets a fresh table, so
    // pointers from two libraries never mix.
    delete a;
    dlclose(lib);
  }
  return nullptr;
}

const ClApi* api() {
  // Initialised once even if several threads arrive together. A null result is kept too, so a
  // library installed or a variable changed later has no effect until a restart.
  static const ClApi* const once = [] {
    const char* env = std::getenv("OPENCL_DYLIB_PATH");
    return load_library(env ? env : "");
  }();
  return once;
}

std::string status_name(cl_int status) {
  switch (status) {
// The # operator takes the argument before macro expansion, so the text is the constant's name,
// while the case label gets its number.
#define TW_CL_NAME(x) \
  case x:             \
    return #x;
    TW_CL_NAME(CL_SUCCESS)
    TW_CL_NAME(CL_DEVICE_NOT_FOUND)
    TW_CL_NAME(CL_DEVICE_NOT_AVAILABLE)
    TW_CL_NAME(CL_COMPILER_NOT_AVAILABLE)
    TW_CL_NAME(CL_MEM_OBJECT_ALLOCATION_FAILURE)
    TW_CL_NAME(CL_OUT_OF_RESOURCES)
    TW_CL_NAME(CL_OUT_OF_HOST_MEMORY)
    TW_CL_NAME(CL_PROFILING_INFO_NOT_AVAILABLE)
    TW_CL_NAME(CL_MEM_COPY_OVERLAP)
    TW_CL_NAME(CL_IMAGE_FORMAT_MISMATCH)
    TW_CL_NAME(CL_IMAGE_FORMAT_NOT_SUPPORTED)
    TW_CL_NAME(CL_BUILD_PROGRAM_FAILURE)
    TW_CL_NAME(CL_MAP_FAILURE)
    TW_CL_NAME(CL_MISALIGNED_SUB_BUFFER_OFFSET)
    TW_CL_NAME(CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST)
    TW_CL_NAME(CL_COMPILE_PROGRAM_FAILURE)
    TW_CL_NAME(CL_LINKER_NOT_AVAILABLE)
    TW_CL_NAME(CL_LINK_PROGRAM_FAILURE)
    TW_CL_NAME(CL_DEVICE_PARTITION_FAILED)
    TW_CL_NAME(CL_KERNEL_ARG_INFO_NOT_AVAILABLE)
    TW_CL_NAME(CL_INVALID_VALUE)
    TW_CL_NAME(CL_INVALID_DEVICE_TYPE)
    TW_CL_NAME(CL_INVALID_PLATFORM)
    TW_CL_NAME(CL_INVALID_DEVICE)
    TW_CL_NAME(CL_INVALID_CONTEXT)
    TW_CL_NAME(CL_INVALID_QUEUE_PROPERTIES)
    TW_CL_NAME(CL_INVALID_COMMAND_QUEUE)
    TW_CL_NAME(CL_INVALID_HOST_PTR)
    TW_CL_NAME(CL_INVALID_MEM_OBJECT)
    TW_CL_NAME(CL_INVALID_IMAGE_FORMAT_DESCRIPTOR)
    TW_CL_NAME(CL_INVALID_IMAGE_SIZE)
    TW_CL_NAME(CL_INVALID_SAMPLER)
    TW_CL_NAME(CL_INVALID_BINARY)
    TW_CL_NAME(CL_INVALID_BUILD_OPTIONS)
    TW_CL_NAME(CL_INVALID_PROGRAM)
    TW_CL_NAME(CL_INVALID_PROGRAM_EXECUTABLE)
    TW_CL_NAME(CL_INVALID_KERNEL_NAME)
    TW_CL_NAME(CL_INVALID_KERNEL_DEFINITION)
    TW_CL_NAME(CL_INVALID_KERNEL)
    TW_CL_NAME(CL_INVALID_ARG_INDEX)
    TW_CL_NAME(CL_INVALID_ARG_VALUE)
    TW_CL_NAME(CL_INVALID_ARG_SIZE)
    TW_CL_NAME(CL_INVALID_KERNEL_ARGS)
    TW_CL_NAME(CL_INVALID_WORK_DIMENSION)
    TW_CL_NAME(CL_INVALID_WORK_GROUP_SIZE)
    TW_CL_NAME(CL_INVALID_WORK_ITEM_SIZE)
    TW_CL_NAME(CL_INVALID_GLOBAL_OFFSET)
    TW_CL_NAME(CL_INVALID_EVENT_WAIT_LIST)
    TW_CL_NAME(CL_INVALID_EVENT)
    TW_CL_NAME(CL_INVALID_OPERATION)
    TW_CL_NAME(CL_INVALID_GL_OBJECT)
    TW_CL_NAME(CL_INVALID_BUFFER_SIZE)
    TW_CL_NAME(CL_INVALID_MIP_LEVEL)
    TW_CL_NAME(CL_INVALID_GLOBAL_WORK_SIZE)
    TW_CL_NAME(CL_INVALID_PROPERTY)
#undef TW_CL_NAME
    case -1001:
      // Written as a number because it belongs to the cl_khr_icd extension; a loader returns it
      // when no platform is installed.
      return "CL_PLATFORM_NOT_FOUND_KHR";
    default:
      // Codes without a name, such as a vendor's own, keep their number: -9999 gives "OpenCL
      // status -9999".
      return fmt::format("OpenCL status {}", status);
  }
}

}  // namespace tallwick::miner::opencl
