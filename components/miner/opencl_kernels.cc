/*
 * Holds two OpenCL C programs as text and hands them out as views. The OpenCL driver compiles such
 * text at run time, so a mistake in it shows up as a failed build there and not when the C++ is
 * compiled. The first program fills a buffer with dataset items computed from a light cache. The
 * second hashes header and nonce into a seed, runs sixteen lanes from it, folds them into a digest
 * and compares a last hash with the target. Host code and kernels must agree on argument order,
 * argument widths and buffer layouts.
 */
#include "components/miner/opencl_kernels.h"

namespace tallwick::miner::opencl {
namespace {

// One work-item of dag_items makes one 64-byte item and writes only its own slot, so launches can
// cover the items in any order. Item 70,000, for example, comes from start 65,536 and global id
// 4,464 and lands at word 1,120,000. The ulong casts matter: index * 16 in 32 bits would wrap from
// item 268,435,456 on. The 512 parent steps must run in order, because each picks its cache row
// from a mix the earlier ones changed. In keccak512_64 the item fills words 0 to 7, and word 8
// carries both ends of the padding.
constexpr std::string_view kDataset = R"CL(
#define FNV_PRIME 0x01000193u

__constant ulong KECCAK_RC[24] = {
  0x0000000000000001UL, 0x0000000000008082UL, 0x800000000000808aUL, 0x8000000080008000UL,
  0x000000000000808bUL, 0x0000000080000001UL, 0x8000000080008081UL, 0x8000000000008009UL,
  0x000000000000008aUL, 0x0000000000000088UL, 0x0000000080008009UL, 0x000000008000000aUL,
  0x000000008000808bUL, 0x800000000000008bUL, 0x8000000000008089UL, 0x8000000000008003UL,
  0x8000000000008002UL, 0x8000000000000080UL, 0x000000000000800aUL, 0x800000008000000aUL,
  0x8000000080008081UL, 0x8000000000008080UL, 0x0000000080000001UL, 0x8000000080008008UL};
// The rounds written out lane by lane: with constant indices the state
// stays in registers, which decides the dataset build's speed.
void keccak_f1600(ulong a[25]) {
  for (int round = 0; round < 24; ++round) {
    const ulong ca = a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20];
    const ulong ce = a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21];
    const ulong ci = a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22];
    const ulong co = a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23];
    const ulong cu = a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24];
    const ulong da = cu ^ rotate(ce, 1UL);
    const ulong de = ca ^ rotate(ci, 1UL);
    const ulong di = ce ^ rotate(co, 1UL);
    const ulong d_o = ci ^ rotate(cu, 1UL);
    const ulong du = co ^ rotate(ca, 1UL);

    const ulong bba = a[0] ^ da;
    const ulong bbe = rotate(a[6] ^ de, 44UL);
    const ulong bbi = rotate(a[12] ^ di, 43UL);
    const ulong bbo = rotate(a[18] ^ d_o, 21UL);
    const ulong bbu = rotate(a[24] ^ du, 14UL);
    const ulong bga = rotate(a[3] ^ d_o, 28UL);
    const ulong bge = rotate(a[9] ^ du, 20UL);
    const ulong bgi = rotate(a[10] ^ da, 3UL);
    const ulong bgo = rotate(a[16] ^ de, 45UL);
    const ulong bgu = rotate(a[22] ^ di, 61UL);
    const ulong bka = rotate(a[1] ^ de, 1UL);
    const ulong bke = rotate(a[7] ^ di, 6UL);
    const ulong bki = rotate(a[13] ^ d_o, 25UL);
    const ulong bko = rotate(a[19] ^ du, 8UL);
    const ulong bku = rotate(a[20] ^ da, 18UL);
    const ulong bma = rotate(a[4] ^ du, 27UL);
    const ulong bme = rotate(a[5] ^ da, 36UL);
    const ulong bmi = rotate(a[11] ^ de, 10UL);
    const ulong bmo = rotate(a[17] ^ di, 15UL);
    const ulong bmu = rotate(a[23] ^ d_o, 56UL);
    const ulong bsa = rotate(a[2] ^ di, 62UL);
    const ulong bse = rotate(a[8] ^ d_o, 55UL);
    const ulong bsi = rotate(a[14] ^ du, 39UL);
    const ulong bso = rotate(a[15] ^ da, 41UL);
    const ulong bsu = rotate(a[21] ^ de, 2UL);

    a[0] = bba ^ (~bbe & bbi) ^ KECCAK_RC[round];
    a[1] = bbe ^ (~bbi & bbo);
    a[2] = bbi ^ (~bbo & bbu);
    a[3] = bbo ^ (~bbu & bba);
    a[4] = bbu ^ (~bba & bbe);
    a[5] = bga ^ (~bge & bgi);
    a[6] = bge ^ (~bgi & bgo);
    a[7] = bgi ^ (~bgo & bgu);
    a[8] = bgo ^ (~bgu & bga);
    a[9] = bgu ^ (~bga & bge);
    a[10] = bka ^ (~bke & bki);
    a[11] = bke ^ (~bki & bko);
    a[12] = bki ^ (~bko & bku);
    a[13] = bko ^ (~bku & bka);
    a[14] = bku ^ (~bka & bke);
    a[15] = bma ^ (~bme & bmi);
    a[16] = bme ^ (~bmi & bmo);
    a[17] = bmi ^ (~bmo & bmu);
    a[18] = bmo ^ (~bmu & bma);
    a[19] = bmu ^ (~bma & bme);
    a[20] = bsa ^ (~bse & bsi);
    a[21] = bse ^ (~bsi & bso);
    a[22] = bsi ^ (~bso & bsu);
    a[23] = bso ^ (~bsu & bsa);
    a[24] = bsu ^ (~bsa & bse);
  }
}

