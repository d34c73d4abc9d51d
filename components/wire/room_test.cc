/*
 * Exercises the room layer of the wire code: channel names, room ids, team keys, and above all how
 * a signed RoomMessage is encoded, decoded and refused. The decoding tests sign a message with a
 * key made from a fixed seed, encode it, sometimes alter the bytes, and pass them to
 * RoomMessage::decode_signed with a room, a clock value and an optional lower time bound. The
 * expected errors also pin the order of the checks: size before parsing, parsing before the
 * signature, kind before team, and future before too old. Reordering those checks changes which
 * error a caller sees, even where the message is refused either way.
 */
#include "components/wire/room.h"

#include <gtest/gtest.h>

#include "components/common/hash.h"
#include "components/common/tags.h"
#include "components/wire/room_testing.h"

namespace tallwick::wire {
namespace {

using common::codec::CodecError;
using K = RoomError::Kind;

using testing::regtest_team;
using testing::seed_of;

// Votes and removals point at a post by a 32-byte reference. No such post has to exist for the
// tests here, so a repeated filler byte is enough.
Hash32 post_ref(uint8_t b) { return testing::filled(b); }

RoomKind post(std::string text) { return RoomKind{RoomKind::Post{std::move(text)}}; }
RoomKind vote() { return RoomKind{RoomKind::Vote{post_ref(0xaa)}}; }
// Its filler differs from that of vote(), so the two kinds differ in their reference as well as in
// their kind byte. The trailing underscore keeps the name apart from the C library's remove().
RoomKind remove_() { return RoomKind{RoomKind::Remove{post_ref(0xbb)}}; }

// The tests pass this as both the signing time and the receiver's clock, so no result depends on
// when they run.
constexpr uint64_t kNow = 1'700'000'000;

// Matching is by exact bytes: another letter case, a blank at either end, a cut-off name or a
// trailing line feed gives no channel. An accepted name must also come back unchanged from
// channel::name.
TEST(Channel, NamesMatchExactly) {
  struct Case {
    std::string_view name;
    std::optional<Channel> want;
  } cases[] = {
      {"dev", Channel::Dev},           {"general", Channel::General}, {"ideas", Channel::Ideas},
      {"requests", Channel::Requests}, {"Dev", std::nullopt},         {"DEV", std::nullopt},
      {" dev", std::nullopt},          {"dev ", std::nullopt},        {"", std::nullopt},
      {"request", std::nullopt},       {"general\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(channel::from_name(c.name), c.want) << c.name;
    if (c.want) {
      EXPECT_EQ(channel::name(*c.want), c.name);
    }
  }
}

TEST(RoomId, HashesTagNetworkAndChannelBytes) {
  // Recomputed from the bytes the rooms are defined by.
  Bytes in = {'T', 'L', 'W', 'K', '/', 'c', 'h', 'a', 't', '-', 'r', 'o', 'o', 'm', '/', 'v', '1', 2, 3};
  // The tag has 17 bytes, followed by one byte for the network (2, testnet) and one for the
  // channel (3, ideas), which makes 19.
  ASSERT_EQ(in.size(), 19u);
  EXPECT_EQ(room::room_id(Network::Testnet, Channel::Ideas), common::hash::sha256(in));

  // Collects the ids of all 12 pairs of network and channel, so that a clash between any two of
  // them is caught, not just one within a network.
  std::vector<Hash32> seen;
  for (auto n : {Network::Mainnet, Network::Testnet, Network::Regtest}) {
    // The enumerators are cast from 0 to 3, whereas the channel bytes in a message run from 1 to
    // 4. The two must not be mixed up when a channel is written or read.
    for (uint8_t c = 0; c < 4; ++c) {
      Hash32 id = room::room_id(n, static_cast<Channel>(c));
      EXPECT_EQ(std::count(seen.begin(), seen.end(), id), 0);
      seen.push_back(id);
      EXPECT_EQ(room::channel_of(n, id), static_cast<Channel>(c));
      FetchEntry e = room::empty_room(n, static_cast<Channel>(c));
      EXPECT_EQ(e.key, id);
      EXPECT_EQ(e.signature, Sig64{});
    }
  }
  // Another network's room, or an unrelated id, names no channel.
  EXPECT_EQ(room::channel_of(Network::Mainnet, room::room_id(Network::Regtest, Channel::Dev)), std::nullopt);
  EXPECT_EQ(room::channel_of(Network::Mainnet, Hash32{}), std::nullopt);
}

// Mainnet has no team key at all, so no signer can count as the team there. The ASSERTs come
// before the comparison because it dereferences both optionals.
TEST(RoomTeam, OnlyTestnetAndRegtestHaveATeamKey) {
  EXPECT_FALSE(room::team_key(Network::Mainnet));
  ASSERT_TRUE(room::team_key(Network::Testnet));
  ASSERT_TRUE(room::team_key(Network::Regtest));
  EXPECT_NE(*room::team_key(Network::Testnet), *room::team_key(Network::Regtest));
  // Ties the key derived from the seed in room_testing.h to the one the room code holds for
  // regtest. Changing one without the other fails here, and would also break the team cases
  // further down.
  EXPECT_EQ(regtest_team().public_key(), *room::team_key(Network::Regtest));

  auto team = regtest_team();
  EXPECT_TRUE(RoomMessage::sign(Network::Regtest, Channel::Dev, post("hi"), kNow, team).is_from_team());
  // The same key on another network is not that network's team.
  EXPECT_FALSE(RoomMessage::sign(Network::Testnet, Channel::Dev, post("hi"), kNow, team).is_from_team());
  EXPECT_FALSE(RoomMessage::sign(Network::Mainnet, Channel::Dev, post("hi"), kNow, team).is_from_team());
  auto someone = room::SigningKey::from_seed(seed_of(1));
  EXPECT_FALSE(RoomMessage::sign(Network::Regtest, Channel::Dev, post("hi"), kNow, someone).is_from_team());
}

// Each kind must survive encoding and decoding unchanged, the line feed in the post included. The
// first four bytes are checked one by one because their positions are part of the format.
TEST(RoomMessage, SignedRecordsRoundTrip) {
  auto key = room::SigningKey::from_seed(seed_of(2));
  for (const RoomKind& kind : {post("hello\nworld"), vote(), remove_()}) {
    RoomMessage m = RoomMessage::sign(Network::Testnet, Channel::Requests, kind, kNow, key);
    EXPECT_EQ(m.author, key.public_key());
    EXPECT_TRUE(m.verify());
    Bytes wire = m.encode_signed();
    // The signature is the last 64 bytes, and everything before it is the body, which includes the
    // author's key.
    EXPECT_EQ(wire.size(), m.encode_body(m.author).size() + 64);
    EXPECT_EQ(wire[0], 1);
    EXPECT_EQ(wire[1], 2);  // testnet
    EXPECT_EQ(wire[2], 4);  // requests
    EXPECT_EQ(wire[3], kind.wire_byte());
    // RoomMessage::decode is given no room and no clock, so it can only parse. The rules that need
    // those belong to decode_signed.
    auto back = common::codec::decode_all(wire, [](auto& r) { return RoomMessage::decode(r); });
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, m);
    // Signing is deterministic.
    EXPECT_EQ(RoomMessage::sign(Network::Testnet, Channel::Requests, kind, kNow, key), m);
  }
}

TEST(RoomMessage, IdCoversTheBodyButNotTheSignature) {
  auto key = room::SigningKey::from_seed(seed_of(3));
  RoomMessage m = RoomMessage::sign(Network::Regtest, Channel::Ideas, post("an idea"), kNow, key);
  // The id is the SHA-256 of a tag followed by the encoded body, rebuilt here by hand so that a
  // change to either one shows up.
  Hash32 expect =
      common::hash::sha256(concat({as_bytes("TLWK/channel-post-id/v1"), m.encode_body(m.author)}));
  EXPECT_EQ(m.id(), expect);
  RoomMessage resigned = m;
  // Flipping a signature byte leaves the id alone but makes verify() fail. Two copies with equal
  // ids may therefore differ in whether their signature holds, and an id match is no proof of a
  // valid message.
  resigned.signature[10] ^= 0xff;
  EXPECT_EQ(resigned.id(), m.id());
  EXPECT_FALSE(resigned.verify());
  RoomMessage later = m;
  later.time += 1;
  EXPECT_NE(later.id(), m.id());
}

// A valid signed post in `channel` of `network` with the given text, as bytes.
Bytes signed_post(Network n, Channel c, std::string text, uint64_t time = kNow, uint8_t seed = 4) {
  // Signing does not apply the text rules: a text that decoding refuses can still be signed and
  // encoded, which SizeLimitComesFirst relies on for its 2,000-letter post.
  return RoomMessage::sign(n, c, post(std::move(text)), time, room::SigningKey::from_seed(seed_of(seed)))
      .encode_signed();
}

TEST(RoomMessageDecode, RefusesMalformedFieldsWithTheirTexts) {
  const Bytes good = signed_post(Network::Testnet, Channel::General, "abc");
  struct Case {
    const char* name;
    // Offset of the byte to overwrite. A post is laid out as version at 0, network at 1, channel
    // at 2, kind at 3, time at 4 to 11, text length at 12 to 15 with the low byte first, and the
    // text from 16.
    std::size_t at;
    uint8_t value;
    CodecError want;
  } cases[] = {
      {"version 0", 0, 0, CodecError::invalid("room message version")},
      {"version 2", 0, 2, CodecError::invalid("room message version")},
      {"network 0", 1, 0, CodecError::invalid("network")},
      {"network 4", 1, 4, CodecError::invalid("network")},
      {"channel 0", 2, 0, CodecError::invalid("channel")},
      {"channel 5", 2, 5, CodecError::invalid("channel")},
      {"kind 0", 3, 0, CodecError::invalid("room message kind")},
      {"kind 4", 3, 4, CodecError::invalid("room message kind")},
      {"length 2001", 12, 0xd1, CodecError::too_long(2001, 2000)},  // low byte of 2001 = 0x7d1
      {"text byte 0xff", 16, 0xff, CodecError::invalid("post text")},
      {"text control char", 16, 0x07, CodecError::invalid("post text")},
  };
  for (const auto& c : cases) {
    Bytes b = good;
    b[c.at] = c.value;
    // The length 2001 is 0x07d1 and needs two bytes: 0xd1 at offset 12 comes from the table, 0x07
    // at offset 13 is set here. The text still has three bytes, so the limit must be tested before
    // the text is read, or the error would be an unexpected end.
    if (std::string_view(c.name) == "length 2001") b[13] = 0x07;
    // The room and time match the unaltered message, so the changed byte alone causes the refusal.
    // It also spoils the signature, yet Malformed is expected, because parsing comes first.
    auto r = RoomMessage::decode_signed(b, Network::Testnet, Channel::General, kNow, std::nullopt);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), (RoomError{K::Malformed, c.want})) << c.name << ": " << r.error().text();
    EXPECT_EQ(r.error().text(), "the message is malformed: " + c.want.text()) << c.name;
  }
  EXPECT_EQ(RoomError({K::Malformed, CodecError::invalid("network")}).text(),
            "the message is malformed: invalid value: network");

