/*
 * Checks the byte forms by encoding values, decoding them with codec::decode_all and comparing
 * sizes, fields, roots or errors, then checks the building of states from lists. Helpers make the
 * inputs: busy_checkpoint_state gives fixed values, and the random_ functions draw from a
 * generator that each test seeds with a constant, so a failure repeats on the next run. Expected
 * sizes and caps are often written out as numbers, which makes a change of format or limit fail
 * here even when writer and reader still agree with each other.
 */
#include "components/consensus/stake/ffg_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "components/consensus/stake/ffg_testing.h"

namespace tallwick::consensus {
namespace {

using namespace ffg_testing;
namespace codec = common::codec;
using codec::CodecError;
using Kind = CodecError::Kind;

// Turns a writer that appends to a buffer into one that returns its bytes. f takes the buffer
// first and the value second, as the encode_ functions do; types with a member encode are passed
// through a small lambda.
template <class T, class F>
Bytes enc(const T& v, F&& f) {
  Bytes b;
  f(b, v);
  return b;
}
Bytes state_bytes(const FfgState& s) { return enc(s, ffg_state::encode_state); }

// Values that fill every field, so a swapped or dropped field shows.
FfgCheckpointState busy_checkpoint_state(bool with_since) {
  FfgCheckpointState c;
  c.finality_active = 1;
  c.finality_switch_count = 7;
  // When this stays unset the record is 8 bytes shorter and every later field moves up, so tests
  // run both forms.
  if (with_since) c.finality_since = 0x0102030405060708ull;
  c.previous_justified = {fill32(0x11), 21, 31};
  c.current_justified = {fill32(0x12), 22, 32};
  c.justification_bits = 0x0b;
  c.finalized = {fill32(0x13), 23, 0};
  c.burned_total = 1001;
  c.activation_allowance = 1002;
  c.exit_allowance = 1003;
  c.unjail_allowance = 1004;
  c.jail_allowance = 1005;
  c.settled_height = 41;
  c.settled_height_previous = 42;
  c.settled_height_current = 43;
  return c;
}

// Draws each field separately, so two fields of the same width almost surely differ and a swap
// between them breaks the round trip.
FfgStake random_stake(std::mt19937_64& rng) {
  FfgStake s;
  for (auto& b : s.outpoint.txid) b = static_cast<uint8_t>(rng());
  s.outpoint.index = static_cast<uint32_t>(rng());
  for (auto& b : s.key) b = static_cast<uint8_t>(rng());
  s.amount = rng();
  s.status = static_cast<StakeStatus>(rng() % 256);  // status bytes are taken as they stand
  s.created_height = static_cast<uint32_t>(rng());
  s.unstake_height = static_cast<uint32_t>(rng());
  for (auto& b : s.unstake_txid) b = static_cast<uint8_t>(rng());
  s.activation_epoch = rng();
  s.exit_epoch = rng();
  s.withdrawable_epoch = rng();
  return s;
}

FfgUnbonding random_unbonding(std::mt19937_64& rng) {
  FfgUnbonding u;
  for (auto& b : u.outpoint.txid) b = static_cast<uint8_t>(rng());
  u.outpoint.index = static_cast<uint32_t>(rng());
  for (auto& b : u.key) b = static_cast<uint8_t>(rng());
  for (auto& b : u.unstake_txid) b = static_cast<uint8_t>(rng());
  u.amount = rng();
  u.withdrawable_epoch = rng();
  return u;
}

FfgState random_state(std::mt19937_64& rng, std::size_t n) {
  FfgState s;
  // The low bit of one draw decides whether finality_since is present, so states from one
  // generator can have either checkpoint length.
  static_cast<FfgCheckpointState&>(s) = busy_checkpoint_state(rng() % 2);
  for (std::size_t i = 0; i < n; ++i) {
    BlsKey48 k;
    for (auto& b : k) b = static_cast<uint8_t>(rng());
    add_validator(s, k, static_cast<uint8_t>(rng()));
    const FfgStake st = random_stake(rng);
    s.stakes.set(st.outpoint, st);
    const FfgUnbonding u = random_unbonding(rng);
    s.unbonding.set(u.outpoint, u);
    // The proven entry and the banned key reuse the validator's key, while the stake and the
    // unbonding entry have keys of their own.
    s.proven.set(k, static_cast<uint32_t>(rng()));
    // Only odd i adds a banned key, so this list has n / 2 entries rounded down: none for n = 1,
    // two for n = 5 and 20 for n = 40.
    if (i % 2) s.banned.insert(k);
  }
  return s;
}

// ---- Fixed sizes and round trips ----

TEST(FfgRecords, NewStateIs208Bytes) {
  const Bytes b = state_bytes(FfgState::new_());
  // 188 bytes of checkpoint state without finality_since, then five list counts of 4 bytes each:
  // 188 + 20 = 208.
  ASSERT_EQ(b.size(), 208u);
  EXPECT_EQ(Bytes(b.begin() + 188, b.end()), Bytes(20, 0));
  auto back = codec::decode_all(b, ffg_state::decode_state);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->root(), FfgState::new_().root());
}

TEST(FfgRecords, CheckpointStateLayout) {
  for (bool since : {false, true}) {
    const FfgCheckpointState c = busy_checkpoint_state(since);
    const Bytes b = enc(c, ffg_state::encode_checkpoint_state);
    ASSERT_EQ(b.size(), since ? 196u : 188u);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[1], 7);
    EXPECT_EQ(b[2], since ? 1 : 0);
    // Three single bytes come first: the active flag, the switch count and the presence flag of
    // finality_since. If present, its 8 bytes follow, so the first checkpoint starts at 3 or at 3
    // + 8 = 11.
    const std::size_t at = since ? 11 : 3;
    // Finding 21 in the first byte of the 8-byte epoch also pins the byte order as low byte first.
    // The offsets follow from the widths: 8 for the epoch, then 32 for the block, which puts the
    // settled height at 40.
    EXPECT_EQ(b[at], 21);        // previous_justified: epoch first
    EXPECT_EQ(b[at + 8], 0x11);  // then the block
    EXPECT_EQ(b[at + 40], 31);   // then the settled height
    auto back = codec::decode_all(b, ffg_state::decode_checkpoint_state);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c);
  }
  const FfgCheckpoint cp{fill32(0x5e), 0x0102, 0x0304};
  const Bytes b = enc(cp, [](Bytes& o, const FfgCheckpoint& x) { x.encode(o); });
  ASSERT_EQ(b.size(), kFfgCheckpointBytes);
  EXPECT_EQ(*codec::decode_all(b, ffg_state::decode_checkpoint), cp);
}

