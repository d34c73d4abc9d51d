/*
 * Runs KawPow searches on one OpenCL device through the function table in ClApi. Opening makes the
 * context, the queue and the dataset kernel; each search then makes sure that the epoch's dataset
 * and the period's search kernel are on hand, feeds the nonces to the device in launches and
 * gathers the hits. The dataset and the last few compiled kernels stay in the object between
 * calls, so repeated searches of one epoch and period skip the slow steps. OpenCL failures come
 * back as text in a Result. The ClApi must outlive the device, which keeps a reference to it.
 */
#include "components/miner/opencl_device.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "components/miner/kawpow_cl.h"
#include "components/miner/opencl_kernels.h"

namespace tallwick::miner {
namespace {

constexpr uint64_t kDatasetLaunch = 65'536;
// Nonces in one launch. It has to stay a multiple of 16: a launch runs 16 work-items per nonce,
// and the total must divide into groups of 256. Here 262,144 nonces make 4,194,304 work-items in
// 16,384 groups.
constexpr uint64_t kSearchLaunch = 262'144;
constexpr uint32_t kMaxResults = 64;
constexpr std::size_t kResultBytes = 4 * (1 + 2 * kMaxResults);
constexpr std::size_t kKernelCache = 3;

std::string cl_error(cl_int status) { return fmt::format("OpenCL: {}", opencl::status_name(status)); }

// A buffer released when the holder goes, on every path out of a call.
class Buffer {
 public:
  explicit Buffer(const opencl::ClApi& api) : api_(api) {}
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { reset(); }
  // Frees a buffer held before, so a holder can be used again. On failure it holds nothing, and
  // the destructor has nothing to release.
  cl_int create(cl_context ctx, cl_mem_flags flags, std::size_t size, void* host) {
    reset();
    cl_int err = CL_SUCCESS;
    mem_ = api_.CreateBuffer(ctx, flags, size, host, &err);
    if (err != CL_SUCCESS) mem_ = nullptr;
    return err;
  }
  void reset() {
    if (mem_) api_.ReleaseMemObject(mem_);
    mem_ = nullptr;
  }
  cl_mem release() { return std::exchange(mem_, nullptr); }
  cl_mem& get() { return mem_; }

 private:
  const opencl::ClApi& api_;
  cl_mem mem_ = nullptr;
};

// The size passed is that of T, so T must be as wide as the kernel's parameter: a ulong needs a
// cl_ulong, and a buffer needs the cl_mem handle itself. A wrong width fails at run time with a
// status, not at compile time.
template <typename T>
cl_int set_arg(const opencl::ClApi& api, cl_kernel k, cl_uint i, const T& v) {
  return api.SetKernelArg(k, i, sizeof(T), &v);
}

cl_int launch(const opencl::ClApi& api, cl_command_queue q, cl_kernel k, std::size_t global,
              const std::size_t* local) {
  cl_event ev = nullptr;
  const cl_int err = api.EnqueueNDRangeKernel(q, k, 1, nullptr, &global, local, 0, nullptr, &ev);
  if (ev) api.ReleaseEvent(ev);
  return err;
}

// Most significant word first, as the kernel compares.
std::array<uint32_t, 8> target_words(const uint256_t& target) {
  const Hash32 be = uint256_to_be(target);
  std::array<uint32_t, 8> w{};
  for (int i = 0; i < 8; ++i) {
    // Leading bytes 12 34 56 78 become 0x12345678 in w[0]; a target of 1 gives seven zero words
    // and a 1 in w[7].
    w[i] = uint32_t(be[4 * i]) << 24 | uint32_t(be[4 * i + 1]) << 16 | uint32_t(be[4 * i + 2]) << 8 |
           uint32_t(be[4 * i + 3]);
  }
  return w;
}

}  // namespace

namespace opencl {

// The caller owns the returned program and must release it. After a failed build it is released
// here, but only once the log has been read, since the log belongs to the program.
Result<cl_program, std::string> build_program(const ClApi& api, cl_context context, cl_device_id device,
                                              std::string_view source) {
  const char* text = source.data();
  const std::size_t size = source.size();
  cl_int err = CL_SUCCESS;
  cl_program program = api.CreateProgramWithSource(context, 1, &text, &size, &err);
  if (err != CL_SUCCESS) return fail(status_name(err));
  err = api.BuildProgram(program, 1, &device, nullptr, nullptr, nullptr);
  if (err == CL_SUCCESS) return program;
  std::string why = status_name(err);
  if (err == CL_BUILD_PROGRAM_FAILURE) {
    // The first call asks for the log's size, the second fetches its text. If either fails, the
    // status name is still reported, with an empty log.
    std::size_t log_size = 0;
    std::string log;
    if (api.GetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &log_size) == CL_SUCCESS &&
        log_size > 0) {
      log.resize(log_size);
      if (api.GetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, log_size, log.data(), nullptr) !=
          CL_SUCCESS) {
        log.clear();
      }
      while (!log.empty() && (log.back() == '\0' || log.back() == '\n')) log.pop_back();
    }
    why += ", build log: " + log;
  }
  api.ReleaseProgram(program);
  return fail(why);
}

}  // namespace opencl

