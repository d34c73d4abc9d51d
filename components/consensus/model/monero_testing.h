// Builders shared by the Monero merged-mining tests: a reference tree hash
// written from the tree's definition, miner transactions and tx_extra
// fields, and how the peer tests start a regtest monerod.
#pragma once

#include <bit>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "components/common/hash.h"
#include "components/common/tags.h"
#include "components/consensus/model/monero.h"
#include "components/consensus/model/params.h"
#include "platform/keccak/keccak.h"

namespace tallwick::consensus::testing {

inline const char* const kMonerod = "/usr/bin/monerod";
// A main-net address; regtest takes it.
inline const char* const kMonerodAddress =
    "44AFFq5kSiGBoZ4NMDwYtN18obc8AemS33DBLWs3H7otXft3XjrpDtQGv7SqSsaBYBb98uNbr2VBBEt7f2wfn3RVGQBEP3A";

// A regtest monerod of fixed difficulty 1, offline, every port on loopback,
// its data and log in `dir`.
inline std::vector<std::string> monerod_regtest_args(const std::filesystem::path& dir, uint16_t rpc_port,
                                                     uint16_t p2p_port, uint16_t zmq_port) {
  return {kMonerod,
          "--regtest",
          "--offline",
          "--fixed-difficulty",
          "1",
          "--data-dir",
          dir.string(),
          "--log-file",
          (dir / "monerod.log").string(),
          "--rpc-bind-ip",
          "127.0.0.1",
          "--rpc-bind-port",
          std::to_string(rpc_port),
          "--p2p-bind-ip",
          "127.0.0.1",
          "--p2p-bind-port",
          std::to_string(p2p_port),
          "--zmq-rpc-bind-port",
          std::to_string(zmq_port),
          "--non-interactive",
          "--no-igd"};
}

inline Hash32 keccak_of(const Hash32& a, const Hash32& b) {
  Bytes buf(a.begin(), a.end());
  buf.insert(buf.end(), b.begin(), b.end());
  return platform::keccak::keccak256(buf);
}

// The tree built level by level: the first 2c - n leaves stand alone, the
// rest are paired, then whole levels are paired. Returns every level.
inline std::vector<std::vector<Hash32>> reference_levels(const std::vector<Hash32>& leaves) {
  std::vector<std::vector<Hash32>> levels = {leaves};
  std::size_t n = leaves.size();
  if (n < 2) return levels;
  if (n == 2) {
    levels.push_back({keccak_of(leaves[0], leaves[1])});
    return levels;
  }
  std::size_t c = std::bit_floor(n - 1);
  std::size_t alone = 2 * c - n;
  std::vector<Hash32> first(leaves.begin(), leaves.begin() + static_cast<std::ptrdiff_t>(alone));
  for (std::size_t i = alone; i < n; i += 2) first.push_back(keccak_of(leaves[i], leaves[i + 1]));
  levels.push_back(first);
  while (levels.back().size() > 1) {
    const auto& cur = levels.back();
    std::vector<Hash32> next;
    for (std::size_t i = 0; i < cur.size(); i += 2) next.push_back(keccak_of(cur[i], cur[i + 1]));
    levels.push_back(next);
  }
  return levels;
}

inline Hash32 reference_root(const std::vector<Hash32>& leaves) { return reference_levels(leaves).back()[0]; }

inline std::vector<Hash32> reference_branch(const std::vector<Hash32>& leaves, std::size_t index) {
  auto levels = reference_levels(leaves);
  std::vector<Hash32> branch;
  std::size_t n = leaves.size();
  if (n < 2) return branch;
  if (n == 2) return {leaves[index ^ 1]};
  std::size_t c = std::bit_floor(n - 1);
  std::size_t alone = 2 * c - n;
  std::size_t j = index;
  if (index >= alone) {
    std::size_t p = index - alone;
    branch.push_back(leaves[alone + (p ^ 1)]);
    j = alone + p / 2;
  }
  for (std::size_t level = 1; level + 1 < levels.size(); ++level, j /= 2)
    branch.push_back(levels[level][j ^ 1]);
  return branch;
}

inline Bytes varint(uint64_t v) {
  Bytes out;
  monero_mm::write_varint(out, v);
  return out;
}

inline void append(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }

// A version-2 miner transaction with one tagged-key output and the given
// tx_extra.
inline Bytes miner_tx_with_extra(const Bytes& extra, uint64_t height = 10) {
  Bytes tx;
  append(tx, varint(2));
  append(tx, varint(height + 60));
  append(tx, varint(1));
  tx.push_back(0xff);
  append(tx, varint(height));
  append(tx, varint(1));
  append(tx, varint(35'184'137'208'383));
  tx.push_back(3);
  tx.insert(tx.end(), 32, 0x77);
  tx.push_back(0x5c);
  append(tx, varint(extra.size()));
  append(tx, extra);
  tx.push_back(0);
  return tx;
}

// The packed tree size and nonce of a merge-mining tag, with `bits` count bits.
inline uint64_t pack_tag(uint32_t chain_count, uint32_t nonce, uint32_t bits) {
  return uint64_t(bits - 1) | uint64_t(chain_count - 1) << 3 | uint64_t(nonce) << (3 + bits);
}

inline uint32_t minimal_bits(uint32_t chain_count) {
  return chain_count <= 2 ? 1 : static_cast<uint32_t>(std::bit_width(chain_count - 1));
}

// Field 0x03: its size, the packed value and the root.
inline Bytes tag_field(const Hash32& root, uint64_t packed, int size_delta = 0) {
  Bytes body = varint(packed);
  body.insert(body.end(), root.begin(), root.end());
  Bytes f = {0x03};
  append(f, varint(static_cast<uint64_t>(static_cast<int64_t>(body.size()) + size_delta)));
  append(f, body);
  return f;
}

inline Bytes pubkey_field() {
  Bytes f = {0x01};
  f.insert(f.end(), 32, 0x42);
  return f;
}

}  // namespace tallwick::consensus::testing