TEST(FfgRecords, EntriesRoundTripAtTheirFixedSizes) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 50; ++i) {
    const FfgStake st = random_stake(rng);
    const Bytes sb = enc(st, [](Bytes& o, const FfgStake& x) { x.encode(o); });
    // 36 for the outpoint, 48 for the key, 8 for the amount, 1 for the status, 4 + 4 for the
    // heights, 32 for the unstake txid and 3 * 8 for the epochs: 157.
    ASSERT_EQ(sb.size(), kFfgStakeBytes);
    EXPECT_EQ(*codec::decode_all(sb, ffg_state::decode_stake), st);

    const FfgUnbonding u = random_unbonding(rng);
    ASSERT_EQ(codec::to_bytes(u).size(), kFfgUnbondingBytes);
    EXPECT_EQ(*codec::decode_all(codec::to_bytes(u), ffg_state::decode_unbonding), u);

    // Draws inside braces are evaluated from left to right, so the seed fixes which field gets
    // which value. In a call with parentheses the order would be up to the compiler.
    FfgValidator v{fill48(static_cast<uint8_t>(rng())), rng(), static_cast<uint8_t>(rng()),
                   static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
    const Bytes vb = enc(v, [](Bytes& o, const FfgValidator& x) { x.encode(o); });
    ASSERT_EQ(vb.size(), kFfgValidatorBytes);
    EXPECT_EQ(*codec::decode_all(vb, ffg_state::decode_validator), v);

    const FfgProven p{fill48(static_cast<uint8_t>(rng())), static_cast<uint32_t>(rng())};
    const Bytes pb = enc(p, [](Bytes& o, const FfgProven& x) { x.encode(o); });
    ASSERT_EQ(pb.size(), kFfgProvenBytes);
    auto pd = codec::decode_all(pb, ffg_state::decode_proven);
    EXPECT_EQ(pd->key, p.key);
    EXPECT_EQ(pd->count, p.count);

    // The flag is kept to 0 or 1 because decode_burn refuses other values, unlike the stake
    // status, which may be any byte.
    const FfgBurn burn{rng(), st.outpoint, static_cast<uint8_t>(rng() % 2)};
    const Bytes bb = enc(burn, ffg_state::encode_burn);
    ASSERT_EQ(bb.size(), kFfgBurnBytes);
    EXPECT_EQ(*codec::decode_all(bb, ffg_state::decode_burn), burn);
  }
}

