/*
 * Checks the wire format of chat payloads and invites, and the stored formats of group records,
 * group links and relay pins. Cases build a value, encode it, then either decode it back and
 * compare, or damage the bytes and compare the error. Damage is often placed by fixed byte
 * offsets, so a change of field order or width breaks these tests even when writer and reader
 * still agree. The writers emit out-of-range values without refusing them, which lets the tests
 * show that limits are enforced on reading.
 */
#include "components/messaging/payload.h"

#include <gtest/gtest.h>

#include "components/messaging/chat_store.h"
#include "components/messaging/group.h"
#include "components/messaging/invite.h"

namespace tallwick::messaging {
namespace {

namespace codec = common::codec;

Hash32 h(uint8_t b) {
  Hash32 x;
  x.fill(b);
  return x;
}

// Fills the three keys with n, n + 100 and n + 200, so members with different small n share no
// key. The largest n used below is 40, giving 40, 140 and 240; from n = 56 the last sum wraps in
// uint8_t and can equal another member's key.
GroupMember member(uint8_t n, Relays relays = {"a.example:1"}) {
  return GroupMember{h(n), h(n + 100), h(n + 200), std::move(relays), std::nullopt};
}

Payload with(PayloadBody b) {
  Payload p;
  p.id.fill(9);
  p.time = 1'700'000'000;
  p.body = std::move(b);
  return p;
}

Bytes enc(const Payload& p) {
  Bytes out;
  p.encode(out);
  return out;
}

// Folds success and failure into one string, so that a table of cases can hold "ok" next to exact
// error texts.
std::string decode_error(const Bytes& b) {
  auto r = Payload::decode(b);
  return r ? "ok" : r.error().text();
}

// Header of a payload of the given type, for hand-built bodies.
Bytes header(uint8_t type) {
  // Sixteen id bytes and an eight-byte time put the type at index 24 and the body at index 25. The
  // tests that patch b[24] rely on the same layout.
  Bytes out(16, 9);
  codec::write_u64(out, 1);
  codec::write_u8(out, type);
  return out;
}

// The sender never names a wire type: p.type() derives it from the content. A Hello without
// addresses is type 0 and the same Hello with addresses is type 14, and RelaysUpdate, JoinDetails
// and Roster split in the same way. Encoding the decoded value again must give identical bytes, so
// nothing is lost or normalised on the way.
TEST(Payload, EveryVariantRoundTripsAndPicksItsForm) {
  body::Hello hello{h(1), Sig64{}, "Ann", h(2), h(3), 7, {"r1.example:1", "r2.example:2"}, {}};
  body::Hello hello_ext = hello;
  hello_ext.addresses = {h(4), h(5)};
  body::Welcome welcome{"Bo", h(6), 2, {"[::1]:9"}, {}};
  body::Again again;
  again.name = "Cy";
  again.relays = {"x_y:1"};
  again.addresses = {h(7)};
  body::Roster roster{GroupId{}, 5, "club", {{member(1), {}}, {member(2), {}}}};
  // Only the second member gets an address and only the first a fallback, so the extended roster
  // is also tried with a member that has no addresses.
  body::Roster roster_ext = roster;
  roster_ext.members[1].addresses = {h(77)};
  roster_ext.members[0].member.fallback = Fallback{3, h(8)};
  body::JoinDetails join{GroupId{}, h(9), 0, {}, {}};
  body::JoinDetails join_ext{GroupId{}, h(9), 44, {"j:1"}, {h(10)}};
  struct Case {
    PayloadBody body;
    uint8_t type;
  };
  const Case cases[] = {
      {hello, 0},
      {hello_ext, 14},
      {body::Text{"hi \xf0\x9f\x98\x80"}, 1},
      {body::PaymentRequest{MessageId{}, "btc", "0.1", "bc1q", "thanks"}, 2},
      {body::PaymentMade{MessageId{}, "ab"}, 3},
      {welcome, 4},
      {body::RelaysUpdate{3, {"r:1"}, {}}, 5},
      {body::RelaysUpdate{3, {"r:1"}, {h(1)}}, 16},
      {body::FallbackKey{9, h(3)}, 6},
      {again, 17},
      {body::GroupInvitation{GroupId{}, "g"}, 8},
      {join, 9},
      {join_ext, 18},
      {roster, 10},
      {roster_ext, 19},
      {body::LeaveNotice{}, 11},
      {body::LinkHello{GroupId{}, "me"}, 12},
      {body::EpochReport{GroupId{}, 12}, 13},
  };
  for (const auto& c : cases) {
    Payload p = with(c.body);
    EXPECT_EQ(p.type(), c.type);
    Bytes b = enc(p);
    EXPECT_EQ(b[24], c.type);
    auto back = Payload::decode(b);
    ASSERT_TRUE(back) << int(c.type) << ": " << back.error().text();
    EXPECT_EQ(*back, p) << int(c.type);
    EXPECT_EQ(enc(*back), b);
  }
}

// The zero counter, the relays and the addresses must take no space in this form: 25 header bytes,
// 16 of group id and 32 of inbox make 73. The round trip above shows that the reader fills them in
// again as zero and empty.
TEST(Payload, TypeNineCarriesOnlyTheGroupAndInbox) {
  Bytes b = enc(with(body::JoinDetails{GroupId{}, h(9), 0, {}, {}}));
  EXPECT_EQ(b.size(), 25u + 16 + 32);
}

// Two limits apply. 4000 four-byte characters are exactly 16,000 bytes and pass both, while 4001
// letters are far below the byte limit and fail on the character count alone.
TEST(Payload, TextLimitsCountCharactersWithFourBytesEach) {
  std::string four_byte;
  for (int i = 0; i < 4000; ++i) four_byte += "\xf0\x9f\x98\x80";
  EXPECT_EQ(decode_error(enc(with(body::Text{four_byte}))), "ok");
  EXPECT_EQ(decode_error(enc(with(body::Text{std::string(4001, 'a')}))), "invalid value: text");
  // No text follows the length, so the expected error also shows that the limit is checked before
  // the reader asks for the bytes; otherwise this would be an unexpected end of input.
  Bytes b = header(1);
  codec::write_u32(b, 16'001);
  EXPECT_EQ(decode_error(b), "length 16001 exceeds maximum 16000");
  Bytes bad_utf8 = header(1);
  // An overlong encoding of '/', which strict UTF-8 forbids.
  codec::write_bytes(bad_utf8, Bytes{0xc0, 0xaf});
  EXPECT_EQ(decode_error(bad_utf8), "invalid value: text");
}

TEST(Payload, RefusalsNameTheirField) {
  Relays three{"a:1", "b:2", "c:3"};
  body::Welcome w{"n", h(1), 1, three, {h(1), h(2)}};
  body::Welcome w_none{"n", h(1), 1, three, {}};

  struct Case {
    const char* what;
    Bytes bytes;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"type 20", header(20), "invalid value: message type"});
  cases.push_back({"type 255", header(255), "invalid value: message type"});
  {
    Bytes b = enc(with(w));
    // Sets the extended welcome type explicitly, so the body is read with an address list whose
    // length must match the three relays.
    b[24] = 15;
    cases.push_back({"welcome: 2 addresses for 3 relays", b, "invalid value: addresses"});
  }
  {
    Bytes b = enc(with(w_none));
    b[24] = 15;
    // Appends a zero address count to the short body, which makes it well formed as type 15. It is
    // still refused: a welcome without addresses belongs in the short form, as the next case
    // shows.
    codec::write_u32(b, 0);
    cases.push_back({"welcome: no addresses in the extended form", b, "invalid value: addresses"});
  }
  cases.push_back({"welcome, older form", enc(with(w_none)), "ok"});
  {
    // An update must carry at least one relay, while a Hello or a Welcome with an empty list is
    // accepted further down.
    Bytes b = header(5);
    codec::write_u64(b, 1);
    codec::write_u32(b, 0);
    cases.push_back({"relays: empty list", b, "invalid value: relays"});
  }
  cases.push_back({"hello with no relays", enc(with(body::Hello{})), "ok"});
  cases.push_back({"welcome with no relays", enc(with(body::Welcome{})), "ok"});
  cases.push_back(
      {"same relay twice", enc(with(body::RelaysUpdate{1, {"a:1", "a:1"}, {}})), "invalid value: relays"});
  cases.push_back(
      {"relay with a blank", enc(with(body::RelaysUpdate{1, {"a b:1"}, {}})), "invalid value: relays"});
  // Relays are compared byte by byte for duplicates, so a difference in case is enough to make two
  // entries distinct.
  cases.push_back({"relays differ only in case", enc(with(body::RelaysUpdate{1, {"A:1", "a:1"}, {}})), "ok"});
  cases.push_back({"four relays", enc(with(body::RelaysUpdate{1, {"a:1", "b:1", "c:1", "d:1"}, {}})),
                   "length 4 exceeds maximum 3"});
  // The singular "relay" marks a fault in one entry's length; faults of the list or of its
  // characters are reported as "relays".
  cases.push_back({"relay of 101 characters", enc(with(body::RelaysUpdate{1, {std::string(101, 'a')}, {}})),
                   "invalid value: relay"});
  cases.push_back({"trailing byte",
                   [&] {
                     Bytes b = enc(with(body::LeaveNotice{}));
                     b.push_back(0);
                     return b;
                   }(),
                   "trailing bytes after value"});
  cases.push_back({"cut short",
                   [&] {
                     Bytes b = enc(with(body::EpochReport{}));
                     b.pop_back();
                     return b;
                   }(),
                   "unexpected end of input"});
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.bytes), c.error) << c.what;
}

