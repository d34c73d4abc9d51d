// Opening the full node's chain store at start-up. A store that cannot be
// used is never deleted: on regtest an old or foreign store is set aside as
// "chain.stale-<seconds>", on the test network a store of the reset chain
// (format 24) as "chain.before-reset-<seconds>", and a format-25 store is
// rebuilt from its own blocks; the main network never moves one by itself
// but for that rebuild.
//
// Thread contract: called once, on the start-up thread, before any node
// thread exists.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include "components/common/network.h"
#include "components/node/store/chain.h"

namespace tallwick::node::runtime {

struct OpenedChain {
  chain::Chain chain;
  // The folder set aside in this opening.
  std::optional<std::filesystem::path> set_aside;
  // Where a damaged folder was set aside ("chain.damaged-<seconds>"), the
  // store's own line on standard error already written.
  std::optional<std::filesystem::path> damaged;
};

// `now` gives the Unix seconds of a set-aside name (the wall clock when empty).
chain::ChainResult<OpenedChain> open_chain_store(const std::filesystem::path& data_folder,
                                                 common::Network network,
                                                 const std::function<uint64_t()>& now = {});
chain::ChainResult<chain::Chain> open_chain_at(const std::filesystem::path& path, common::Network network);
// The rebuild's progress line on standard error.
void report_rebuild_progress(uint64_t done, uint64_t total);
// The start-up line for a set-aside folder.
std::string set_aside_line(const std::filesystem::path& kept_at);

}  // namespace tallwick::node::runtime
