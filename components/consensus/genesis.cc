/*
 * Builds a network's genesis block from its parameters and derives the block's id, which the
 * finality signing hash mixes in, so a signature bound to one genesis does not fit another.
 */
#include "components/consensus/genesis.h"

#include "components/consensus/bls.h"
#include "components/consensus/filter.h"
#include "components/consensus/stake_root.h"
#include "components/consensus/vote.h"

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
  // Both roots are computed from b, so the coinbase has to be in place before this point.
  h.merkle_root = block::merkle_root(b);
  h.filter_root = filter::filter_header(b, Hash32{});
  h.stake_root = stake_root::stake_root(stake_root::empty_summary());
  h.time = params.genesis_time;
  h.bits = params.genesis_bits;
  h.algo = Algo::Sha256d;
  h.nonce = params.genesis_nonce;
  return b;
}

BlockId genesis_id(const Params& params) { return genesis_block(params).id(); }

Hash32 ffg_signing_hash(const Params& params, std::string_view name, ByteView payload) {
  return ffg::message_hash(name, vote::magic_u32(params), genesis_id(params), params.ffg_domain, payload);
}

}  // namespace tallwick::consensus::genesis