TEST(Payload, RosterRules) {
  auto roster_bytes = [](std::vector<RosterMember> members) {
    return enc(with(body::Roster{GroupId{}, 1, "g", std::move(members)}));
  };
  // Each variant of b shares exactly one key with a. A repeated curve or inbox key is refused, but
  // a repeated signing key is accepted.
  GroupMember a = member(1), b = member(2);
  GroupMember same_curve = b;
  same_curve.curve = a.curve;
  GroupMember same_inbox = b;
  same_inbox.inbox = a.inbox;
  GroupMember same_signing = b;
  same_signing.signing_key = a.signing_key;

  EXPECT_EQ(decode_error(roster_bytes({})), "invalid value: roster");
  EXPECT_EQ(decode_error(roster_bytes({{a, {}}, {same_curve, {}}})), "invalid value: roster");
  EXPECT_EQ(decode_error(roster_bytes({{a, {}}, {same_inbox, {}}})), "invalid value: roster");
  EXPECT_EQ(decode_error(roster_bytes({{a, {}}, {same_signing, {}}})), "ok");
  // An address must be unique across the whole roster, not just within one member.
  EXPECT_EQ(decode_error(roster_bytes({{a, {h(50)}}, {b, {h(50)}}})), "invalid value: roster");
  EXPECT_EQ(decode_error(roster_bytes({{a, {h(50)}}, {b, {}}})), "ok");

  Bytes none_with_addresses = roster_bytes({{a, {}}});
  none_with_addresses[24] = 19;
  // Adds an empty address list for the only member. With no address anywhere the extended roster
  // form is refused, like the extended welcome above.
  codec::write_u32(none_with_addresses, 0);
  EXPECT_EQ(decode_error(none_with_addresses), "invalid value: roster");

  std::vector<RosterMember> many;
  for (int i = 0; i < 32; ++i) many.push_back({member(static_cast<uint8_t>(i)), {}});
  EXPECT_EQ(decode_error(roster_bytes(many)), "ok");
  // One past the limit of 32. Number 40 has keys no earlier member uses, so a duplicate can't be
  // the reason for the refusal.
  many.push_back({member(40), {}});
  EXPECT_EQ(decode_error(roster_bytes(many)), "length 33 exceeds maximum 32");

  GroupMember with_fallback = a;
  with_fallback.fallback = Fallback{1, h(3)};
  Bytes b2 = roster_bytes({{with_fallback, {}}});
  // The presence byte sits right after the member's relay list.
  std::size_t presence = 25 + 16 + 8 + 4 + 1 + 4 + 96 + 4 + 4 + a.relays[0].size();
  // With the 11-character default relay the offset is 173. Asserting the old value first stops the
  // test if the layout moves, instead of patching an unrelated byte.
  ASSERT_EQ(b2[presence], 1);
  b2[presence] = 2;
  EXPECT_EQ(decode_error(b2), "invalid value: fallback");
}