// Keccak-512 with Keccak's own padding over one 64-byte item.
void keccak512_64(uint w[16]) {
  ulong st[25];
  for (int i = 0; i < 8; ++i) st[i] = (ulong)w[2 * i] | ((ulong)w[2 * i + 1] << 32);
  st[8] = 0x8000000000000001UL;
  for (int i = 9; i < 25; ++i) st[i] = 0;
  keccak_f1600(st);
  for (int i = 0; i < 8; ++i) {
    w[2 * i] = (uint)st[i];
    w[2 * i + 1] = (uint)(st[i] >> 32);
  }
}

inline uint fnv1(uint u, uint v) { return (u * FNV_PRIME) ^ v; }

__kernel void dag_items(__global const uint* cache, uint cache_items, __global uint* dag, uint start) {
  const uint index = start + (uint)get_global_id(0);
  uint mix[16];
  __global const uint* first = cache + (ulong)(index % cache_items) * 16;
  for (int i = 0; i < 16; ++i) mix[i] = first[i];
  mix[0] ^= index;
  keccak512_64(mix);
  for (uint j = 0; j < 512; ++j) {
    __global const uint* parent = cache + (ulong)(fnv1(index ^ j, mix[j % 16]) % cache_items) * 16;
    for (int i = 0; i < 16; ++i) mix[i] = fnv1(mix[i], parent[i]);
  }
  keccak512_64(mix);
  __global uint* out = dag + (ulong)index * 16;
  for (int i = 0; i < 16; ++i) out[i] = mix[i];
}
)CL";

// A work-group holds 16 nonces of 16 lanes: local id 37 is lane 5 of nonce 2, and in group 3 that
// is start_nonce + 50. In round r, lane r % 16 publishes its mix[0] to pick the nonce's dataset
// entry. The first barrier lets the other lanes see that value; the second keeps the next round's
// lane from overwriting it before they have read it. Lanes other than 0 return only after the last
// barrier, since the whole group must reach each one. Text put at the PROGRAM marker sees mix,
// c_dag, data0 to data3 and r by name.
constexpr std::string_view kSearch = R"CL(
#define FNV_PRIME 0x01000193u
#define FNV_OFFSET_BASIS 0x811c9dc5u