TEST(FfgRecords, StateRecordRoundTripsWithItsRoot) {
  std::mt19937_64 rng(11);
  // 1,100 entries are more than the 1,024 that fit in one chunk, so this size also compares roots
  // built from lists of two chunks; 1 and 5 stay within a single one.
  for (std::size_t n : {1u, 5u, 1100u}) {
    const FfgState s = random_state(rng, n);
    const Bytes b = state_bytes(s);
    auto back = codec::decode_all(b, ffg_state::decode_state);
    ASSERT_TRUE(back);
    EXPECT_EQ(state_bytes(*back), b);
    EXPECT_EQ(back->root(), s.root());
    // The index is not part of the bytes, so this checks that decode_state rebuilt it with the
    // right positions.
    EXPECT_EQ(back->validator_index, s.validator_index);
  }
}

TEST(FfgRecords, UndoAndBurnListsRoundTrip) {
  std::mt19937_64 rng(13);
  FfgDiff d;
  d.added_stakes = {outpoint(1, 2), outpoint(3, 4)};
  // One key appears twice on purpose: the undo record must keep repeats and their order, so this
  // list may not be treated as a set.
  d.proven_keys = {fill48(5), fill48(5), fill48(6)};
  d.replaced_stakes = {random_stake(rng), random_stake(rng), random_stake(rng)};
  d.added_unbonding = {outpoint(7, 8)};
  d.removed_unbonding = {random_unbonding(rng), random_unbonding(rng)};
  const Bytes b = enc(d, ffg_state::encode_undo);
  // The first term is the five 4-byte counts. With 36 bytes for an outpoint and 48 for a key the
  // sum is 20 + 72 + 144 + 471 + 36 + 264 = 1,007.
  EXPECT_EQ(b.size(), 5 * 4 + 2 * 36 + 3 * 48 + 3 * kFfgStakeBytes + 36 + 2 * kFfgUnbondingBytes);
  EXPECT_EQ(*codec::decode_all(b, FfgDiff::decode), d);

  const std::vector<FfgBurn> burns = {{5, outpoint(1), 0}, {6, outpoint(2), 1}};
  Bytes lb;
  ffg_state::encode_burn_list(lb, burns);
  EXPECT_EQ(lb.size(), 4 + 2 * kFfgBurnBytes);
  EXPECT_EQ(*codec::decode_all(lb, ffg_state::decode_burn_list), burns);
}