// Version 2 is round-tripped without addresses and version 3 with one per relay. Versions on
// either side of that range are refused, and so is a version 3 invite whose address list is empty.
TEST(Invite, VersionsAndAddresses) {
  Invite v3{3, h(1), h(2), h(3), h(4), {"r:1", "s:2"}, {h(5), h(6)}, 99, Sig64{}};
  Invite v2 = v3;
  v2.version = 2;
  v2.addresses.clear();
  for (const Invite& inv : {v3, v2}) {
    Bytes b;
    invite::write(b, inv);
    auto back = codec::decode_all(b, invite::read);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, inv);
  }
  for (uint8_t version : {0, 1, 4}) {
    Bytes b;
    invite::write(b, v3);
    b[0] = version;
    EXPECT_EQ(codec::decode_all(b, invite::read).error().text(), "invalid value: invite version");
  }
  Invite empty = v3;
  empty.addresses.clear();
  Bytes b;
  invite::write(b, empty);
  EXPECT_EQ(codec::decode_all(b, invite::read).error().text(), "invalid value: invite addresses");
}

// Writes the stored record field by field instead of calling a library writer for the whole, so
// the reader is held to this exact order. Without the tail the record ends after link_deadline.
Bytes group_bytes(bool with_tail, const GroupRecord& g) {
  Bytes out;
  codec::write_array(out, g.group_id);
  codec::write_bytes(out, as_bytes(g.name));
  codec::write_array(out, g.admin);
  codec::write_array(out, g.admin_signing_key);
  codec::write_u64(out, g.epoch);
  codec::write_u8(out, static_cast<uint8_t>(g.state));
  codec::write_array(out, g.inbox_key);
  codec::write_u64(out, g.created);
  codec::write_vec(out, g.members, payload::write_member);
  payload::write_addresses(out, {});
  codec::write_vec(out, g.roster_wanted, [](Bytes& o, const Hash32& k) { codec::write_array(o, k); });
  // update_due is bit 0 and unconfirmed is bit 1, so 3 is the highest valid value.
  codec::write_u8(out, static_cast<uint8_t>(g.update_due | (g.unconfirmed << 1)));
  codec::write_u64(out, g.last_update_sent);
  codec::write_u64(out, g.link_deadline);
  if (!with_tail) return out;
  codec::write_u64(out, g.key_epoch);
  codec::write_vec(out, g.old_epochs, [](Bytes& o, const OldEpoch& e) {
    codec::write_u64(o, e.epoch);
    codec::write_u64(o, e.readable_until);
  });
  codec::write_u64(out, g.update_counter);
  // The lists are written one after another with no outer count, so the reader has to know from
  // elsewhere how many to expect; the test supplies one per member.
  for (const auto& m : g.mailboxes) payload::write_addresses(out, m);
  codec::write_vec(out, g.member_counters, [](Bytes& o, const MemberCounter& c) {
    codec::write_array(o, c.curve);
    codec::write_u64(o, c.counter);
  });
  return out;
}

