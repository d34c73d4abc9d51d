// Mined regtest headers for the light client's tests: sha256d headers on
// the network's easiest target, each a minute after its parent.
#pragma once

#include <cstdlib>
#include <vector>

#include "components/consensus/model/block.h"
#include "components/consensus/model/params.h"
#include "components/consensus/pow/pow.h"
#include "components/consensus/stake/genesis.h"

namespace tallwick::light::testing {

inline const consensus::Params& regtest() {
  return consensus::Params::for_network(consensus::Network::Regtest);
}

inline consensus::HeaderWithProof genesis_entry(const consensus::Params& p = regtest()) {
  consensus::Block g = consensus::genesis::genesis_block(p);
  return {g.header, g.proof};
}

inline consensus::BlockId id_of(const consensus::HeaderWithProof& e) {
  return consensus::block::block_id_of_entry(e);
}

// A clock well past every test header, within the future bound of none.
inline uint64_t test_now(const consensus::Params& p = regtest()) { return p.genesis_time + 100'000'000; }

// n headers after `parent` (at `parent_height`), `step` seconds apart. `salt`
// goes into the nonce's top bits so that two branches differ.
inline std::vector<consensus::HeaderWithProof> mine(const consensus::HeaderWithProof& parent,
                                                    uint64_t parent_height, std::size_t n, uint64_t step = 60,
                                                    uint64_t salt = 0,
                                                    const consensus::Params& p = regtest()) {
  std::vector<consensus::HeaderWithProof> out;
  consensus::HeaderWithProof prev = parent;
  for (std::size_t i = 0; i < n; ++i) {
    consensus::HeaderWithProof e;
    const uint64_t h = parent_height + 1 + i;
    e.header.version = h < p.format5_height ? 4 : 5;
    e.header.prev_id = id_of(prev);
    e.header.stake_root = prev.header.stake_root;
    e.header.time = prev.header.time + step;
    e.header.bits = p.pow_limit_bits[0];
    e.header.algo = consensus::Algo::Sha256d;
    e.header.nonce = salt << 40;
    if (!consensus::pow::grind_nonce(e.header, p)) std::abort();
    out.push_back(e);
    prev = e;
  }
  return out;
}

// A chain from the genesis: entry 0 is the genesis, entry i is at height i.
inline std::vector<consensus::HeaderWithProof> chain(std::size_t n, const consensus::Params& p = regtest()) {
  std::vector<consensus::HeaderWithProof> all{genesis_entry(p)};
  auto more = mine(all.front(), 0, n, 60, 0, p);
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

}  // namespace tallwick::light::testing

#include <filesystem>
#include <string>

#include "components/common/testing/loopback.h"

namespace tallwick::light::testing {

// A temporary folder, removed with everything in it when the test ends.
class TempDir {
 public:
  TempDir() : path_(common::loopback::make_temp_dir("tw-light")) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path db() const { return path_ / "headers.db"; }

 private:
  std::filesystem::path path_;
};

}  // namespace tallwick::light::testing