  // A byte after the signature is an error rather than being ignored, so a message has just one
  // accepted length.
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_EQ(
      RoomMessage::decode_signed(longer, Network::Testnet, Channel::General, kNow, std::nullopt).error(),
      (RoomError{K::Malformed, CodecError::trailing_bytes()}));
  // The cuts fall before the first byte, after the version, inside the time, inside the text
  // length and one byte short of the full signature.
  for (std::size_t cut :
       {std::size_t{0}, std::size_t{1}, std::size_t{11}, std::size_t{15}, good.size() - 1}) {
    Bytes shorter(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_EQ(
        RoomMessage::decode_signed(shorter, Network::Testnet, Channel::General, kNow, std::nullopt).error(),
        (RoomError{K::Malformed, CodecError::unexpected_end()}))
        << cut;
  }
}

TEST(RoomMessageDecode, SizeLimitComesFirst) {
  // 2,112 bytes: the largest message, with a 2,000-byte text of 500
  // four-byte characters.
  std::string wide;
  // Each round adds one four-byte character, so the text reaches both limits at once: 500
  // characters and 2,000 bytes.
  for (int i = 0; i < 500; ++i) wide += "\xf0\x9f\x98\x80";
  Bytes biggest = signed_post(Network::Regtest, Channel::Ideas, wide);
  // 16 bytes up to the text, 2,000 of text, 32 of author key and 64 of signature give 2,112.
  ASSERT_EQ(biggest.size(), RoomMessage::kMaxSize);
  ASSERT_EQ(biggest.size(), 2112u);
  EXPECT_TRUE(RoomMessage::decode_signed(biggest, Network::Regtest, Channel::Ideas, kNow, std::nullopt));
  // 2,000 one-byte characters fit the length prefix but not the text rule.
  Bytes long_ascii = signed_post(Network::Regtest, Channel::Ideas, std::string(2000, 'x'));
  EXPECT_EQ(
      RoomMessage::decode_signed(long_ascii, Network::Regtest, Channel::Ideas, kNow, std::nullopt).error(),
      (RoomError{K::Malformed, CodecError::invalid("post text")}));

  // One byte over the limit. Its version byte of 0 would be malformed, so TooLarge shows that the
  // size is tested before anything is parsed.
  Bytes junk(2113, 0);
  EXPECT_EQ(RoomMessage::decode_signed(junk, Network::Regtest, Channel::Ideas, kNow, std::nullopt).error(),
            RoomError{K::TooLarge});
  // The same order again: without the size test, this extra byte would be reported as trailing.
  biggest.push_back(0);
  EXPECT_EQ(RoomMessage::decode_signed(biggest, Network::Regtest, Channel::Ideas, kNow, std::nullopt).error(),
            RoomError{K::TooLarge});
  EXPECT_EQ(RoomError{K::TooLarge}.text(), "the message is too large");
}

TEST(RoomMessageDecode, RoomRulesPerChannelKindAndAuthor) {
  auto team = regtest_team();
  auto someone = room::SigningKey::from_seed(seed_of(5));
  struct Case {
    const char* name;
    Network net;
    // The channel byte written in the message, as opposed to `room` below, the channel whose room
    // is being read. They may differ in the dev room, which takes team messages marked for other
    // channels; elsewhere a mismatch is OtherChannel.
    Channel msg_channel;
    RoomKind kind;
    bool by_team;
    Channel room;
    std::optional<K> want;  // none: accepted
  };
  // Each refused row breaks one rule, or two to fix their order: a vote in dev by an outsider is
  // KindNotAllowed, not TeamOnly. The mainnet row is signed with the regtest team key, and dev
  // there refuses it because mainnet has no team key.
  const Case cases[] = {
      {"team post in dev", Network::Regtest, Channel::Dev, post("x"), true, Channel::Dev, std::nullopt},
      {"team post for ideas in dev", Network::Regtest, Channel::Ideas, post("x"), true, Channel::Dev,
       std::nullopt},
      {"team remove in dev", Network::Regtest, Channel::General, remove_(), true, Channel::Dev, std::nullopt},
      {"team vote in dev", Network::Regtest, Channel::Dev, vote(), true, Channel::Dev, K::KindNotAllowed},
      {"vote in dev", Network::Regtest, Channel::Dev, vote(), false, Channel::Dev, K::KindNotAllowed},
      {"post in dev", Network::Regtest, Channel::Dev, post("x"), false, Channel::Dev, K::TeamOnly},
      {"remove in dev", Network::Regtest, Channel::Dev, remove_(), false, Channel::Dev, K::TeamOnly},
      {"mainnet dev", Network::Mainnet, Channel::Dev, post("x"), true, Channel::Dev, K::TeamOnly},
      {"post in general", Network::Regtest, Channel::General, post("x"), false, Channel::General,
       std::nullopt},
      {"vote in general", Network::Regtest, Channel::General, vote(), false, Channel::General,
       K::KindNotAllowed},
      {"vote in ideas", Network::Regtest, Channel::Ideas, vote(), false, Channel::Ideas, std::nullopt},
      {"vote in requests", Network::Mainnet, Channel::Requests, vote(), false, Channel::Requests,
       std::nullopt},
      {"remove in ideas", Network::Regtest, Channel::Ideas, remove_(), true, Channel::Ideas,
       K::KindNotAllowed},
      {"remove in general", Network::Regtest, Channel::General, remove_(), true, Channel::General,
       K::KindNotAllowed},
      {"requests byte in ideas", Network::Regtest, Channel::Requests, post("x"), false, Channel::Ideas,
       K::OtherChannel},
      {"dev byte in general", Network::Regtest, Channel::Dev, post("x"), true, Channel::General,
       K::OtherChannel},
  };
  for (const auto& c : cases) {
    RoomMessage m = RoomMessage::sign(c.net, c.msg_channel, c.kind, kNow, c.by_team ? team : someone);
    auto r = RoomMessage::decode_signed(m.encode_signed(), c.net, c.room, kNow, std::nullopt);
    if (!c.want) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, m) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, *c.want) << c.name << ": " << r.error().text();
    }
  }
  // Another network's room.
  Bytes testnet = signed_post(Network::Testnet, Channel::General, "x");
  EXPECT_EQ(
      RoomMessage::decode_signed(testnet, Network::Regtest, Channel::General, kNow, std::nullopt).error(),
      RoomError{K::OtherNetwork});
}

