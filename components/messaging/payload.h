// Chat payloads: the plaintext inside an end-to-end encrypted message, and
// the field readers that invites and stored group records share.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "components/common/codec.h"

namespace tallwick::messaging {

using common::codec::CodecError;
using common::codec::CodecResult;
using common::codec::Reader;
using MessageId = ByteArray<16>;
using GroupId = ByteArray<16>;
using Relays = std::vector<std::string>;
using Addresses = std::vector<Hash32>;

// Optional within a GroupMember, where a byte of 0 or 1 tells whether it follows. It has the same
// two fields as body::FallbackKey.
struct Fallback {
  uint64_t version = 0;
  Hash32 key{};
  bool operator==(const Fallback&) const = default;
};

// In a roster, curve and inbox must each be unique among the members; read_roster checks this, as
// read_member sees only one member at a time.
struct GroupMember {
  Hash32 curve{};
  Hash32 signing_key{};
  Hash32 inbox{};
  Relays relays;
  std::optional<Fallback> fallback;
  bool operator==(const GroupMember&) const = default;
};

// A roster entry: the member and its mailbox addresses (empty in the older form).
struct RosterMember {
  GroupMember member;
  Addresses addresses;
  bool operator==(const RosterMember&) const = default;
};

namespace body {
// Type 0, or type 14 once addresses is filled, which then needs one entry per relay to be
// readable.
struct Hello {
  Hash32 signing_key{};
  Sig64 signature{};
  std::string name;
  Hash32 to{};
  Hash32 mailbox{};
  uint64_t relays_version = 0;
  Relays relays;
  Addresses addresses;
  bool operator==(const Hello&) const = default;
};
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
// All four strings travel as text, the amount included, with limits of 16, 32, 128 and 80
// characters in this order; decoding does not parse the amount as a number.
struct PaymentRequest {
  MessageId request_id{};
  std::string coin, amount, address, note;
  bool operator==(const PaymentRequest&) const = default;
};
struct PaymentMade {
  MessageId request_id{};
  std::string txid;
  bool operator==(const PaymentMade&) const = default;
};
struct Welcome {
  std::string name;
  Hash32 mailbox{};
  uint64_t relays_version = 0;
  Relays relays;
  Addresses addresses;
  bool operator==(const Welcome&) const = default;
};
// Adds no fields; being a type of its own is what lets the variant and TypeOf tell it from a
// Welcome.
struct Again : Welcome {
  bool operator==(const Again&) const = default;
};
// Unlike the plain Hello and Welcome, this is refused on reading when relays is empty.
struct RelaysUpdate {
  uint64_t relays_version = 0;
  Relays relays;
  Addresses addresses;
  bool operator==(const RelaysUpdate&) const = default;
};
struct FallbackKey {
  uint64_t version = 0;
  Hash32 key{};
  bool operator==(const FallbackKey&) const = default;
};
struct GroupInvitation {
  GroupId group_id{};
  std::string group_name;
  bool operator==(const GroupInvitation&) const = default;
};
// Set update_counter, relays and addresses together: the first two are written only when addresses
// is not empty, and otherwise read back as 0 and an empty list.
struct JoinDetails {
  GroupId group_id{};
  Hash32 inbox{};
  uint64_t update_counter = 0;
  Relays relays;
  Addresses addresses;
  bool operator==(const JoinDetails&) const = default;
};
// Needs 1 to 32 members to be readable. Once one of them has addresses, the extended form is used
// for all.
struct Roster {
  GroupId group_id{};
  uint64_t epoch = 0;
  std::string group_name;
  std::vector<RosterMember> members;
  bool operator==(const Roster&) const = default;
};
struct LeaveNotice {
  GroupId group_id{};
  bool operator==(const LeaveNotice&) const = default;
};
struct LinkHello {
  GroupId group_id{};
  std::string name;
  bool operator==(const LinkHello&) const = default;
};
struct EpochReport {
  GroupId group_id{};
  uint64_t epoch = 0;
  bool operator==(const EpochReport&) const = default;
};
}  // namespace body

using PayloadBody =
    std::variant<body::Hello, body::Text, body::PaymentRequest, body::PaymentMade, body::Welcome,
                 body::RelaysUpdate, body::FallbackKey, body::Again, body::GroupInvitation, body::JoinDetails,
                 body::Roster, body::LeaveNotice, body::LinkHello, body::EpochReport>;

// A default payload holds an empty Hello, the first alternative of the variant, until a body is
// assigned.
struct Payload {
  MessageId id{};
  uint64_t time = 0;
  PayloadBody body;
  bool operator==(const Payload&) const = default;

  // The message type this payload is written as (the extended form exactly
  // when there are addresses to send).
  uint8_t type() const;
  // Appends to the buffer and leaves what is already in it.
  void encode(Bytes& out) const;
  static CodecResult<Payload> read(Reader& r);
  static CodecResult<Payload> decode(ByteView bytes);
};

namespace payload {
// Also caps address lists, since a list that is not empty has one address per relay.
constexpr std::size_t kMaxRelays = 3;
// Applied to characters by read_text and to bytes by relays_valid; the two agree because a valid
// relay name is ASCII.
constexpr std::size_t kMaxRelayChars = 100;
// The sentence shown for ChatError's GroupFull quotes this number, so the two must change
// together.
constexpr std::size_t kMaxMembers = 32;

// The field name goes into the error when the text is too long or is not valid UTF-8.
CodecResult<std::string> read_text(Reader& r, std::size_t max_chars, const char* field);
CodecResult<Relays> read_relays(Reader& r);
bool relays_valid(const Relays& relays);
CodecResult<Addresses> read_addresses(Reader& r);
// An address list that must be non-empty and as long as `relays`.
CodecResult<Addresses> read_addresses_for(Reader& r, const Relays& relays, const char* field = "addresses");
CodecResult<GroupMember> read_member(Reader& r);
// The flag must come from the message type, as nothing inside the roster tells whether address
// lists follow the members.
CodecResult<std::vector<RosterMember>> read_roster(Reader& r, bool extended);

void write_text(Bytes& out, const std::string& s);
void write_relays(Bytes& out, const Relays& relays);
void write_addresses(Bytes& out, const Addresses& a);
void write_member(Bytes& out, const GroupMember& m);
}  // namespace payload

}  // namespace tallwick::messaging