TEST(StoredRecords, GroupRecordWithAndWithoutItsTail) {
  GroupRecord g;
  g.name = "family";
  g.state = GroupState::Active;
  g.members = {member(1, {"a:1", "b:2"}), member(2)};
  g.roster_wanted = {h(3)};
  g.update_due = true;
  g.key_epoch = 4;
  g.old_epochs = {{3, 1000}};
  g.update_counter = 8;
  g.mailboxes = {{h(11), h(12)}, {}};
  g.member_counters = {{h(1), 5}};

  // A record without the tail is still readable: the tail's fields keep their defaults and the
  // earlier ones are filled as usual.
  auto short_form = group::read_group_record(group_bytes(false, g));
  ASSERT_TRUE(short_form);
  EXPECT_EQ(short_form->members, g.members);
  EXPECT_EQ(short_form->key_epoch, 0u);
  EXPECT_TRUE(short_form->mailboxes.empty());
  EXPECT_TRUE(short_form->update_due);

  auto full = group::read_group_record(group_bytes(true, g));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->mailboxes, g.mailboxes);
  EXPECT_EQ(full->member_counters, g.member_counters);
  EXPECT_EQ(full->old_epochs, g.old_epochs);

  // A single byte after the short form is neither a short record nor a complete tail, so it must
  // be refused rather than ignored.
  Bytes one_more = group_bytes(false, g);
  one_more.push_back(0);
  EXPECT_EQ(group::read_group_record(one_more).error().text(), "chat data is damaged: group");
  Bytes extra = group_bytes(true, g);
  extra.push_back(0);
  EXPECT_EQ(group::read_group_record(extra).error().text(), "chat data is damaged: group");

  GroupRecord bad_mailboxes = g;
  // The first member has two relays but only one mailbox here. The accepted record above has two
  // for that member and none for the other.
  bad_mailboxes.mailboxes = {{h(11)}, {}};
  EXPECT_FALSE(group::read_group_record(group_bytes(true, bad_mailboxes)));
  Bytes bad_state = group_bytes(false, g);
  // Skips the group id, the name with its length, two 32-byte admin keys and the epoch. For
  // "family" that is 16 + 4 + 6 + 64 + 8 = 98, the state byte.
  bad_state[16 + 4 + g.name.size() + 64 + 8] = 5;
  EXPECT_FALSE(group::read_group_record(bad_state));
  Bytes bad_flags = group_bytes(false, g);
  // Two eight-byte times end the short form, so the flags byte is 17 from the end. The value 4
  // sets a bit that has no meaning, which a group record refuses.
  bad_flags[bad_flags.size() - 17] = 4;
  EXPECT_FALSE(group::read_group_record(bad_flags));
}