// A message may be dated up to 3600 ahead of the receiver's clock, that value included, and may be
// no older than the lower bound, if one is given. Without a bound even time 0 passes.
TEST(RoomMessageDecode, TimeLimits) {
  struct Case {
    // In the saturating row, now + 3600 would wrap round to 3589 and refuse the message; held at
    // the maximum, it lets the message through. With now at the maximum less 3601, the limit is
    // one below the message's time, so it is refused.
    uint64_t time, now;
    std::optional<uint64_t> min;
    std::optional<K> want;
  } cases[] = {
      {kNow + 3600, kNow, std::nullopt, std::nullopt},
      {kNow + 3601, kNow, std::nullopt, K::FromFuture},
      {0, kNow, std::nullopt, std::nullopt},
      {UINT64_MAX, UINT64_MAX - 10, std::nullopt, std::nullopt},  // the sum saturates
      {UINT64_MAX, UINT64_MAX - 3601, std::nullopt, K::FromFuture},
      {kNow, kNow, kNow, std::nullopt},
      {kNow - 1, kNow, kNow, K::TooOld},
      {kNow + 3601, kNow, kNow + 4000, K::FromFuture},  // the future test comes first
  };
  for (const auto& c : cases) {
    Bytes b = signed_post(Network::Testnet, Channel::Ideas, "t", c.time);
    auto r = RoomMessage::decode_signed(b, Network::Testnet, Channel::Ideas, c.now, c.min);
    if (!c.want) {
      EXPECT_TRUE(r) << c.time << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.time;
      EXPECT_EQ(r.error().kind, *c.want) << c.time;
    }
  }
}

