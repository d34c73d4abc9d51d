/*
 * Wraps the RandomX library's caches, datasets and machines in owners that release them, and turns
 * null results into PowError. A cache is allocated and filled from a key; a machine then reads it
 * directly, or a dataset is filled from it on several threads and a full machine reads that. Each
 * machine holds a shared pointer to what it reads, so callers may drop their own handles at once.
 * Flags travel along with each object because the machine must be created with flags that suit its
 * memory.
 */
#include "components/pow-algos/randomx.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace tallwick::pow_algos {
namespace {

// Combining the library's flags gives a plain integer, hence the cast back.
randomx_flags with(randomx_flags flags, randomx_flags bit) { return randomx_flags(flags | bit); }
randomx_flags without(randomx_flags flags, randomx_flags bit) { return randomx_flags(flags & ~bit); }

constexpr const char* kCacheFailed = "the cache couldn't be allocated";
constexpr const char* kDatasetFailed = "the 2 GB dataset couldn't be allocated";
constexpr const char* kVmFailed = "the VM couldn't be created";

}  // namespace

namespace randomx_detail {

std::vector<ItemRange> dataset_ranges(uint64_t items, uint32_t threads) {
  // The lower clamp also keeps the division below from dividing by zero.
  const uint64_t t = std::clamp<uint32_t>(threads, 1, 64);
  const uint64_t each = items / t;
  std::vector<ItemRange> out;
  // Stops one short, leaving the remainder to the last range. 10 items on 4 threads give starts 0,
  // 2 and 4 with 2 items each, then start 6 with 4. With 3 items on 5 threads the first four
  // ranges are empty.
  for (uint64_t i = 0; i + 1 < t; ++i) out.push_back({i * each, each});
  out.push_back({(t - 1) * each, items - (t - 1) * each});
  return out;
}

}  // namespace randomx_detail

Result<std::shared_ptr<const RandomxCache>, PowError> RandomxCache::new_(ByteView key) {
  return with_flags(key, randomx_get_flags());
}

Result<std::shared_ptr<const RandomxCache>, PowError> RandomxCache::with_flags(ByteView key,
                                                                               randomx_flags flags) {
  randomx_cache* cache = randomx_alloc_cache(flags);
  if (!cache) return fail(PowError::randomx(kCacheFailed));
  // Owned from here on, so an exception below cannot leak it.
  std::shared_ptr<const RandomxCache> out(new RandomxCache(cache, flags));
  // Filled before the pointer is handed out, so every holder sees a finished cache and can share
  // it without locks.
  randomx_init_cache(cache, key.data(), key.size());
  return out;
}

RandomxCache::~RandomxCache() { randomx_release_cache(cache_); }

Result<std::shared_ptr<const RandomxDataset>, PowError> RandomxDataset::new_(const RandomxCache& cache,
                                                                             uint32_t threads,
                                                                             bool large_pages) {
  randomx_flags flags = with(cache.flags(), RANDOMX_FLAG_FULL_MEM);
  randomx_dataset* dataset = nullptr;
  if (large_pages) {
    dataset = randomx_alloc_dataset(with(flags, RANDOMX_FLAG_LARGE_PAGES));
    if (dataset) flags = with(flags, RANDOMX_FLAG_LARGE_PAGES);
  }
  if (!dataset) {
    // The flag may have come in with the cache's flags. It is cleared so that flags() reports the
    // memory really obtained, which RandomxFullVm relies on.
    flags = without(flags, RANDOMX_FLAG_LARGE_PAGES);
    dataset = randomx_alloc_dataset(flags);
  }
  if (!dataset) return fail(PowError::randomx(kDatasetFailed));
  std::shared_ptr<const RandomxDataset> out(new RandomxDataset(dataset, flags));

  const auto ranges = randomx_detail::dataset_ranges(randomx_dataset_item_count(), threads);
  std::vector<std::thread> workers;
  std::vector<randomx_detail::ItemRange> not_started;
  for (const auto& r : ranges) {
    try {
      // The ranges don't overlap, so the threads write without a lock. The cache is captured by
      // reference, which holds because all threads are joined before this function returns.
      workers.emplace_back(
          [dataset, &cache, r] { randomx_init_dataset(dataset, cache.raw(), r.start, r.count); });
    } catch (const std::system_error&) {
      // A thread the system refuses: its range is filled here instead.
      not_started.push_back(r);
    }
  }
  // Runs on the calling thread while the started workers are still busy.
  for (const auto& r : not_started) randomx_init_dataset(dataset, cache.raw(), r.start, r.count);
  for (auto& w : workers) w.join();
  return out;
}