Result<std::unique_ptr<OpenClDevice>, std::string> OpenClDevice::open(const opencl::ClApi& api,
                                                                      cl_device_id device, GpuInfo info) {
  // From here on an early return destroys d, and the destructor releases what was made so far.
  // That is why a handle is set back to null when its creation fails.
  std::unique_ptr<OpenClDevice> d(new OpenClDevice(api, std::move(info)));
  d->device_ = device;
  cl_int err = CL_SUCCESS;
  d->context_ = api.CreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
  if (err != CL_SUCCESS) {
    d->context_ = nullptr;
    return fail(cl_error(err));
  }
  d->queue_ = api.CreateCommandQueue(d->context_, device, 0, &err);
  if (err != CL_SUCCESS) {
    d->queue_ = nullptr;
    return fail(cl_error(err));
  }
  auto program = opencl::build_program(api, d->context_, device, opencl::dataset_program());
  if (!program) return fail(fmt::format("the DAG kernel didn't build: {}", program.error()));
  d->dag_program_ = *program;
  d->dag_kernel_ = api.CreateKernel(d->dag_program_, "dag_items", &err);
  if (err != CL_SUCCESS) {
    d->dag_kernel_ = nullptr;
    return fail(cl_error(err));
  }
  return d;
}

OpenClDevice::~OpenClDevice() {
  for (auto& k : kernels_) {
    api_.ReleaseKernel(k.kernel);
    api_.ReleaseProgram(k.program);
  }
  if (dataset_) api_.ReleaseMemObject(dataset_->buffer);
  if (dag_kernel_) api_.ReleaseKernel(dag_kernel_);
  if (dag_program_) api_.ReleaseProgram(dag_program_);
  if (queue_) api_.ReleaseCommandQueue(queue_);
  if (context_) api_.ReleaseContext(context_);
}

std::vector<uint64_t> OpenClDevice::cached_periods() const {
  std::vector<uint64_t> out;
  for (const auto& k : kernels_) out.push_back(k.period);
  return out;
}

Result<uint64_t, std::string> OpenClDevice::ensure_dataset(const EpochData& epoch) {
  // The epoch counts 128-byte items while the device's count is in 64-byte ones, hence the factor
  // 2.
  if (dataset_ && dataset_->epoch == epoch.epoch && dataset_->items == 2 * epoch.dataset_items)
    return dataset_->items;
  // The old dataset goes first so that the device needn't hold both at once. If the build then
  // fails, no dataset is left and the next call starts afresh.
  if (dataset_) {
    api_.ReleaseMemObject(dataset_->buffer);
    dataset_.reset();
  }
  const ByteView light = epoch.light_cache;
  const std::size_t light_bytes = light.size() / 4 * 4;
  Buffer cache(api_);
  cl_int err = cache.create(context_, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, light_bytes,
                            const_cast<uint8_t*>(light.data()));
  if (err != CL_SUCCESS) return fail(cl_error(err));
  const auto cache_items = static_cast<uint32_t>(light_bytes / 64);

  const uint64_t n = epoch.dataset_items;
  const uint64_t items = 2 * n;
  Buffer dag(api_);
  err = dag.create(context_, CL_MEM_READ_WRITE, std::size_t(128 * n), nullptr);
  if (err != CL_SUCCESS) {
    return fail(fmt::format("the GPU hasn't room for the {} MB dataset: {}", (128 * n) >> 20,
                            opencl::status_name(err)));
  }
  // With 150,000 items the launches cover 65,536, 65,536 and 18,928 of them. Waiting after each
  // one keeps at most one launch in the queue and reports its failure before the next is sent.
  for (uint64_t start = 0; start < items; start += kDatasetLaunch) {
    const auto first = static_cast<uint32_t>(start);
    err = set_arg(api_, dag_kernel_, 0, cache.get());
    if (err == CL_SUCCESS) err = set_arg(api_, dag_kernel_, 1, cache_items);
    if (err == CL_SUCCESS) err = set_arg(api_, dag_kernel_, 2, dag.get());
    if (err == CL_SUCCESS) err = set_arg(api_, dag_kernel_, 3, first);
    if (err == CL_SUCCESS)
      err = launch(api_, queue_, dag_kernel_, std::min(kDatasetLaunch, items - start), nullptr);
    if (err == CL_SUCCESS) err = api_.Finish(queue_);
    if (err != CL_SUCCESS) return fail(cl_error(err));
  }
  dataset_ = Dataset{epoch.epoch, dag.release(), items};
  return items;
}

