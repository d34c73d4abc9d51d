/*
 * Builds a network's first block from its parameter record and derives the block's id. genesis_id
 * answers from a table for the three constant records and rebuilds the block for other records.
 */
#include "components/consensus/stake/genesis.h"

#include <array>

#include "components/consensus/model/filter.h"
#include "components/consensus/stake/stake_root.h"

namespace tallwick::consensus::genesis {

Block genesis_block(const Params& params) {
  Block b;
  Transaction coinbase;
  coinbase.version = 2;
  coinbase.lock_time = 0;
  b.transactions.push_back(std::move(coinbase));
  b.proof = PowProof::native();

  BlockHeader& h = b.header;
  h.version = 4;
  // The roots are computed from the block, so the coinbase must already be in its transaction
  // list.
  h.merkle_root = block::merkle_root(b);
  h.filter_root = filter::filter_header(b, Hash32{});
  h.stake_root = stake_root::stake_root(stake_root::empty_summary());
  h.time = params.genesis_time;
  h.bits = params.genesis_bits;
  h.algo = Algo::Sha256d;
  h.nonce = params.genesis_nonce;
  return b;
}

BlockId genesis_id(const Params& params) {
  // Every finality signature check needs this id; the three constant records
  // compute theirs once. Any other record (a test's copy) is built afresh.
  static const std::array<BlockId, 3> known = [] {
    std::array<BlockId, 3> ids{};
    for (Network n : {Network::Mainnet, Network::Testnet, Network::Regtest})
      ids[static_cast<std::size_t>(n)] = genesis_block(Params::for_network(n)).id();
    return ids;
  }();
  const auto n = static_cast<std::size_t>(params.network);
  // Comparing addresses matters: a copied record with another nonce still names the same network,
  // but needs its own id.
  if (n < known.size() && &params == &Params::for_network(params.network)) return known[n];
  return genesis_block(params).id();
}

}  // namespace tallwick::consensus::genesis