namespace tallwick::consensus::testing {

// Bytes of a Monero block header at the start of a block blob: major and
// minor version, timestamp (varints), previous id and a 4-byte nonce.
inline std::size_t monero_header_size(ByteView blob) {
  std::size_t c = 0;
  for (int i = 0; i < 3; ++i) {
    if (!monero_mm::read_varint(blob, c)) return 0;
  }
  return c + 36 <= blob.size() ? c + 36 : 0;
}

// A block's id: the fast hash of the hashing blob's length (varint) and the blob.
inline Hash32 monero_block_id(const Bytes& hashing_blob) {
  Bytes buf = varint(hashing_blob.size());
  append(buf, hashing_blob);
  return platform::keccak::keccak256(buf);
}

// The tag a Monero block commits to for this chain.
inline Hash32 monero_chain_tag(const Params& p) {
  return common::hash::tagged_hash(common::tags::kMoneroChainV1, p.magic);
}

// A merge-mining proof whose Monero block is one miner transaction tagged
// with `header_hash` alone.
inline MoneroProof monero_proof_for(const Hash32& header_hash, const Params& p) {
  MoneroProof proof;
  proof.aux_count = 1;
  proof.aux_slot = monero_mm::aux_slot(monero_chain_tag(p), 0, 1);
  Bytes extra = pubkey_field();
  append(extra, tag_field(header_hash, pack_tag(1, 0, minimal_bits(1))));
  proof.miner_tx = miner_tx_with_extra(extra, 10);
  proof.monero_header =
      hex::decode("1010dcefa2d9067d0cdc8e626d3583166bf37639181f0b0a6b797213bba4a822b72e1cd477dae900000000")
          .value();
  proof.tx_count = 1;
  return proof;
}

}  // namespace tallwick::consensus::testing
