/*
 * Opens the store in the data folder's "chain" directory and, when that is refused, chooses by
 * error kind and network whether to move the folder, rebuild it or return the error. The plain
 * opening comes first; a foreign chain or an older format leads to the other paths. Off regtest,
 * the stored format number decides what happens to an older store. A folder set aside is renamed
 * before a new store is opened at the freed path, so its files survive a failure of that second
 * opening.
 */
#include "components/node/runtime/chain_open.h"

#include <fmt/format.h>

#include <cstdio>
#include <system_error>

#include "components/common/clock.h"
#include "components/consensus/model/params.h"
#include "components/node/store/chain_db.h"

namespace tallwick::node::runtime {

namespace stdfs = std::filesystem;
using chain::BlockError;
using chain::Chain;
using chain::ChainResult;
using Kind = chain::BlockError::Kind;

namespace {

// The store's format number, or none when it is missing or not 4 bytes.
// A look that writes nothing: the folder opened already, so it is no
// damaged one.
ChainResult<std::optional<uint32_t>> read_format(const stdfs::path& path) {
  auto store = chain::RocksStore::open_read_only(path);
  if (!store) return fail(BlockError::storage(store.error().text));
  // Without the meta family there is no number to read. The empty answer is not an error: it
  // compares unequal to 25 and 24, so open_chain_store falls through to its original error.
  if (!store->has_family(chain::cf::kMeta)) return std::optional<uint32_t>();
  auto f = Chain::stored_format(*store);
  if (!f) return fail(BlockError::storage(f.error().text()));
  if (!f->first) return std::optional<uint32_t>();
  return std::optional<uint32_t>(f->second);
}

// The chain at `path` through the store's own opening, which sets a
// damaged folder aside.
ChainResult<std::pair<Chain, std::optional<stdfs::path>>> open_reporting(const stdfs::path& path,
                                                                         common::Network network) {
  return Chain::open_at_reporting(path, consensus::Params::for_network(network));
}

ChainResult<OpenedChain> set_aside(const stdfs::path& data_folder, const stdfs::path& path,
                                   std::string_view prefix, common::Network network,
                                   const std::function<uint64_t()>& now) {
  // The seconds are appended to the prefix: "chain.stale-" at 1700000123 gives
  // "chain.stale-1700000123".
  const stdfs::path target = data_folder / fmt::format("{}{}", prefix, now ? now() : common::unix_now());
  std::error_code ec;
  // A target that exists already must not be merged into.
  if (stdfs::exists(target, ec)) ec = std::make_error_code(std::errc::file_exists);
  // A failed existence check also leaves `ec` set, so the rename runs only when the target is
  // known to be absent.
  if (!ec) stdfs::rename(path, target, ec);
  if (ec)
    return fail(BlockError::corrupt(fmt::format("could not set the old chain aside: {}", ec.message())));
  auto fresh = open_chain_at(path, network);
  if (!fresh) return fail(std::move(fresh).error());
  return OpenedChain{std::move(*fresh), target, std::nullopt};
}

}  // namespace

// Keeps the chain and drops the path of a damaged folder; open_chain_store calls open_reporting
// itself so that it can pass that path on.
ChainResult<Chain> open_chain_at(const stdfs::path& path, common::Network network) {
  auto opened = TW_TRY(open_reporting(path, network));
  return std::move(opened.first);
}

ChainResult<OpenedChain> open_chain_store(const stdfs::path& data_folder, common::Network network,
                                          const std::function<uint64_t()>& now) {
  const stdfs::path path = data_folder / "chain";
  auto first = open_reporting(path, network);
  if (first) return OpenedChain{std::move(first->first), std::nullopt, std::move(first->second)};
  const BlockError e = std::move(first).error();
  const bool regtest = network == common::Network::Regtest;
  if (e.kind == Kind::DifferentChain) {
    if (regtest) return set_aside(data_folder, path, "chain.stale-", network, now);
    return fail(e);
  }
  if (e.kind != Kind::OlderFormat) return fail(e);
  if (regtest) return set_aside(data_folder, path, "chain.stale-", network, now);
  auto format = read_format(path);
  if (!format) return fail(std::move(format).error());
  // Regtest has returned by now, so the choice of parameters below needs just the main and the
  // test network.
  if (*format == 25u) {
    const auto& params = consensus::Params::for_network(
        network == common::Network::Mainnet ? common::Network::Mainnet : common::Network::Testnet);
    auto rebuilt = Chain::open(path, params, report_rebuild_progress);
    if (!rebuilt) return fail(std::move(rebuilt).error());
    // The path from the rebuild goes into the set_aside slot, so start_node reports it with the
    // same line as a moved folder.
    return OpenedChain{std::move(rebuilt->first), std::move(rebuilt->second), std::nullopt};
  }
  if (network == common::Network::Testnet) {
    auto again = read_format(path);
    if (!again) return fail(std::move(again).error());
    if (*again == 24u) return set_aside(data_folder, path, "chain.before-reset-", network, now);
  }
  // Reached when no rule fits, for instance format 24 on the main network; the caller gets the
  // error of the first opening and the folder stays in place.
  return fail(e);
}

void report_rebuild_progress(uint64_t done, uint64_t total) {
  fmt::print(stderr, "rebuilding the chain from its own blocks: {} of {}\n", done, total);
}

std::string set_aside_line(const stdfs::path& kept_at) {
  return fmt::format(
      "the saved chain is from an older version; it is kept at {}, and the chain was rebuilt or started "
      "again",
      kept_at.string());
}

}  // namespace tallwick::node::runtime
