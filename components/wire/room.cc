/*
 * Encodes, signs, decodes and judges the messages of the channel rooms. The signature covers the
 * body that encode_body produces, and verification encodes the decoded fields again instead of
 * using the received bytes, so encode_body and decode must keep the same layout. Room ids are
 * hashes over a tag, the network and the channel. decode_signed is where the parts meet: it
 * decodes a stored message, applies the room's rules and the time limits, and checks the signature
 * last.
 */
#include "components/wire/room.h"

#include <fmt/format.h>

#include <array>

#include "base/checked.h"
#include "components/common/hash.h"
#include "components/common/tags.h"

namespace tallwick::wire {

namespace codec = common::codec;
namespace tags = common::tags;
using codec::CodecError;

namespace {

// Indexed by the Channel number, so the order must follow the enumeration.
constexpr std::array<std::string_view, 4> kChannelNames = {"dev", "general", "ideas", "requests"};

// Regtest's key comes from the published seed SHA-256("Tallwick regtest team
// key seed"), so a local test network can post as the team.
constexpr room::PublicKey kTestnetTeamKey = {0xdd, 0x19, 0x85, 0x62, 0x4b, 0x8a, 0x6f, 0x6a, 0x96, 0x2a, 0x52,
                                             0x71, 0xc5, 0xac, 0x7c, 0xbc, 0x90, 0xd1, 0xe0, 0xc1, 0xc7, 0x26,
                                             0x5c, 0x9a, 0x6b, 0xb3, 0x24, 0x56, 0x4c, 0x3c, 0xc0, 0x78};
constexpr room::PublicKey kRegtestTeamKey = {0x2a, 0xab, 0xe7, 0x61, 0x41, 0x2e, 0x0b, 0x19, 0x9a, 0xbe, 0x78,
                                             0x25, 0xc0, 0x13, 0xe1, 0x23, 0x40, 0x3c, 0xb7, 0xba, 0x8a, 0xb9,
                                             0x92, 0xf1, 0xa9, 0x77, 0x8c, 0xee, 0x63, 0xe4, 0xeb, 0x64};

RoomError error(RoomError::Kind k) { return RoomError{k}; }

CodecError wrong(const char* what) { return CodecError::invalid(what); }

}  // namespace

namespace channel {

// The number indexes the table directly, so c must be one of the four enumerators.
std::string_view name(Channel c) { return kChannelNames[static_cast<uint8_t>(c)]; }

// The position found is the channel's number: "ideas" at index 2 gives Channel::Ideas.
std::optional<Channel> from_name(std::string_view text) {
  for (std::size_t i = 0; i < kChannelNames.size(); ++i) {
    if (kChannelNames[i] == text) return static_cast<Channel>(i);
  }
  return std::nullopt;
}

}  // namespace channel

std::string RoomError::text() const {
  switch (kind) {
    case Kind::TooLarge:
      return "the message is too large";
    case Kind::Malformed:
      return fmt::format("the message is malformed: {}", codec.text());
    case Kind::OtherNetwork:
      return "the message is for another network";
    case Kind::OtherChannel:
      return "the message is for another channel";
    case Kind::KindNotAllowed:
      return "that kind of message isn't allowed in this channel";
    case Kind::TeamOnly:
      return "only the Tallwick team posts there";
    case Kind::FromFuture:
      return "the message is dated in the future";
    case Kind::TooOld:
      return "the message is too old";
    case Kind::BadSignature:
      return "the signature doesn't hold";
    case Kind::Empty:
      return "write something first";
    case Kind::TextTooLong:
      return fmt::format("posts can be at most {} characters", room::kMaxPostChars);
    case Kind::TooManyLines:
      return fmt::format("posts can have at most {} line breaks", room::kMaxPostLineFeeds);
  }
  // Reached only for a value outside the enumerators, since every case above returns.
  return "the message is malformed";
}

namespace room {

std::optional<PublicKey> team_key(Network network) {
  switch (network) {
    case Network::Mainnet:
      return std::nullopt;
    case Network::Testnet:
      return kTestnetTeamKey;
    case Network::Regtest:
      return kRegtestTeamKey;
  }
  return std::nullopt;
}

bool is_team_key(Network network, const PublicKey& author) {
  auto team = team_key(network);
  // Without a team key the answer is false for every author. On mainnet decode_signed therefore
  // accepts no message in the dev room.
  return team && *team == author;
}

Hash32 network_id(std::string_view tag, Network network, ByteView rest) {
  // The network byte is hashed in, so the same tag and rest give different ids on different
  // networks.
  const uint8_t net[1] = {wire_byte(network)};
  return common::hash::sha256(concat({as_bytes(tag), ByteView(net, 1), rest}));
}

codec::CodecResult<Network> read_record_start(codec::Reader& r, const char* version_field) {
  if (TW_TRY(codec::read_u8(r)) != 1) return fail(wrong(version_field));
  uint8_t net = TW_TRY(codec::read_u8(r));
  // Wire bytes 1 to 3 become numbers 0 to 2. Refusing 0 here keeps the subtraction from going
  // below zero.
  if (net < 1 || net > 3) return fail(wrong("network"));
  return static_cast<Network>(net - 1);
}

Hash32 room_id(Network network, Channel channel) {
  const uint8_t c[1] = {wire_byte(channel)};
  return network_id(tags::kChatRoomV1, network, ByteView(c, 1));
}

// A hash can't be turned back into its channel, so each channel's id is computed and compared. An
// id made for another network matches none.
std::optional<Channel> channel_of(Network network, const Hash32& id) {
  for (uint8_t c = 0; c < 4; ++c) {
    if (room_id(network, static_cast<Channel>(c)) == id) return static_cast<Channel>(c);
  }
  return std::nullopt;
}

FetchEntry empty_room(Network network, Channel channel) { return FetchEntry{room_id(network, channel), {}}; }

// With now = 1000, a time of 4600 passes and 4601 is from the future. Saturating keeps a huge now
// from wrapping to a small limit that would refuse current messages.
bool is_from_future(uint64_t time, uint64_t now) { return time > saturating::add(now, kMaxFutureSecs); }

}  // namespace room

// The signature is left out because it is made over these bytes; encode_signed appends it. Any
// change to the order or width of a field changes ids and breaks existing signatures.
Bytes RoomMessage::encode_body(const room::PublicKey& author_key) const {
  Bytes out;
  codec::write_u8(out, 1);
  codec::write_u8(out, room::wire_byte(network));
  codec::write_u8(out, room::wire_byte(channel));
  codec::write_u8(out, kind.wire_byte());
  codec::write_u64(out, time);
  if (auto* post = std::get_if<RoomKind::Post>(&kind.body)) {
    codec::write_bytes(out, as_bytes(post->text));
  } else if (auto* vote = std::get_if<RoomKind::Vote>(&kind.body)) {
    codec::write_array(out, vote->post);
  } else {
    // Only Remove is left here. A further alternative in the variant would make std::get throw.
    codec::write_array(out, std::get<RoomKind::Remove>(kind.body).post);
  }
  codec::write_array(out, author_key);
  return out;
}

RoomMessage RoomMessage::sign(Network network, Channel channel, RoomKind kind, uint64_t time,
                              const room::SigningKey& key) {
  // The first braces are the SignedRecord base, the last two the author and signature that
  // sign_with fills in. The other fields must be set before signing because the body includes
  // them.
  RoomMessage m{{}, network, channel, std::move(kind), time, {}, {}};
  m.sign_with(key);
  return m;
}

codec::CodecResult<RoomMessage> RoomMessage::decode(codec::Reader& r) {
  RoomMessage m;
  m.network = TW_TRY(room::read_record_start(r, "room message version"));
  uint8_t chan = TW_TRY(codec::read_u8(r));
  if (chan < 1 || chan > 4) return fail(wrong("channel"));
  m.channel = static_cast<Channel>(chan - 1);
  uint8_t kind = TW_TRY(codec::read_u8(r));
  // The time lies between the kind byte and the payload, so it is read before the kind is judged.
  m.time = TW_TRY(codec::read_u64(r));
  switch (kind) {
    case 1: {
      Bytes text = TW_TRY(codec::read_bytes(r, room::kMaxPostBytes));
      std::string s(text.begin(), text.end());
      // Refused text makes the whole message malformed, whatever its signature. sign doesn't apply
      // this rule, so its callers must pass text that already meets it.
      if (!room::is_acceptable_text(s)) return fail(wrong("post text"));
      m.kind.body = RoomKind::Post{std::move(s)};
      break;
    }
    case 2:
      m.kind.body = RoomKind::Vote{TW_TRY(codec::read_array<32>(r))};
      break;
    case 3:
      m.kind.body = RoomKind::Remove{TW_TRY(codec::read_array<32>(r))};
      break;
    default:
      return fail(wrong("room message kind"));
  }
  m.author = TW_TRY(codec::read_array<32>(r));
  // The signature is only read here; decode_signed verifies it.
  m.signature = TW_TRY(codec::read_array<64>(r));
  return m;
}

Result<RoomMessage, RoomError> RoomMessage::decode_signed(ByteView stored, Network network,
                                                          Channel room_channel, uint64_t now,
                                                          std::optional<uint64_t> min_time) {
  using K = RoomError::Kind;
  // The inner parentheses keep the comma between the template arguments from separating macro
  // arguments.
  RoomMessage m = TW_TRY((room::decode_stored<RoomMessage, RoomError>(stored, network)));
  bool vote = std::holds_alternative<RoomKind::Vote>(m.kind.body);
  bool remove = std::holds_alternative<RoomKind::Remove>(m.kind.body);
  if (room_channel == Channel::Dev) {
    // Here the message's own channel names the channel a removal applies to.
    if (vote) return fail(error(K::KindNotAllowed));
    // This only compares the author field; the signature check below proves that the key's holder
    // wrote the message.
    if (!m.is_from_team()) return fail(error(K::TeamOnly));
  } else {
    if (m.channel != room_channel) return fail(error(K::OtherChannel));
    // General takes posts only, Ideas and Requests take posts and votes, and removals belong in
    // the dev room.
    if (remove || (vote && room_channel == Channel::General)) return fail(error(K::KindNotAllowed));
  }
  if (room::is_from_future(m.time, now)) return fail(error(K::FromFuture));
  // Without min_time there is no lower limit; a message dated exactly min_time passes.
  if (min_time && m.time < *min_time) return fail(error(K::TooOld));
  // Everything checked so far rests on unproven fields, so m may leave only after this succeeds. A
  // message with several faults reports the earliest one, not its signature.
  if (!m.verify()) return fail(error(K::BadSignature));
  return m;
}

}  // namespace tallwick::wire