// The returned kernel stays owned by the cache: the caller must not release it, and it is valid
// only until a later call evicts it.
Result<cl_kernel, std::string> OpenClDevice::search_kernel(uint64_t period) {
  for (const auto& k : kernels_) {
    if (k.period == period) return k.kernel;
  }
  const std::string source = kawpow_cl::program_source(period);
  auto program = opencl::build_program(api_, context_, device_, source);
  if (!program) return fail(fmt::format("the KawPow kernel didn't build: {}", program.error()));
  cl_int err = CL_SUCCESS;
  cl_kernel kernel = api_.CreateKernel(*program, "search", &err);
  if (err != CL_SUCCESS) {
    api_.ReleaseProgram(*program);
    return fail(cl_error(err));
  }
  ++compilations_;
  // The kernel compiled longest ago goes, not the one used longest ago: with periods 5, 6 and 7
  // cached, a hit on 5 changes nothing and compiling 8 drops 5. This comes after the new build so
  // that a failed one leaves the cache whole.
  if (kernels_.size() >= kKernelCache) {
    api_.ReleaseKernel(kernels_.front().kernel);
    api_.ReleaseProgram(kernels_.front().program);
    kernels_.pop_front();
  }
  kernels_.push_back(Kernel{*program, period, kernel});
  return kernel;
}

Result<SearchHits, std::string> OpenClDevice::search(const EpochData& epoch, const Hash32& header_hash,
                                                     uint64_t height, const uint256_t& target,
                                                     uint64_t start_nonce, uint64_t count) {
  return run_search(epoch, header_hash, height, target, start_nonce, count, nullptr);
}

Result<SearchHits, std::string> OpenClDevice::search_recording(const EpochData& epoch,
                                                               const Hash32& header_hash, uint64_t height,
                                                               const uint256_t& target, uint64_t start_nonce,
                                                               uint64_t count,
                                                               std::vector<uint32_t>& recorded) {
  return run_search(epoch, header_hash, height, target, start_nonce, count, &recorded);
}

