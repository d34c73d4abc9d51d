// Signed records of the public channel rooms: posts, votes and the team's
// removals, with their ids and the checks readers and relays apply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "base/result.h"
#include "components/common/codec.h"
#include "components/common/hash.h"
#include "components/common/network.h"
#include "components/common/tags.h"
#include "components/wire/mailbox.h"
#include "components/wire/room_sign.h"
#include "components/wire/room_text.h"

namespace tallwick::wire {

using common::Network;

// On the wire the channel byte is the number plus one.
enum class Channel : uint8_t { Dev = 0, General = 1, Ideas = 2, Requests = 3 };

namespace channel {
std::string_view name(Channel c);
// Exact, case-sensitive match of "dev", "general", "ideas" or "requests".
std::optional<Channel> from_name(std::string_view text);
}  // namespace channel

struct RoomPost {
  std::string text;
  bool operator==(const RoomPost&) const = default;
};
struct RoomVote {
  Hash32 post{};
  bool operator==(const RoomVote&) const = default;
};
struct RoomRemove {
  Hash32 post{};
  bool operator==(const RoomRemove&) const = default;
};

struct RoomKind {
  using Post = RoomPost;
  using Vote = RoomVote;
  using Remove = RoomRemove;
  std::variant<Post, Vote, Remove> body;

  // 1 Post, 2 Vote, 3 Remove.
  uint8_t wire_byte() const { return static_cast<uint8_t>(body.index() + 1); }
  bool operator==(const RoomKind&) const = default;
};

struct RoomError {
  enum class Kind : uint8_t {
    TooLarge,
    Malformed,
    OtherNetwork,
    OtherChannel,
    KindNotAllowed,
    TeamOnly,
    FromFuture,
    TooOld,
    BadSignature,
    Empty,
    TextTooLong,
    TooManyLines,
  };
  Kind kind;
  common::codec::CodecError codec{};  // for Malformed
  std::string text() const;
  bool operator==(const RoomError& o) const {
    return kind == o.kind && (kind != Kind::Malformed || codec == o.codec);
  }
};

// A message may be dated at most this far after the reader's clock.
inline constexpr uint64_t kMaxFutureSecs = 3600;

namespace room {

// The wire byte of an enumeration: its number plus one.
inline uint8_t wire_byte(Network n) { return static_cast<uint8_t>(static_cast<uint8_t>(n) + 1); }
inline uint8_t wire_byte(Channel c) { return static_cast<uint8_t>(static_cast<uint8_t>(c) + 1); }

// The team's public key on networks that have one (none on mainnet).
std::optional<PublicKey> team_key(Network network);
// Whether `author` is the team's key on `network`.
bool is_team_key(Network network, const PublicKey& author);

// SHA-256 of tag || the network's wire byte || rest: the ids of rooms and
// of what a network's records refer to.
Hash32 network_id(std::string_view tag, Network network, ByteView rest);

// A signed record's first two bytes: version 1, then its network's wire
// byte. A wrong version is refused as `version_field`.
common::codec::CodecResult<Network> read_record_start(common::codec::Reader& r, const char* version_field);

// What every signed record (room post, swap-board message) shares: it is
// signed over its body under its sign tag, its id hashes its id tag and its
// body, and it is stored as the body followed by the signature. M has the
// members network, author and signature, encode_body(author), and the tags
// kSignTag and kIdTag.
template <class M>
struct SignedRecord {
  bool verify() const { return verify_strict(self().author, M::kSignTag, body(), self().signature); }
  Hash32 id() const { return common::hash::sha256(concat({as_bytes(M::kIdTag), body()})); }
  bool is_from_team() const { return is_team_key(self().network, self().author); }
  Bytes encode_signed() const {
    Bytes out = body();
    common::codec::write_array(out, self().signature);
    return out;
  }
  bool operator==(const SignedRecord&) const = default;

 protected:
  // Makes the key's holder the author and signs.
  void sign_with(const SigningKey& key) {
    M& m = static_cast<M&>(*this);
    m.author = key.public_key();
    m.signature = key.sign(M::kSignTag, m.encode_body(m.author));
  }

 private:
  const M& self() const { return static_cast<const M&>(*this); }
  Bytes body() const { return self().encode_body(self().author); }
};

// A stored record's first checks, in order: its size, its decoding and its
// network. E, the record's error type, has the kinds TooLarge, Malformed
// (with the codec error) and OtherNetwork.
template <class M, class E>
Result<M, E> decode_stored(ByteView stored, Network network) {
  using K = typename E::Kind;
  if (stored.size() > M::kMaxSize) return fail(E{K::TooLarge});
  auto decoded = common::codec::decode_all(stored, [](common::codec::Reader& r) { return M::decode(r); });
  if (!decoded) return fail(E{K::Malformed, decoded.error()});
  if (decoded->network != network) return fail(E{K::OtherNetwork});
  return std::move(*decoded);
}

}  // namespace room

struct RoomMessage : room::SignedRecord<RoomMessage> {
  static constexpr std::size_t kMaxSize = 1 + 1 + 1 + 1 + 8 + 4 + room::kMaxPostBytes + 32 + 64;

  Network network = Network::Mainnet;
  Channel channel = Channel::Dev;
  RoomKind kind;
  uint64_t time = 0;
  room::PublicKey author{};
  Sig64 signature{};

  static constexpr std::string_view kSignTag = common::tags::kChannelPostV1;
  static constexpr std::string_view kIdTag = common::tags::kChannelPostIdV1;

  // Fields from the version byte up to and including the author key.
  Bytes encode_body(const room::PublicKey& author_key) const;
  static RoomMessage sign(Network network, Channel channel, RoomKind kind, uint64_t time,
                          const room::SigningKey& key);

  static common::codec::CodecResult<RoomMessage> decode(common::codec::Reader& r);
  // The whole acceptance test of one stored message of the room (network, room_channel).
  static Result<RoomMessage, RoomError> decode_signed(ByteView stored, Network network, Channel room_channel,
                                                      uint64_t now, std::optional<uint64_t> min_time);

  bool operator==(const RoomMessage&) const = default;
};

namespace room {

Hash32 room_id(Network network, Channel channel);
std::optional<Channel> channel_of(Network network, const Hash32& id);
// A fetch entry naming the channel room: its id and a zero signature.
FetchEntry empty_room(Network network, Channel channel);

// What a typed text becomes as a post, or why it cannot be posted.
Result<std::string, RoomError> normalize_text(std::string_view typed);

// time > now + kMaxFutureSecs, the sum saturating.
bool is_from_future(uint64_t time, uint64_t now);

}  // namespace room
}  // namespace tallwick::wire