RandomxDataset::~RandomxDataset() { randomx_release_dataset(dataset_); }

// The source is left with a null machine, so its destructor destroys nothing.
RandomxVm::RandomxVm(RandomxVm&& other) noexcept
    : vm_(std::exchange(other.vm_, nullptr)),
      flags_(other.flags_),
      cache_(std::move(other.cache_)),
      dataset_(std::move(other.dataset_)) {}

RandomxVm& RandomxVm::operator=(RandomxVm&& other) noexcept {
  // Without this check, a self-move would destroy the machine and then keep the dead pointer.
  if (this != &other) {
    // The old machine goes first, because replacing the pointers below may free the memory it
    // reads.
    if (vm_) randomx_destroy_vm(vm_);
    vm_ = std::exchange(other.vm_, nullptr);
    flags_ = other.flags_;
    cache_ = std::move(other.cache_);
    dataset_ = std::move(other.dataset_);
  }
  return *this;
}

RandomxVm::~RandomxVm() {
  // The machine goes before the cache or dataset it reads.
  if (vm_) randomx_destroy_vm(vm_);
}

// The cache pointer must not be null, as it is read at once.
Result<RandomxVm, PowError> RandomxVm::from_cache(std::shared_ptr<const RandomxCache> cache) {
  randomx_vm* vm = randomx_create_vm(cache->flags(), cache->raw(), nullptr);
  if (!vm) return fail(PowError::randomx(kVmFailed));
  // Read before the call below, since the cache pointer is empty once moved from.
  const randomx_flags flags = cache->flags();
  return RandomxVm(vm, flags, std::move(cache), nullptr);
}

// Must not be called on a moved-from object, whose machine is null.
Hash32 RandomxVm::hash(ByteView input) {
  Hash32 out;
  randomx_calculate_hash(vm_, input.data(), input.size(), out.data());
  return out;
}

Result<RandomxLightVm, PowError> RandomxLightVm::new_(ByteView key, randomx_flags flags) {
  // A full-memory machine without a dataset is refused up front; the packaged
  // library asserts on it instead of answering null as documented.
  if (flags & RANDOMX_FLAG_FULL_MEM) return fail(PowError::randomx(kVmFailed));
  // This cache is reachable only through the new machine and is freed with it.
  auto cache = RandomxCache::with_flags(key, flags);
  if (!cache) return fail(std::move(cache).error());
  randomx_vm* vm = randomx_create_vm(flags, (*cache)->raw(), nullptr);
  if (!vm) return fail(PowError::randomx(kVmFailed));  // the cache goes with `cache`
  return RandomxLightVm(vm, flags, std::move(*cache), nullptr);
}

Result<RandomxLightVm, PowError> RandomxLightVm::with_default_flags(ByteView key) {
  return new_(key, randomx_get_flags());
}

Result<RandomxFullVm, PowError> RandomxFullVm::new_(std::shared_ptr<const RandomxDataset> dataset) {
  randomx_flags flags = dataset->flags();
  randomx_vm* vm = randomx_create_vm(flags, nullptr, dataset->raw());
  if (!vm) {
    // Large pages may have sufficed for the dataset but not for the machine's own scratchpad. The
    // second attempt uses ordinary memory for that, so the machine's flags can differ from the
    // dataset's.
    flags = without(flags, RANDOMX_FLAG_LARGE_PAGES);
    vm = randomx_create_vm(flags, nullptr, dataset->raw());
  }
  if (!vm) return fail(PowError::randomx(kVmFailed));
  return RandomxFullVm(vm, flags, nullptr, std::move(dataset));
}

}  // namespace tallwick::pow_algos