TEST(RoomMessageDecode, ChangedBitBreaksTheSignature) {
  Bytes b = signed_post(Network::Testnet, Channel::Ideas, "bit flip");
  auto orig = RoomMessage::decode_signed(b, Network::Testnet, Channel::Ideas, kNow, std::nullopt);
  ASSERT_TRUE(orig);
  // A letter of the text, the time, the author and the signature.
  for (std::size_t at : {std::size_t{16}, std::size_t{5}, b.size() - 70, b.size() - 1}) {
    Bytes changed = b;
    // Each flip must leave the message parseable and within the time limit, or another error would
    // come first. At offset 16 'b' becomes 'c'; at offset 5 the time drops by 256.
    changed[at] ^= 0x01;
    auto r = RoomMessage::decode_signed(changed, Network::Testnet, Channel::Ideas, kNow, std::nullopt);
    ASSERT_FALSE(r) << at;
    EXPECT_EQ(r.error(), RoomError{K::BadSignature}) << at;
    EXPECT_EQ(r.error().text(), "the signature doesn't hold");
  }
  Bytes changed = b;
  changed[16] ^= 0x01;
  // Plain decoding accepts the altered message, as it does not check the signature. The new id
  // shows that the text is part of what is hashed.
  auto m = common::codec::decode_all(changed, [](auto& r) { return RoomMessage::decode(r); });
  ASSERT_TRUE(m);
  EXPECT_NE(m->id(), orig->id());
}