TEST(FfgRecords, SnapshotPartRoundTripsAndCountsChunks) {
  std::mt19937_64 rng(17);
  // One entry more than a full chunk of 1,024, the smallest size that needs a second chunk.
  const FfgState s = random_state(rng, 1025);
  const FfgComponentRoots roots = s.component_roots();
  EXPECT_EQ(roots.validators.chunk_hashes.size(), 2u);  // 1,025 items: two chunks
  const Bytes b = enc(roots, ffg_state::encode_snapshot_part);
  EXPECT_EQ(*codec::decode_all(b, ffg_state::decode_snapshot_part), roots);

  // A summary is accepted only when its number of hashes is the item count divided by 1,024,
  // rounded up. The cases sit on both sides of each step: 1,024 items need one hash, 1,025 need
  // two, and no items need none. The last one is the largest summary allowed, with 8,192 full
  // chunks.
  struct Case {
    uint32_t items;
    std::size_t hashes;
    bool ok;
  } cases[] = {{0, 0, true},     {0, 1, false},   {1, 1, true},     {1024, 1, true},
               {1024, 2, false}, {1025, 2, true}, {1025, 1, false}, {8192 * 1024, 8192, true}};
  for (const Case& c : cases) {
    FfgComponentRoots r;
    // The other four summaries stay empty and banned is read last, so the reader has passed all of
    // them before it meets the pair under test.
    r.banned = ChunkSummary{std::vector<Hash32>(c.hashes, fill32(3)), c.items};
    const Bytes rb = enc(r, ffg_state::encode_snapshot_part);
    auto back = codec::decode_all(rb, ffg_state::decode_snapshot_part);
    ASSERT_EQ(back.has_value(), c.ok) << c.items << " " << c.hashes;
    if (!c.ok) {
      EXPECT_EQ(back.error(), CodecError::invalid("chunk count"));
    }
  }
  // 8,193 hashes are over the cap, whatever the count says.
  FfgComponentRoots r;
  // The item count is exactly what 8,193 full chunks would hold, so the two numbers agree and only
  // the cap can be the reason for the refusal.
  r.stakes = ChunkSummary{std::vector<Hash32>(8193, fill32(3)), 8193 * 1024};
  auto over = codec::decode_all(enc(r, ffg_state::encode_snapshot_part), ffg_state::decode_snapshot_part);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), CodecError::too_long(8193, 8192));
}

// ---- Refusals ----

TEST(FfgRecords, FlagBytes) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::function<bool(const Bytes&)> decodes;
    const char* what;
  };
  auto checkpoint_state = [](const Bytes& b) {
    return codec::decode_all(b, ffg_state::decode_checkpoint_state).has_value();
  };
  auto burn = [](const Bytes& b) { return codec::decode_all(b, ffg_state::decode_burn).has_value(); };
  Bytes cs = enc(busy_checkpoint_state(false), ffg_state::encode_checkpoint_state);
  Bytes bb = enc(FfgBurn{1, outpoint(1), 1}, ffg_state::encode_burn);
  std::vector<Case> cases;
  for (uint8_t v : {uint8_t{2}, uint8_t{0xff}}) {
    // Each copy gets one bad byte while the rest stays valid, so the refusal can come only from
    // that byte. Both 2, the first value past a valid flag, and 0xff are tried.
    Bytes a = cs, p = cs, f = bb;
    a[0] = v;
    // Index 2 is the presence byte of finality_since. It was 0 in cs, so nothing else in the
    // record has to move.
    p[2] = v;
    f.back() = v;
    cases.push_back({"finality_active", a, checkpoint_state, "flag"});
    cases.push_back({"finality_since presence", p, checkpoint_state, "flag"});
    cases.push_back({"burn flag", f, burn, "burn flag"});
  }
  for (const Case& c : cases) {
    EXPECT_FALSE(c.decodes(c.bytes)) << c.name;
    // The stored function tells only whether decoding worked, so the bytes are read again to get
    // the error itself. The expected text selects the reader: "flag" belongs to the checkpoint
    // state and "burn flag" to the burn.
    codec::Reader r(c.bytes);
    const CodecError e = std::string_view(c.what) == "flag" ? ffg_state::decode_checkpoint_state(r).error()
                                                            : ffg_state::decode_burn(r).error();
    EXPECT_EQ(e, CodecError::invalid(c.what)) << c.name;
  }
  // The unflagged bytes take any value.
  Bytes any = cs;
  any[1] = 0xff;
  // Three leading bytes and two checkpoints of 44 bytes come before it, which gives index 91. This
  // holds only because cs was made without finality_since.
  any[3 + 44 + 44] = 0xff;  // justification_bits
  EXPECT_TRUE(checkpoint_state(any));
}

