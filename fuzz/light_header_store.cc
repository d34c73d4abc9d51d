// headers.db opened on damaged files: whatever the file holds, opening and
// the reads that follow end in a value or an error, never a crash.
#include <unistd.h>

#include <fstream>

#include "components/light/headers.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz::ScratchDir scratch("tw-fuzz-light");
  const std::filesystem::path& dir = scratch.path();
  const auto path = dir / "headers.db";
  std::error_code ec;
  std::filesystem::remove(path, ec);
  std::filesystem::remove(dir / "headers.db-wal", ec);
  std::filesystem::remove(dir / "headers.db-shm", ec);
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto s = light::HeaderStore::open(path, consensus::Params::for_network(consensus::Network::Regtest));
  if (!s) return 0;
  if (auto best = s->best()) {
    (void)s->header_row(*best);
    (void)s->period(*best);
    (void)s->tail(*best);
    (void)s->pow_windows(*best);
  }
  (void)s->active_headers(0, 600);
  (void)s->locator();
  (void)s->best_tips(64);
  (void)s->meta_u64("work_only_from");
  return 0;
}
