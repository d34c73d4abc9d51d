// What the light client's kill tests share: a client over a header store
// file, and the child process that syncs and follows until it is killed.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "components/light/source.h"

namespace tallwick::light::testing {

inline std::unique_ptr<LightSource> open_client(const std::filesystem::path& db, const consensus::Params& p,
                                                std::vector<wire::SocketAddr> nodes) {
  auto s = HeaderStore::open(db, p);
  if (!s) return nullptr;
  return std::make_unique<LightSource>(std::move(*s), std::move(nodes));
}

// Syncs and follows, reporting the active height after each step; waits at `tip`.
[[noreturn]] inline void follower(const std::filesystem::path& db, const consensus::Params& p,
                                  const wire::SocketAddr& node, uint64_t tip,
                                  const std::function<void(uint32_t)>& report) {
  auto c = open_client(db, p, {node});
  if (!c) ::_exit(3);
  if (!c->sync_headers()) ::_exit(4);
  for (;;) {
    if (!c->follow_step()) ::_exit(5);
    const uint64_t h = c->active_tip()->first;
    report(static_cast<uint32_t>(h));
    if (h == tip)
      for (;;) ::pause();
  }
}

}  // namespace tallwick::light::testing