// Every proper prefix of a valid record is short input.
TEST(FfgRecords, EveryShortInputIsUnexpectedEnd) {
  std::mt19937_64 rng(19);
  // Every list gets an entry, so the cuts below fall inside each kind of undo entry as well as
  // inside the counts.
  FfgDiff d;
  d.added_stakes = {outpoint(1)};
  d.proven_keys = {fill48(2)};
  d.replaced_stakes = {random_stake(rng)};
  d.added_unbonding = {outpoint(3)};
  d.removed_unbonding = {random_unbonding(rng)};
  struct Case {
    const char* name;
    Bytes bytes;
    std::function<CodecError(codec::Reader&)> decode;
  };
  // Reduces decoders with different result types to one that returns just the error. A decoder
  // that wrongly accepts a prefix yields trailing_bytes, which is not UnexpectedEnd, so the test
  // fails cleanly instead of asking a successful result for its error.
  auto err = [](auto f) {
    return [f](codec::Reader& r) {
      auto v = f(r);
      return v ? CodecError::trailing_bytes() : v.error();
    };
  };
  // The state has two entries per list and therefore one banned key, so no list is empty. The
  // checkpoint state includes finality_since, so the cuts also fall inside that optional field.
  const std::vector<Case> cases = {
      {"state", state_bytes(random_state(rng, 2)), err(ffg_state::decode_state)},
      {"undo", enc(d, ffg_state::encode_undo), err(FfgDiff::decode)},
      {"burns",
       [] {
         Bytes b;
         ffg_state::encode_burn_list(b, std::vector<FfgBurn>{{1, outpoint(1), 0}});
         return b;
       }(),
       err(ffg_state::decode_burn_list)},
      {"snapshot", enc(random_state(rng, 3).component_roots(), ffg_state::encode_snapshot_part),
       err(ffg_state::decode_snapshot_part)},
      {"checkpoint state", enc(busy_checkpoint_state(true), ffg_state::encode_checkpoint_state),
       err(ffg_state::decode_checkpoint_state)},
  };
  for (const Case& c : cases)
    for (std::size_t n = 0; n < c.bytes.size(); ++n) {
      // The view covers the first n bytes only, starting with the empty input at n = 0. The full
      // length is left out because it would decode.
      codec::Reader r(ByteView(c.bytes.data(), n));
      ASSERT_EQ(c.decode(r).kind, Kind::UnexpectedEnd) << c.name << " at " << n;
    }
}