Result<SearchHits, std::string> OpenClDevice::run_search(const EpochData& epoch, const Hash32& header_hash,
                                                         uint64_t height, const uint256_t& target,
                                                         uint64_t start_nonce, uint64_t count,
                                                         std::vector<uint32_t>* recorded) {
  auto items = ensure_dataset(epoch);
  if (!items) return fail(items.error());
  // Three heights share a period: 300, 301 and 302 all give 100.
  auto kernel = search_kernel(height / 3);
  if (!kernel) return fail(kernel.error());
  const cl_kernel k = *kernel;

  Hash32 header = header_hash;
  auto words = target_words(target);
  Buffer header_buf(api_), target_buf(api_);
  cl_int err =
      header_buf.create(context_, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, header.size(), header.data());
  if (err != CL_SUCCESS) return fail(cl_error(err));
  err = target_buf.create(context_, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, sizeof(words), words.data());
  if (err != CL_SUCCESS) return fail(cl_error(err));

  // Rounds up to whole groups of 16 nonces: 20 becomes 32, while 0 stays 0 and launches nothing.
  // Close to the top of the range count + 15 would wrap, so the largest multiple of 16 is used
  // instead.
  const uint64_t total =
      count > std::numeric_limits<uint64_t>::max() - 15 ? ~uint64_t(15) : (count + 15) / 16 * 16;
  if (recorded) recorded->assign(std::size_t(total) * 16, 0);
  // The search kernel picks entries of 64 words, each made of four 64-byte items.
  const auto dag_items = static_cast<uint32_t>(*items / 4);
  const uint32_t record = recorded ? 1 : 0;
  const std::size_t local = 256;
  SearchHits hits;
  for (uint64_t offset = 0; offset < total;) {
    const uint64_t chunk = std::min(kSearchLaunch, total - offset);
    std::array<uint32_t, kResultBytes / 4> results{};
    Buffer results_buf(api_), recorded_buf(api_);
    err =
        results_buf.create(context_, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, kResultBytes, results.data());
    if (err == CL_SUCCESS) {
      // Without recording the kernel still needs a buffer for this argument, and OpenCL refuses
      // one of size zero, so 4 bytes are set aside.
      err = recorded_buf.create(context_, CL_MEM_READ_WRITE, recorded ? std::size_t(chunk) * 64 : 4, nullptr);
    }
    const uint64_t first = start_nonce + offset;
    if (err == CL_SUCCESS) err = set_arg(api_, k, 0, dataset_->buffer);
    if (err == CL_SUCCESS) err = set_arg(api_, k, 1, dag_items);
    if (err == CL_SUCCESS) err = set_arg(api_, k, 2, header_buf.get());
    if (err == CL_SUCCESS) err = set_arg(api_, k, 3, cl_ulong(first));
    if (err == CL_SUCCESS) err = set_arg(api_, k, 4, target_buf.get());
    if (err == CL_SUCCESS) err = set_arg(api_, k, 5, results_buf.get());
    if (err == CL_SUCCESS) err = set_arg(api_, k, 6, kMaxResults);
    if (err == CL_SUCCESS) err = set_arg(api_, k, 7, recorded_buf.get());
    if (err == CL_SUCCESS) err = set_arg(api_, k, 8, record);
    if (err == CL_SUCCESS) err = launch(api_, queue_, k, std::size_t(chunk) * 16, &local);
    if (err == CL_SUCCESS) {
      // The blocking read also waits for the launch, because the queue runs in order; no Finish is
      // needed before the results are used.
      err = api_.EnqueueReadBuffer(queue_, results_buf.get(), CL_TRUE, 0, kResultBytes, results.data(), 0,
                                   nullptr, nullptr);
    }
    if (err == CL_SUCCESS && recorded) {
      err = api_.EnqueueReadBuffer(queue_, recorded_buf.get(), CL_TRUE, 0, std::size_t(chunk) * 64,
                                   recorded->data() + std::size_t(offset) * 16, 0, nullptr, nullptr);
    }
    if (err != CL_SUCCESS) return fail(cl_error(err));
    // After 70 hits in one launch results[0] is 70, but only 64 pairs were written.
    const uint32_t n = std::min(results[0], kMaxResults);
    for (uint32_t i = 0; i < n; ++i) {
      hits.nonces.push_back(uint64_t(results[1 + 2 * i]) | uint64_t(results[2 + 2 * i]) << 32);
    }
    offset += chunk;
  }
  // Work-groups add their hits in whatever order they get there, and SearchHits promises ascending
  // nonces.
  std::sort(hits.nonces.begin(), hits.nonces.end());
  return hits;
}

Result<std::vector<uint32_t>, std::string> OpenClDevice::read_dataset(uint64_t first, uint64_t count) {
  if (!dataset_) return fail(std::string("no dataset on the device"));
  // Subtracting keeps first + count from wrapping: with 100 items, a first of 90 and a count of 20
  // is refused because 20 is more than 10.
  if (first > dataset_->items || count > dataset_->items - first) {
    return fail(std::string("dataset items out of range"));
  }
  std::vector<uint32_t> words(std::size_t(count) * 16);
  const cl_int err = api_.EnqueueReadBuffer(queue_, dataset_->buffer, CL_TRUE, std::size_t(first) * 64,
                                            std::size_t(count) * 64, words.data(), 0, nullptr, nullptr);
  if (err != CL_SUCCESS) return fail(cl_error(err));
  return words;
}

}  // namespace tallwick::miner