__constant uint KECCAK_RC800[22] = {
  0x00000001u, 0x00008082u, 0x0000808au, 0x80008000u, 0x0000808bu, 0x80000001u,
  0x80008081u, 0x00008009u, 0x0000008au, 0x00000088u, 0x80008009u, 0x8000000au,
  0x8000808bu, 0x0000008bu, 0x00008089u, 0x00008003u, 0x00008002u, 0x00000080u,
  0x0000800au, 0x8000000au, 0x80008081u, 0x00008080u};
__constant uint KECCAK_ROTC800[24] = {1, 3, 6, 10, 15, 21, 28, 4, 13, 23, 2, 14,
                                      27, 9, 24, 8, 25, 11, 30, 18, 7, 29, 20, 12};
__constant uint KECCAK_PILN[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4,
                                   15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};
// The letters of "rAVENCOINKAWPOW", one per word.
__constant uint RAVENCOIN_KAWPOW[15] = {0x72, 0x41, 0x56, 0x45, 0x4E, 0x43, 0x4F, 0x49,
                                        0x4E, 0x4B, 0x41, 0x57, 0x50, 0x4F, 0x57};

void keccak_f800(uint st[25]) {
  uint bc[5];
  for (int round = 0; round < 22; ++round) {
    for (int i = 0; i < 5; ++i) bc[i] = st[i] ^ st[i + 5] ^ st[i + 10] ^ st[i + 15] ^ st[i + 20];
    for (int i = 0; i < 5; ++i) {
      uint t = bc[(i + 4) % 5] ^ rotate(bc[(i + 1) % 5], 1u);
      for (int j = 0; j < 25; j += 5) st[j + i] ^= t;
    }
    uint t = st[1];
    for (int i = 0; i < 24; ++i) {
      uint j = KECCAK_PILN[i];
      uint b = st[j];
      st[j] = rotate(t, KECCAK_ROTC800[i]);
      t = b;
    }
    for (int j = 0; j < 25; j += 5) {
      for (int i = 0; i < 5; ++i) bc[i] = st[j + i];
      for (int i = 0; i < 5; ++i) st[j + i] ^= (~bc[(i + 1) % 5]) & bc[(i + 2) % 5];
    }
    st[0] ^= KECCAK_RC800[round];
  }
}

inline uint fnv1a(uint u, uint v) { return (u ^ v) * FNV_PRIME; }

typedef struct {
  uint z, w, jsr, jcong;
} kiss99_t;

inline uint kiss99(kiss99_t* st) {
  st->z = 36969u * (st->z & 0xffffu) + (st->z >> 16);
  st->w = 18000u * (st->w & 0xffffu) + (st->w >> 16);
  st->jcong = 69069u * st->jcong + 1234567u;
  st->jsr ^= st->jsr << 17;
  st->jsr ^= st->jsr >> 13;
  st->jsr ^= st->jsr << 5;
  return (((st->z << 16) + st->w) ^ st->jcong) + st->jsr;
}