// The numbers and the texts are both fixed here. The last two texts state the limits 500 and 20,
// so changing kMaxPostChars or kMaxPostLineFeeds in room_text.h means changing these lines too.
TEST(RoomError, Texts) {
  struct Case {
    uint32_t number;
    K kind;
    std::string_view text;
  } cases[] = {
      {0, K::TooLarge, "the message is too large"},
      {2, K::OtherNetwork, "the message is for another network"},
      {3, K::OtherChannel, "the message is for another channel"},
      {4, K::KindNotAllowed, "that kind of message isn't allowed in this channel"},
      {5, K::TeamOnly, "only the Tallwick team posts there"},
      {6, K::FromFuture, "the message is dated in the future"},
      {7, K::TooOld, "the message is too old"},
      {8, K::BadSignature, "the signature doesn't hold"},
      {9, K::Empty, "write something first"},
      {10, K::TextTooLong, "posts can be at most 500 characters"},
      {11, K::TooManyLines, "posts can have at most 20 line breaks"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RoomError{c.kind}.text(), c.text);
    EXPECT_EQ(error_number(RoomError{c.kind}), c.number) << c.text;
  }
  EXPECT_EQ(error_number(RoomError{K::TooManyLines}), 11u);
  // Malformed is not in the table because its text depends on the codec error it carries;
  // RefusesMalformedFieldsWithTheirTexts covers that.
  EXPECT_EQ(error_number(RoomError{K::Malformed}), 1u);
}

}  // namespace
}  // namespace tallwick::wire
