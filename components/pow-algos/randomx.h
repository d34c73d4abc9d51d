// RandomX through the RandomX library: caches, datasets and virtual machines,
// each released with its last holder. Caches and datasets are read-only after
// initialisation and shared between threads; a machine is used by one thread
// at a time.
#pragma once

#include <randomx.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "components/pow-algos/pow_error.h"

namespace tallwick::pow_algos {

class RandomxLightVm;

// About 256 MiB, keyed by a seed.
class RandomxCache {
 public:
  // With the machine's recommended flags.
  static Result<std::shared_ptr<const RandomxCache>, PowError> new_(ByteView key);
  RandomxCache(const RandomxCache&) = delete;
  RandomxCache& operator=(const RandomxCache&) = delete;
  ~RandomxCache();

  randomx_flags flags() const { return flags_; }
  randomx_cache* raw() const { return cache_; }

 private:
  friend class RandomxLightVm;
  RandomxCache(randomx_cache* cache, randomx_flags flags) : cache_(cache), flags_(flags) {}
  static Result<std::shared_ptr<const RandomxCache>, PowError> with_flags(ByteView key, randomx_flags flags);

  randomx_cache* cache_;
  randomx_flags flags_;
};

// The 2 GB dataset of full mode.
class RandomxDataset {
 public:
  // Blocks until the dataset is filled, on `threads` threads (1 to 64).
  // Large pages, when asked for, are tried first; ordinary memory follows.
  static Result<std::shared_ptr<const RandomxDataset>, PowError> new_(const RandomxCache& cache,
                                                                      uint32_t threads, bool large_pages);
  RandomxDataset(const RandomxDataset&) = delete;
  RandomxDataset& operator=(const RandomxDataset&) = delete;
  ~RandomxDataset();

  // The flags of the allocation that succeeded, with RANDOMX_FLAG_FULL_MEM.
  randomx_flags flags() const { return flags_; }
  randomx_dataset* raw() const { return dataset_; }

 private:
  RandomxDataset(randomx_dataset* dataset, randomx_flags flags) : dataset_(dataset), flags_(flags) {}

  randomx_dataset* dataset_;
  randomx_flags flags_;
};

// A machine over a shared cache (light mode), a shared dataset (full mode) or
// a cache of its own (RandomxLightVm).
class RandomxVm {
 public:
  static Result<RandomxVm, PowError> from_cache(std::shared_ptr<const RandomxCache> cache);

  RandomxVm(RandomxVm&& other) noexcept;
  RandomxVm& operator=(RandomxVm&& other) noexcept;
  RandomxVm(const RandomxVm&) = delete;
  RandomxVm& operator=(const RandomxVm&) = delete;
  ~RandomxVm();

  Hash32 hash(ByteView input);
  randomx_flags flags() const { return flags_; }

 protected:
  RandomxVm(randomx_vm* vm, randomx_flags flags, std::shared_ptr<const RandomxCache> cache,
            std::shared_ptr<const RandomxDataset> dataset)
      : vm_(vm), flags_(flags), cache_(std::move(cache)), dataset_(std::move(dataset)) {}

 private:
  randomx_vm* vm_;
  randomx_flags flags_;
  // Kept alive for as long as the machine reads them.
  std::shared_ptr<const RandomxCache> cache_;
  std::shared_ptr<const RandomxDataset> dataset_;
};

// A light-mode machine with the cache it alone owns.
class RandomxLightVm : public RandomxVm {
 public:
  static Result<RandomxLightVm, PowError> new_(ByteView key, randomx_flags flags);
  static Result<RandomxLightVm, PowError> with_default_flags(ByteView key);

 private:
  using RandomxVm::RandomxVm;
};

// A full-mode machine over a shared dataset.
class RandomxFullVm : public RandomxVm {
 public:
  static Result<RandomxFullVm, PowError> new_(std::shared_ptr<const RandomxDataset> dataset);

 private:
  using RandomxVm::RandomxVm;
};

namespace randomx_detail {

struct ItemRange {
  uint64_t start;
  uint64_t count;
};

// The dataset fill split: the thread count clamped to 1 to 64, n / t items
// each and the remainder on the last thread.
std::vector<ItemRange> dataset_ranges(uint64_t items, uint32_t threads);

}  // namespace randomx_detail
}  // namespace tallwick::pow_algos