// A count at the cap passes the cap and runs out of input; one more is TooLong.
TEST(FfgRecords, ListCapsAtMaxAndOneMore) {
  struct Case {
    const char* name;
    std::function<Bytes(uint32_t)> build;
    std::function<CodecError(const Bytes&)> decode;
    uint32_t cap;
  };
  // Writes a valid checkpoint state and five counts, where only the chosen list claims n entries.
  // The lists before it are empty, so the reader arrives at that count directly. At most four zero
  // counts, 16 bytes, follow it, which is less than the smallest entry of 48 bytes, so a count
  // that passes the cap must run out of input.
  auto state_with_count = [](std::size_t list) {
    return [list](uint32_t n) {
      Bytes b = enc(FfgCheckpointState{}, ffg_state::encode_checkpoint_state);
      for (std::size_t i = 0; i < 5; ++i) codec::write_u32(b, i == list ? n : 0);
      return b;
    };
  };
  // The same without a checkpoint state, since an undo record begins with its first count. The
  // smallest entry here is an outpoint of 36 bytes, still more than the 16 that can follow.
  auto undo_with_count = [](std::size_t list) {
    return [list](uint32_t n) {
      Bytes b;
      for (std::size_t i = 0; i < 5; ++i) codec::write_u32(b, i == list ? n : 0);
      return b;
    };
  };
  auto state_err = [](const Bytes& b) { return codec::decode_all(b, ffg_state::decode_state).error(); };
  auto undo_err = [](const Bytes& b) { return codec::decode_all(b, FfgDiff::decode).error(); };
  std::vector<Case> cases;
  const char* state_lists[] = {"validators", "stakes", "unbonding", "proven", "banned"};
  const char* undo_lists[] = {"added_stakes", "proven_keys", "replaced_stakes", "added_unbonding",
                              "removed_unbonding"};
  for (std::size_t i = 0; i < 5; ++i) {
    // The caps are spelled out here and not taken from the constants, so changing a limit in the
    // code makes this test fail.
    cases.push_back({state_lists[i], state_with_count(i), state_err, 50'000'000});
    cases.push_back({undo_lists[i], undo_with_count(i), undo_err, 50'000'000});
  }
  cases.push_back({"burns",
                   [](uint32_t n) {
                     Bytes b;
                     codec::write_u32(b, n);
                     return b;
                   },
                   [](const Bytes& b) { return codec::decode_all(b, ffg_state::decode_burn_list).error(); },
                   10'000'000});
  for (const Case& c : cases) {
    EXPECT_EQ(c.decode(c.build(c.cap)).kind, Kind::UnexpectedEnd) << c.name;
    // Compares the whole error, so the count and the cap it reports are checked too. Together with
    // the line above this fixes the limit exactly: 50,000,000 entries pass it and 50,000,001 do
    // not.
    EXPECT_EQ(c.decode(c.build(c.cap + 1)), CodecError::too_long(c.cap + 1, c.cap)) << c.name;
  }
}

// ---- Building a state from a snapshot ----

TEST(FfgFromSnapshot, RebuildsTheStateWithItsRoot) {
  std::mt19937_64 rng(23);
  const FfgState s = random_state(rng, 40);
  // Validators are copied in stored order, which is the order of their positions. The lists below
  // come from walking the maps and the set, and from_snapshot would refuse them if that walk were
  // not strictly ascending.
  std::vector<FfgValidator> validators(s.validators.begin(), s.validators.end());
  std::vector<FfgStake> stakes;
  for (const auto& [o, st] : s.stakes) stakes.push_back(st);
  std::vector<FfgUnbonding> unbonding;
  for (const auto& [o, u] : s.unbonding) unbonding.push_back(u);
  std::vector<FfgProven> proven;
  for (const auto& [k, c] : s.proven) proven.push_back({k, c});
  std::vector<BlsKey48> banned(s.banned.begin(), s.banned.end());
  auto built = ffg_state::from_snapshot(s.checkpoint_state(), validators, stakes, unbonding, proven, banned);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->root(), s.root());
  EXPECT_EQ(built->validator_index, s.validator_index);
  EXPECT_EQ(state_bytes(*built), state_bytes(s));
}

// The lists must build the very state whose summaries were announced.
TEST(FfgCheckSnapshot, TakesOnlyListsThatBuildTheAnnouncedSummaries) {
  std::mt19937_64 rng(29);
  const FfgState s = random_state(rng, 40);
  const FfgComponentRoots roots = ffg_state::full_component_roots(s);
  std::vector<FfgValidator> validators(s.validators.begin(), s.validators.end());
  std::vector<FfgStake> stakes;
  for (const auto& [o, st] : s.stakes) stakes.push_back(st);
  std::vector<FfgUnbonding> unbonding;
  for (const auto& [o, u] : s.unbonding) unbonding.push_back(u);
  std::vector<FfgProven> proven;
  for (const auto& [k, c] : s.proven) proven.push_back({k, c});
  std::vector<BlsKey48> banned(s.banned.begin(), s.banned.end());
  // The changes below remove the last stake and swap the first two entries of a list, so both
  // lists need at least two.
  ASSERT_GE(stakes.size(), 2u);
  ASSERT_GE(validators.size(), 2u);
  auto good =
      ffg_state::check_snapshot(s.checkpoint_state(), validators, stakes, unbonding, proven, banned, roots);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->root(), s.root());

  // The shorter list is still strictly ascending and builds a state, so it is the comparison of
  // summaries that refuses it.
  auto fewer = stakes;
  fewer.pop_back();
  EXPECT_FALSE(
      ffg_state::check_snapshot(s.checkpoint_state(), validators, fewer, unbonding, proven, banned, roots));
  // from_snapshot takes validators in any order, so this also gets as far as the summaries. They
  // differ because an entry's position counts.
  auto swapped = validators;
  std::swap(swapped[0], swapped[1]);
  EXPECT_FALSE(
      ffg_state::check_snapshot(s.checkpoint_state(), swapped, stakes, unbonding, proven, banned, roots));
  // This one fails earlier, at the order check, although the maps would have sorted the same
  // stakes back into the announced state.
  auto reordered = stakes;
  std::swap(reordered[0], reordered[1]);
  EXPECT_FALSE(ffg_state::check_snapshot(s.checkpoint_state(), validators, reordered, unbonding, proven,
                                         banned, roots));
}