__kernel __attribute__((reqd_work_group_size(256, 1, 1)))
void search(__global const uint* dag, uint dag_items, __constant uint* header, ulong start_nonce,
            __constant uint* target, __global volatile uint* results, uint max_results,
            __global uint* recorded, uint record) {
  __local uint c_dag[4096];
  __local uint shared_reg[16];
  __local uint lane_hashes[16][16];

  const uint lid = get_local_id(0);
  const uint h = lid / 16;
  const uint l = lid % 16;
  for (uint i = lid; i < 4096; i += 256) c_dag[i] = dag[i];
  barrier(CLK_LOCAL_MEM_FENCE);

  const ulong index = (ulong)get_group_id(0) * 16 + h;
  const ulong nonce = start_nonce + index;

  uint st[25];
  for (int i = 0; i < 8; ++i) st[i] = header[i];
  st[8] = (uint)nonce;
  st[9] = (uint)(nonce >> 32);
  for (int i = 0; i < 15; ++i) st[10 + i] = RAVENCOIN_KAWPOW[i];
  keccak_f800(st);
  uint seed[8];
  for (int i = 0; i < 8; ++i) seed[i] = st[i];

  kiss99_t k;
  k.z = fnv1a(FNV_OFFSET_BASIS, seed[0]);
  k.w = fnv1a(k.z, seed[1]);
  k.jsr = fnv1a(k.w, l);
  k.jcong = fnv1a(k.jsr, l);
  uint mix[32];
  for (int i = 0; i < 32; ++i) mix[i] = kiss99(&k);

  for (uint r = 0; r < 64; ++r) {
    if (l == r % 16) shared_reg[h] = mix[0];
    barrier(CLK_LOCAL_MEM_FENCE);
    const uint item = shared_reg[h] % dag_items;
    barrier(CLK_LOCAL_MEM_FENCE);
    const ulong at = (ulong)item * 64 + ((l ^ r) % 16) * 4;
    const uint data0 = dag[at];
    const uint data1 = dag[at + 1];
    const uint data2 = dag[at + 2];
    const uint data3 = dag[at + 3];
/*PROGRAM*/
  }

  uint lane_hash = FNV_OFFSET_BASIS;
  for (int i = 0; i < 32; ++i) lane_hash = fnv1a(lane_hash, mix[i]);
  lane_hashes[h][l] = lane_hash;
  barrier(CLK_LOCAL_MEM_FENCE);
  if (l != 0) return;

  uint digest[8];
  for (int i = 0; i < 8; ++i) digest[i] = FNV_OFFSET_BASIS;
  for (int i = 0; i < 16; ++i) digest[i % 8] = fnv1a(digest[i % 8], lane_hashes[h][i]);

  for (int i = 0; i < 8; ++i) st[i] = seed[i];
  for (int i = 0; i < 8; ++i) st[8 + i] = digest[i];
  for (int i = 0; i < 9; ++i) st[16 + i] = RAVENCOIN_KAWPOW[i];
  keccak_f800(st);

  if (record != 0) {
    for (int i = 0; i < 8; ++i) recorded[16 * index + i] = st[i];
    for (int i = 0; i < 8; ++i) recorded[16 * index + 8 + i] = digest[i];
  }

  // The final hash's bytes read as one big-endian number against the target.
  bool below = true;
  for (int i = 0; i < 8; ++i) {
    const uint a = as_uint(as_uchar4(st[i]).s3210);
    const uint b = target[i];
    if (a != b) {
      below = a < b;
      break;
    }
  }
  if (below) {
    const uint v = atomic_inc(&results[0]);
    if (v < max_results) {
      results[1 + 2 * v] = (uint)nonce;
      results[2 + 2 * v] = (uint)(nonce >> 32);
    }
  }
}
)CL";

}  // namespace

// The view points at a string literal, so it stays valid for the whole run and the caller frees
// nothing. The text is complete and is built as it stands when a device is opened. Its kernel is
// looked up by the name dag_items, and its four arguments are set by position: cache, cache_items,
// dag, start. Renaming or reordering them needs the same change in OpenClDevice::open and
// ensure_dataset.
std::string_view dataset_program() { return kDataset; }
// The text still has its marker in the round loop; with nothing put there, the lanes' mix stays as
// seeded. The kernel reports hits through results: word 0 counts them and each hit takes two
// words, low half first, so hit 0 lies in words 1 and 2. The counter rises even when the list is
// full, so a reader must cap it at max_results. A hash equal to the target counts as a hit,
// because below starts true and only a differing word can change it.
std::string_view search_template() { return kSearch; }

}  // namespace tallwick::miner::opencl