TEST(StoredRecords, GroupLinkIgnoresUnknownFlagBits) {
  Bytes b;
  codec::write_array(b, h(1));
  codec::write_array(b, h(2));
  codec::write_array(b, h(3));
  codec::write_u64(b, 77);
  // Only bit 0 is clear, which gives we_started false. The unused high bits are set and must not
  // matter, unlike in the group record's flags.
  codec::write_u8(b, 0xfe);
  codec::write_bytes(b, as_bytes("Ann"));
  auto l = group::read_group_link(b);
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->we_started);
  EXPECT_TRUE(l->heard_from);
  EXPECT_EQ(l->name, "Ann");
  b.push_back(1);
  EXPECT_EQ(group::read_group_link(b).error().text(), "chat data is damaged: group link");
}

TEST(StoredRecords, RelayPins) {
  std::vector<RelayPin> pins{{"relay.example:443", h(1)}, {"[::1]:9", h(2)}};
  Bytes b;
  chat_store::write_relay_pins(b, pins);
  EXPECT_EQ(chat_store::read_relay_pins(b).value(), pins);
  Bytes extra = b;
  extra.push_back(0);
  EXPECT_EQ(chat_store::read_relay_pins(extra).error().text(), "chat data is damaged: relay pins");
  Bytes long_name;
  // The writer accepts a name of 101 characters, and it is the reader that turns it down.
  chat_store::write_relay_pins(long_name, {{std::string(101, 'r'), h(1)}});
  EXPECT_EQ(chat_store::read_relay_pins(long_name).error().text(), "chat data is damaged: relay pins");
  Bytes four;
  chat_store::write_relay_pins(four, {{"a", h(1)}, {"b", h(1)}, {"c", h(1)}, {"d", h(1)}});
  EXPECT_FALSE(chat_store::read_relay_pins(four));
}

// Holds both the wording and the numbers steady. error_number is asked for errors built without
// detail, so the number follows from the kind alone.
TEST(ChatErrorText, CarryingVariantsAppendTheirDetail) {
  EXPECT_EQ(ChatError::damaged("short record").text(), "chat data is damaged: short record");
  EXPECT_EQ(ChatError::refused("no session; reconnect first").text(),
            "a message could not be read: no session; reconnect first");
  EXPECT_EQ(ChatError::of(ChatError::Kind::NotAnInvite).text(), "that is not a valid Tallwick chat invite");
  EXPECT_EQ(error_number(ChatError::of(ChatError::Kind::Damaged)), 27u);
  EXPECT_EQ(error_number(ChatError::of(ChatError::Kind::Refused)), 14u);
}

}  // namespace
}  // namespace tallwick::messaging