TEST(FfgFromSnapshot, Refusals) {
  // The three stakes share one key and one amount, so only the outpoint can order them. The first
  // two differ just in the index, which shows that the index decides when the txid is equal.
  const FfgStake a = make_stake(outpoint(1, 0), fill48(1), 1);
  const FfgStake a1 = make_stake(outpoint(1, 1), fill48(1), 1);
  const FfgStake b = make_stake(outpoint(2, 0), fill48(1), 1);
  const FfgUnbonding ua{outpoint(1), {}, fill48(1), 1, 1}, ub{outpoint(2), {}, fill48(1), 1, 1};
  const FfgProven pa{fill48(1), 1}, pb{fill48(2), 1};
  const FfgValidator va{fill48(1), 0, 0, 0, 0}, vb{fill48(2), 0, 0, 0, 0};
  struct Case {
    const char* name;
    std::vector<FfgValidator> validators;
    std::vector<FfgStake> stakes;
    std::vector<FfgUnbonding> unbonding;
    std::vector<FfgProven> proven;
    std::vector<BlsKey48> banned;
    bool ok;
  };
  // Each refused case breaks one rule in one list and leaves the others empty. The repeated
  // validator has another between its two copies, which a comparison of neighbours would miss.
  const std::vector<Case> cases = {
      {"all ascending", {vb, va}, {a, a1, b}, {ua, ub}, {pa, pb}, {fill48(1), fill48(2)}, true},
      {"validators in any order", {vb, va}, {}, {}, {}, {}, true},
      {"same txid, index descending", {}, {a1, a}, {}, {}, {}, false},
      {"stakes descending", {}, {b, a}, {}, {}, {}, false},
      {"stake twice", {}, {a, a}, {}, {}, {}, false},
      {"unbonding descending", {}, {}, {ub, ua}, {}, {}, false},
      {"unbonding twice", {}, {}, {ua, ua}, {}, {}, false},
      {"proven descending", {}, {}, {}, {pb, pa}, {}, false},
      {"proven twice", {}, {}, {}, {pa, pa}, {}, false},
      {"banned descending", {}, {}, {}, {}, {fill48(2), fill48(1)}, false},
      {"banned twice", {}, {}, {}, {}, {fill48(1), fill48(1)}, false},
      {"validator repeated", {va, vb, va}, {}, {}, {}, {}, false},
  };
  for (const Case& c : cases) {
    auto s = ffg_state::from_snapshot(FfgCheckpointState{}, c.validators, c.stakes, c.unbonding, c.proven,
                                      c.banned);
    EXPECT_EQ(s.has_value(), c.ok) << c.name;
    if (s) {
      // Checks that positions follow the order given and not the order of the keys: in the first
      // case vb must be at 0 and va at 1.
      for (std::size_t i = 0; i < c.validators.size(); ++i)
        EXPECT_EQ(s->validator_position(c.validators[i].key), i) << c.name;
    }
  }
}

}  // namespace
}  // namespace tallwick::consensus
