/*
 * Checks the OpenCL miner against the processor hasher, which serves as the reference for dataset
 * items, final hashes and mixes. Tests that hash take their device from shared(), which opens it
 * and builds one reduced epoch 0 dataset on first use, so they must look at its error text before
 * touching the other members. The kernel cache and compilation count live in that one device too,
 * so counts are compared as differences. The remaining tests go below or around it: direct OpenCL
 * calls, library loading, a child process without platforms, and plain table checks.
 */
#include "components/miner/opencl.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "components/miner/kawpow_cl.h"
#include "components/miner/opencl_kernels.h"

#include "components/miner/opencl_api.h"
#include "components/miner/opencl_testing.h"
#include "components/pow-algos/kawpow_ref.h"

extern char** environ;

namespace tallwick::miner {
namespace {

using pow_algos::KawpowEpoch;

using opencl::testing::any_device;

// Fills a header with a repeatable pattern, each byte taken modulo 256. Seed 77 gives 2387 mod 256
// = 83 first, then 90, 97 and so on.
Hash32 header_for(uint8_t seed) {
  Hash32 h{};
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = uint8_t(seed * 31 + i * 7);
  return h;
}

// Epoch 0's light cache with a dataset of 33,000 128-byte items in place of
// 8,388,593: the processor hasher over the same reduced context is the
// reference, and the device builds it in two launches within seconds. The
// whole dataset of a real epoch is built once, by the card lane's test.
constexpr uint64_t kReducedItems = 33'000;

// Holds the reference side of the comparison. ctx is a copy of the created context with only the
// item count lowered, and data() hands the same light cache and count to the device, so both sides
// hash over the same reduced dataset. The created context is kept until the destructor, so
// whatever the copy still points to outlives its use.
struct Reduced {
  pow_algos::KawpowEpochContext* owned = nullptr;
  pow_algos::KawpowEpochContext ctx{};

  Reduced() : owned(pow_algos::kawpow_create_epoch_context(0)) {
    // On failure ctx stays zeroed and must not be hashed with; shared() tests owned and turns this
    // into an error text.
    if (!owned) return;
    ctx = *owned;
    ctx.full_dataset_num_items = int32_t(kReducedItems);
  }
  ~Reduced() { pow_algos::kawpow_destroy_epoch_context(owned); }
  EpochData data() const {
    // Two units meet here: light cache entries are 64 bytes, while kReducedItems counts 128-byte
    // items. The device builds 64-byte items, so 33,000 becomes 66,000 there.
    return {0,
            ByteView(reinterpret_cast<const uint8_t*>(ctx.light_cache),
                     std::size_t(ctx.light_cache_num_items) * 64),
            kReducedItems};
  }
  // (mix, final hash)
  std::pair<Hash32, Hash32> hash(uint64_t height, const Hash32& header, uint64_t nonce) const {
    std::pair<Hash32, Hash32> out;
    pow_algos::kawpow_hash(&ctx, int32_t(height), header.data(), nonce, out.first.data(), out.second.data());
    return out;
  }
};

// An empty error means that every step of the setup succeeded. After a failure the members set by
// later steps are still null or unbuilt.
struct Shared {
  const opencl::ClApi* api = nullptr;
  std::unique_ptr<OpenClDevice> device;
  Reduced reduced;
  std::string error;
};

// The setup runs once per process, however many tests call it, and stops at its first failure. The
// text of that failure then stays, so every test that asserts on it fails with the same cause
// instead of trying again.
Shared& shared() {
  static Shared s;
  static std::once_flag once;
  std::call_once(once, [] {
    s.api = opencl::api();
    if (!s.api) {
      s.error = "no OpenCL library";
      return;
    }
    cl_device_id d = any_device(*s.api);
    if (!d) {
      s.error = "no OpenCL device";
      return;
    }
    auto dev = OpenClDevice::open(*s.api, d, gpu::describe_device(*s.api, d));
    if (!dev) {
      s.error = dev.error();
      return;
    }
    s.device = std::move(*dev);
    // Checked before data() is used, because without an epoch context the light cache view would
    // be built from a zeroed ctx.
    if (!s.reduced.owned) {
      s.error = "no epoch context";
      return;
    }
    auto items = s.device->ensure_dataset(s.reduced.data());
    if (!items) s.error = items.error();
  });
  return s;
}

TEST(OpenClDataset, BuiltItemsEqualTheProcessor) {
  auto& s = shared();
  ASSERT_TRUE(s.error.empty()) << s.error;
  // Two launches: 65,536 items and 464.
  auto items = s.device->ensure_dataset(s.reduced.data());
  ASSERT_TRUE(items) << items.error();
  // 33,000 items of 128 bytes are 66,000 items of 64 bytes.
  EXPECT_EQ(*items, 66'000u);
  auto got = s.device->read_dataset(0, *items);
  ASSERT_TRUE(got) << got.error();
  const auto* cache = s.reduced.ctx.light_cache;
  const int32_t n = s.reduced.ctx.light_cache_num_items;
  // Checks every item up to 300, then each 97th, then every one again near the end. The stride
  // lands on 65,387 and then 65,484, so the items on both sides of the launch boundary at 65,536
  // and all of the second launch are compared.
  for (uint64_t index = 0; index < *items; index += (index < 300 || index > 65'400) ? 1 : 97) {
    // An item is 16 words of 32 bits, so item i begins at word 16 i of what was read.
    const auto want = pow_algos::kawpow_detail::dataset_item_512(cache, n, index);
    ASSERT_TRUE(std::equal(want.begin(), want.end(), got->begin() + std::ptrdiff_t(16 * index)))
        << "item " << index;
  }
  // Reading even one item past the end has to fail instead of returning unbuilt memory.
  EXPECT_FALSE(s.device->read_dataset(*items, 1));
}

// The kernel's final hash and mix for every nonce of a range equal the
// processor's, over a table of periods (each its own compiled program).
TEST(OpenClSearch, EveryHashEqualsTheProcessor) {
  auto& s = shared();
  ASSERT_TRUE(s.error.empty()) << s.error;
  // With a target of zero practically no hash can win, so hits stays empty while the recording
  // still holds every nonce's result.
  const uint256_t none = 0;
  // A period is three heights, so these fall in periods 0, 1, 2, 100 and 2,499.
  for (uint64_t height : {uint64_t(0), uint64_t(4), uint64_t(8), uint64_t(301), uint64_t(7'499)}) {
    const Hash32 header = header_for(uint8_t(height));
    // Moves each height to its own nonces. At height 7,499 the start is 7,499,022,497, above 2^32,
    // so the nonce's high half is not zero there.
    const uint64_t start = height * 1'000'003;
    std::vector<uint32_t> recorded;
    auto hits = s.device->search_recording(s.reduced.data(), header, height, none, start, 32, recorded);
    ASSERT_TRUE(hits) << hits.error();
    EXPECT_TRUE(hits->nonces.empty());
    ASSERT_EQ(recorded.size(), 32u * 16);
    for (uint64_t i = 0; i < 32; ++i) {
      const auto want = s.reduced.hash(height, header, start + i);
      Hash32 got_final{}, got_mix{};
      // Each nonce has 16 words: the final hash in the first eight, the mix in the last eight.
      // Reduced::hash() returns them the other way round, mix first.
      std::memcpy(got_final.data(), &recorded[16 * i], 32);
      std::memcpy(got_mix.data(), &recorded[16 * i + 8], 32);
      EXPECT_EQ(got_mix, want.first) << "height " << height << " nonce " << start + i;
      EXPECT_EQ(got_final, want.second) << "height " << height << " nonce " << start + i;
    }
  }
}

// A target between the processor's hashes: the device finds exactly the
// nonces at or below it, and none below the smallest.
TEST(OpenClSearch, FindsExactlyTheKnownWinners) {
  auto& s = shared();
  ASSERT_TRUE(s.error.empty()) << s.error;
  const uint64_t height = 1'234;
  const Hash32 header = header_for(77);
  // The first 100 nonces have a high half of 0 and the other 156 have 1, so a kernel that lost the
  // carry would hash the wrong nonces.
  const uint64_t start = (uint64_t(1) << 32) - 100;  // the nonce's high half moves inside the range
  std::vector<std::pair<uint256_t, uint64_t>> cpu;
  for (uint64_t n = start; n < start + 256; ++n) {
    // The hash comes first in the pair, read as a big-endian number, so that sorting puts the best
    // nonces in front.
    cpu.emplace_back(uint256_from_be(s.reduced.hash(height, header, n).second), n);
  }
  std::sort(cpu.begin(), cpu.end());
  // The target is the third smallest hash itself, so the third winner is found only if the
  // comparison includes equality.
  const uint256_t target = cpu[2].first;
  std::vector<uint64_t> want = {cpu[0].second, cpu[1].second, cpu[2].second};
  // Back into nonce order, the order in which the device reports its hits.
  std::sort(want.begin(), want.end());
  auto hits = s.device->search(s.reduced.data(), header, height, target, start, 256);
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(hits->nonces, want);

  // One less than the smallest hash, the highest target that nothing in the range can meet.
  auto none = s.device->search(s.reduced.data(), header, height, cpu[0].first - 1, start, 256);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->nonces.empty());

  // More winners than a launch keeps: 64 of them, ascending.
  auto many = s.device->search(s.reduced.data(), header, height, cpu[99].first, start, 256);
  ASSERT_TRUE(many) << many.error();
  // The hundredth smallest hash as target admits 100 winners, of which 64 are kept. Only their
  // number and order are checked, not which ones they are.
  EXPECT_EQ(many->nonces.size(), 64u);
  EXPECT_TRUE(std::is_sorted(many->nonces.begin(), many->nonces.end()));
}

// A count is rounded up to a multiple of 16: 0 stays 0 and records nothing, while 1 searches 16
// nonces and records 16 words for each, 256 in all.
TEST(OpenClSearch, CountsRoundUpToWholeGroups) {
  auto& s = shared();
  ASSERT_TRUE(s.error.empty()) << s.error;
  const Hash32 header = header_for(5);
  std::vector<uint32_t> recorded;
  auto zero = s.device->search_recording(s.reduced.data(), header, 30, 0, 0, 0, recorded);
  ASSERT_TRUE(zero) << zero.error();
  EXPECT_TRUE(recorded.empty());
  auto one = s.device->search_recording(s.reduced.data(), header, 30, 0, 0, 1, recorded);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(recorded.size(), 16u * 16);  // 16 nonces searched
  // Every recorded slot was written: no hash is all zero words.
  for (std::size_t i = 0; i < 16; ++i) {
    // Looks at the first eight words of each slot, the final hash; a slot the kernel skipped could
    // show up as zeros.
    EXPECT_FALSE(std::all_of(recorded.begin() + 16 * i, recorded.begin() + 16 * i + 8,
                             [](uint32_t w) { return w == 0; }));
  }
}

// A compiled program serves one period, which is the height divided by three, and the device keeps
// three of them. The heights here belong to periods that the other tests in this file don't use,
// so the first run of each has to compile whatever ran before.
TEST(OpenClSearch, KernelCacheKeepsThreePeriods) {
  auto& s = shared();
  ASSERT_TRUE(s.error.empty()) << s.error;
  const Hash32 header = header_for(9);
  auto run = [&](uint64_t height) {
    auto r = s.device->search(s.reduced.data(), header, height, 0, 0, 16);
    // A failed ASSERT leaves only this lambda, so the test goes on to the count checks after it.
    ASSERT_TRUE(r) << r.error();
  };
  const uint64_t before = s.device->compilations();
  run(900);  // period 300
  run(902);  // same period
  // Heights 900 and 902 share period 300, so two searches cost one compilation.
  EXPECT_EQ(s.device->compilations(), before + 1);
  run(903);
  run(906);
  run(909);  // periods 301, 302, 303: 300 leaves
  EXPECT_EQ(s.device->compilations(), before + 4);
  EXPECT_EQ(s.device->cached_periods(), (std::vector<uint64_t>{301, 302, 303}));
  run(904);  // 301 again: cached
  EXPECT_EQ(s.device->compilations(), before + 4);
  run(901);  // 300 again: compiled anew
  EXPECT_EQ(s.device->compilations(), before + 5);
}

// Epoch 1's items from the dataset kernel itself, at sampled indices (a
// whole second dataset would double the test's time).
TEST(OpenClDataset, EpochOneSampledItemsEqualTheProcessor) {
  auto& s = shared();
  ASSERT_TRUE(s.error.empty()) << s.error;
  auto e1 = pow_algos::kawpow::epoch_context(1);
  ASSERT_TRUE(e1);
  cl_device_id d = any_device(*s.api);
  cl_int err = CL_SUCCESS;
  cl_context ctx = s.api->CreateContext(nullptr, 1, &d, nullptr, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  cl_command_queue q = s.api->CreateCommandQueue(ctx, d, 0, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  auto program = opencl::build_program(*s.api, ctx, d, opencl::dataset_program());
  ASSERT_TRUE(program) << program.error();
  cl_kernel k = s.api->CreateKernel(*program, "dag_items", &err);
  ASSERT_EQ(err, CL_SUCCESS);

  const ByteView light = e1->light_cache();
  cl_mem cache = s.api->CreateBuffer(ctx, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, light.size(),
                                     const_cast<uint8_t*>(light.data()), &err);
  ASSERT_EQ(err, CL_SUCCESS);
  const auto cache_items = uint32_t(light.size() / 64);
  // dataset_items() counts 128-byte items and the kernel makes 64-byte ones, hence the factor of
  // two.
  const uint64_t items = 2 * e1->dataset_items();
  // The kernel writes item i at word 16 i: a buffer over the whole dataset,
  // of which only the sampled stretches are ever touched.
  cl_mem dag = s.api->CreateBuffer(ctx, CL_MEM_READ_WRITE, std::size_t(items) * 64, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  const auto* cache_words = reinterpret_cast<const pow_algos::KawpowItem*>(light.data());
  // Samples the first 16 items, 16 from the middle and the last 16, which end exactly at the end
  // of the buffer.
  for (uint64_t first : {uint64_t(0), uint64_t(4'000'000), items - 16}) {
    const auto start = uint32_t(first);
    ASSERT_EQ(s.api->SetKernelArg(k, 0, sizeof(cache), &cache), CL_SUCCESS);
    ASSERT_EQ(s.api->SetKernelArg(k, 1, sizeof(cache_items), &cache_items), CL_SUCCESS);
    ASSERT_EQ(s.api->SetKernelArg(k, 2, sizeof(dag), &dag), CL_SUCCESS);
    ASSERT_EQ(s.api->SetKernelArg(k, 3, sizeof(start), &start), CL_SUCCESS);
    const std::size_t global = 16;
    ASSERT_EQ(s.api->EnqueueNDRangeKernel(q, k, 1, nullptr, &global, nullptr, 0, nullptr, nullptr),
              CL_SUCCESS);
    std::vector<uint32_t> got(16 * 16);
    // The queue was created without out-of-order execution, so this blocking read starts after the
    // kernel has finished and got is filled when the call returns.
    ASSERT_EQ(s.api->EnqueueReadBuffer(q, dag, CL_TRUE, std::size_t(first) * 64, got.size() * 4, got.data(),
                                       0, nullptr, nullptr),
              CL_SUCCESS);
    for (uint64_t i = 0; i < 16; ++i) {
      const auto want =
          pow_algos::kawpow_detail::dataset_item_512(cache_words, int32_t(cache_items), first + i);
      EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin() + 16 * i)) << "item " << first + i;
    }
  }
  s.api->ReleaseMemObject(dag);
  s.api->ReleaseMemObject(cache);
  s.api->ReleaseKernel(k);
  s.api->ReleaseProgram(*program);
  s.api->ReleaseCommandQueue(q);
  s.api->ReleaseContext(ctx);
}

// Periods the processor hasher never reaches (heights from 2^31 on) still
// give programs that compile; a broken source names the status and the log.
TEST(OpenClPrograms, SampledPeriodsCompileAndFailuresCarryTheLog) {
  auto& s = shared();
  ASSERT_TRUE(s.error.empty()) << s.error;
  cl_device_id d = any_device(*s.api);
  cl_int err = CL_SUCCESS;
  cl_context ctx = s.api->CreateContext(nullptr, 1, &d, nullptr, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  // The first period has bits in both 32-bit halves and the second is the largest value, so a
  // generator that kept only the low half or overflowed would be exercised here.
  for (uint64_t period : {(uint64_t(1) << 32) | 5, ~uint64_t(0)}) {
    auto p = opencl::build_program(*s.api, ctx, d, kawpow_cl::program_source(period));
    ASSERT_TRUE(p) << period << ": " << p.error();
    s.api->ReleaseProgram(*p);
  }
  auto broken = opencl::build_program(*s.api, ctx, d, "__kernel void search() { undeclared = 1; }");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("CL_BUILD_PROGRAM_FAILURE, build log: ")) << broken.error();
  // The wording of a build log differs between OpenCL drivers, so only the offending identifier is
  // looked for.
  EXPECT_NE(broken.error().find("undeclared"), std::string::npos) << broken.error();
  s.api->ReleaseContext(ctx);
}

// Expects a machine whose OpenCL devices are all processors; with a graphics card present the list
// would not be empty and this test would fail.
TEST(OpenClDevices, ProcessorDevicesAreNotOffered) {
  const auto* api = opencl::api();
  ASSERT_NE(api, nullptr);
  // pocl's one device is a processor: the card list leaves it out.
  EXPECT_TRUE(gpu::list_devices().empty());
  auto opened = gpu::open_device(0, 1 << 20);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "no OpenCL GPU number 0");
  // Described as the listing would describe it.
  const GpuInfo info = gpu::describe_device(*api, any_device(*api));
  EXPECT_FALSE(info.name.empty());
  EXPECT_GT(info.memory, 0u);
  EXPECT_EQ(info.telemetry, GpuTelemetry::None);
}

// The first argument is a list separated by semicolons, in which empty entries are skipped; the
// second is the name tried when no entry serves. libz loads but has no OpenCL entry points, so it
// must be rejected after loading.
TEST(OpenClDevices, LoadingOrder) {
  // Candidates that are missing or lack the entry points are passed over.
  const auto* a = opencl::load_library(";/no/such/libOpenCL.so;libz.so.1;;", "libOpenCL.so.1");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->loaded_from, "libOpenCL.so.1");
  const std::string full = "/usr/lib/x86_64-linux-gnu/libOpenCL.so.1";
  // This path exists only on some systems, so the check that a listed library wins over the
  // fallback name is skipped elsewhere.
  if (std::filesystem::exists(full)) {
    const auto* b = opencl::load_library("/no/such.so;" + full, "libOpenCL.so.1");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->loaded_from, full);
  }
  // No loader at all: no cards, and opening says so.
  const auto* none = opencl::load_library("/no/such.so", "libtallwick-no-such-opencl.so.1");
  EXPECT_EQ(none, nullptr);
  // A null library is a valid argument for both calls: the listing is empty, and opening fails
  // with the same text as for a missing card.
  EXPECT_TRUE(gpu::list_devices_with(none).empty());
  auto opened = gpu::open_device_with(none, 0, 16);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "no OpenCL GPU number 0");
}

// Run in a child whose loader finds no platform at all.
TEST(OpenClDevices, DISABLED_NoPlatformChild) {
  // The library itself still loads here; it is the platforms that are missing, unlike the null
  // library in LoadingOrder.
  EXPECT_NE(opencl::api(), nullptr);
  EXPECT_TRUE(gpu::list_devices().empty());
  auto opened = gpu::open_device(0, 16);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "no OpenCL GPU number 0");
}

// Runs the disabled test above in a fresh process, so that the OpenCL loader starts with its
// vendor directory already pointing at an empty one. The child's exit status carries the result
// back.
TEST(OpenClDevices, NoPlatform) {
  // The process id in the name keeps test runs that overlap from sharing, and removing, one
  // directory.
  const auto empty = std::filesystem::temp_directory_path() / ("tw-ocl-vendors-" + std::to_string(getpid()));
  std::filesystem::create_directories(empty);
  std::vector<std::string> env_strings = {"OCL_ICD_VENDORS=" + empty.string()};
  for (char** e = environ; *e; ++e) {
    // An inherited setting is left out, as two entries of the same name would make it unclear
    // which one the child sees.
    if (!std::string_view(*e).starts_with("OCL_ICD_VENDORS=")) env_strings.emplace_back(*e);
  }
  std::vector<char*> envp;
  // The pointers are taken only once env_strings is complete, since adding to it could move the
  // strings and leave them dangling.
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Has to follow any rename of the child test, because a run that selects no test can also exit
  // with 0.
  std::string filter = "--gtest_filter=OpenClDevices.DISABLED_NoPlatformChild";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::filesystem::remove_all(empty);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Matching covers the spelled-out AMD name, which does not contain the letters "amd" in a row, and
// a text naming both vendors counts as AMD.
TEST(GpuChecks, VendorTelemetryIgnoresCase) {
  struct Case {
    const char* vendor;
    GpuTelemetry want;
  };
  const Case cases[] = {
      {"Advanced Micro Devices, Inc.", GpuTelemetry::Adl},
      {"AMD", GpuTelemetry::Adl},
      {"amd and NVIDIA", GpuTelemetry::Adl},
      {"NVIDIA Corporation", GpuTelemetry::Nvml},
      {"nViDiA", GpuTelemetry::Nvml},
      {"Intel(R) Corporation", GpuTelemetry::None},
      {"", GpuTelemetry::None},
  };
  for (const auto& c : cases) EXPECT_EQ(gpu::vendor_telemetry(c.vendor), c.want) << c.vendor;
}

// The expected need is 1,024 MB plus 8 MB per epoch: epoch 1 gives 1,032, epoch 6,016 gives 49,152
// and epoch 7,000 gives 57,024. An unknown or zero size counts as 48 GiB, and larger sizes are cut
// to that, which is why a 100 GiB card is refused epoch 6,017. The largest epoch shows that the
// need saturates instead of wrapping round to a small number.
TEST(GpuChecks, KawpowMemoryTable) {
  struct Case {
    uint64_t epoch;
    std::optional<uint64_t> memory;
    const char* want;  // null: fits
  };
  const Case cases[] = {
      {0, uint64_t(1) << 30, nullptr},
      {1, uint64_t(1) << 30,
       "KawPow epoch 1 needs up to 1032 MB of GPU memory, more than the 1024 MB this device has; not built"},
      {1, (uint64_t(1) << 30) + (uint64_t(8) << 20), nullptr},
      {5'000, std::nullopt, nullptr},
      {6'016, uint64_t(0), nullptr},  // exactly the 48 GiB assumed for an unknown size
      {7'000, std::nullopt,
       "KawPow epoch 7000 needs up to 57024 MB of GPU memory, more than the 49152 MB this device has; not "
       "built"},
      {6'017, uint64_t(100) << 30,
       "KawPow epoch 6017 needs up to 49160 MB of GPU memory, more than the 49152 MB this device has; not "
       "built"},
      {~uint64_t(0), uint64_t(1),
       "KawPow epoch 18446744073709551615 needs up to 17592186044415 MB of GPU memory, more than the 0 MB "
       "this "
       "device has; not built"},
  };
  for (const auto& c : cases) {
    auto r = gpu::check_kawpow_memory(c.epoch, c.memory);
    if (!c.want) {
      EXPECT_TRUE(r) << c.epoch;
    } else {
      // ASSERT is needed here because error() is read next, and that is only meaningful for a
      // failed result.
      ASSERT_FALSE(r) << c.epoch;
      EXPECT_EQ(r.error(), c.want);
    }
  }
  EXPECT_FALSE(gpu::temperature(GpuTelemetry::Nvml, 1).has_value());
  EXPECT_FALSE(gpu::temperature(GpuTelemetry::Adl, 3).has_value());
}

}  // namespace
}  // namespace tallwick::miner
