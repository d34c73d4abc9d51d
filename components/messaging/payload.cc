/*
 * Encodes and decodes chat payloads, and holds the field readers and writers that other records
 * build on. Decoding takes the id, time and type byte, then lets read_body pick the field layout
 * by type. Encoding derives the type byte from the body with TypeOf and emits the fields with
 * Writer. Several messages have a second, extended type that adds mailbox addresses, and the
 * presence of addresses in the body selects it. A new message therefore needs matching changes in
 * the variant, read_body, TypeOf and Writer.
 */
#include "components/messaging/payload.h"

#include <algorithm>
#include <set>

#include "components/common/utf8.h"

namespace tallwick::messaging {

namespace codec = common::codec;

namespace payload {

// The limit counts Unicode scalars. UTF-8 needs at most 4 bytes for one, so the byte cap refuses
// no text that is within the limit, yet bounds the read before the count. With a limit of 64, up
// to 256 bytes are read; 200 ASCII letters pass that cap and then fail the count.
CodecResult<std::string> read_text(Reader& r, std::size_t max_chars, const char* field) {
  Bytes b = TW_TRY(codec::read_bytes(r, 4 * max_chars));
  auto chars = common::utf8::count_scalars(b);
  if (!chars || *chars > max_chars) return fail(CodecError::invalid(field));
  return std::string(b.begin(), b.end());
}

// An empty list passes, so a caller that needs a relay must test for that itself, as the
// RelaysUpdate case in read_body does.
bool relays_valid(const Relays& relays) {
  if (relays.size() > kMaxRelays) return false;
  for (std::size_t i = 0; i < relays.size(); ++i) {
    const auto& name = relays[i];
    if (name.empty() || name.size() > kMaxRelayChars) return false;
    // Only ASCII passes here, which makes the byte length tested above equal to the character
    // count. The brackets allow IPv6 literals.
    for (char c : name) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == ':' || c == '[' || c == ']' || c == '_';
      if (!ok) return false;
    }
    // Each name is compared with the ones before it; with 3 relays that is 3 comparisons, so no
    // set is needed.
    for (std::size_t j = 0; j < i; ++j)
      if (relays[j] == name) return false;
  }
  return true;
}

CodecResult<Relays> read_relays(Reader& r) {
  Relays out =
      TW_TRY(codec::read_vec(r, kMaxRelays, [](Reader& x) { return read_text(x, kMaxRelayChars, "relay"); }));
  // read_text would let through any UTF-8, empty names and repeats; this check narrows the list to
  // usable names.
  if (!relays_valid(out)) return fail(CodecError::invalid("relays"));
  return out;
}

// An empty list is accepted, and the length is not tied to any relay list. A caller that holds the
// relays has to compare the two, as read_roster does.
CodecResult<Addresses> read_addresses(Reader& r) {
  return codec::read_vec(r, kMaxRelays, [](Reader& x) { return codec::read_array<32>(x); });
}

CodecResult<Addresses> read_addresses_for(Reader& r, const Relays& relays, const char* field) {
  Addresses a = TW_TRY(read_addresses(r));
  // The test for empty is not covered by the length test: with no relays, an empty list would
  // match in length. A list accepted here thus implies at least one relay.
  if (a.empty() || a.size() != relays.size()) return fail(CodecError::invalid(field));
  return a;
}

CodecResult<GroupMember> read_member(Reader& r) {
  GroupMember m;
  m.curve = TW_TRY(codec::read_array<32>(r));
  m.signing_key = TW_TRY(codec::read_array<32>(r));
  m.inbox = TW_TRY(codec::read_array<32>(r));
  m.relays = TW_TRY(read_relays(r));
  uint8_t presence = TW_TRY(codec::read_u8(r));
  // Other values are refused, so absence and presence have one encoding each.
  if (presence > 1) return fail(CodecError::invalid("fallback"));
  if (presence == 1) {
    Fallback f;
    f.version = TW_TRY(codec::read_u64(r));
    f.key = TW_TRY(codec::read_array<32>(r));
    m.fallback = f;
  }
  return m;
}

// Reads a count and then that many members, from 1 to kMaxMembers. Two members may not share a
// curve, an inbox or a mailbox address, and one bad entry fails the whole roster.
CodecResult<std::vector<RosterMember>> read_roster(Reader& r, bool extended) {
  std::size_t count = TW_TRY(codec::read_len(r, kMaxMembers));
  if (count == 0) return fail(CodecError::invalid("roster"));
  std::vector<RosterMember> out;
  // The count comes from the input, so the reservation is also bounded by the bytes that remain.
  // This is only an estimate; push_back grows the vector when it is too low.
  out.reserve(std::min(count, r.remaining() / sizeof(RosterMember)));
  std::set<Hash32> addresses;
  bool any_addresses = false;
  for (std::size_t i = 0; i < count; ++i) {
    RosterMember rm;
    rm.member = TW_TRY(read_member(r));
    if (extended) {
      rm.addresses = TW_TRY(read_addresses(r));
      // A single member may lack addresses, so one extended roster can mix members with and
      // without them. That is why read_addresses_for is not used here.
      if (!rm.addresses.empty() && rm.addresses.size() != rm.member.relays.size())
        return fail(CodecError::invalid("addresses"));
      any_addresses |= !rm.addresses.empty();
    }
    // A match in either field is enough to refuse. At most 31 earlier members are compared, so a
    // plain scan will do.
    for (const auto& prev : out)
      if (prev.member.curve == rm.member.curve || prev.member.inbox == rm.member.inbox)
        return fail(CodecError::invalid("roster"));
    // One address under two members is refused; within one member's own
    // list a repeat is not the roster's concern.
    std::set<Hash32> own(rm.addresses.begin(), rm.addresses.end());
    // Going through the set drops repeats first. A member listing the same address twice inserts
    // it once, while a second member with that address makes insert return false.
    for (const auto& a : own)
      if (!addresses.insert(a).second) return fail(CodecError::invalid("roster"));
    out.push_back(std::move(rm));
  }
  // A roster without addresses is written as type 10, so an extended one without them is refused;
  // accepted, it would be encoded again under a different type.
  if (extended && !any_addresses) return fail(CodecError::invalid("roster"));
  return out;
}

// No limit is applied on writing. A string longer than the matching read_text allows is written
// and then refused by the reader.
void write_text(Bytes& out, const std::string& s) { codec::write_bytes(out, as_bytes(s)); }

void write_relays(Bytes& out, const Relays& relays) {
  codec::write_vec(out, relays, [](Bytes& o, const std::string& s) { write_text(o, s); });
}

void write_addresses(Bytes& out, const Addresses& a) {
  codec::write_vec(out, a, [](Bytes& o, const Hash32& h) { codec::write_array(o, h); });
}

void write_member(Bytes& out, const GroupMember& m) {
  codec::write_array(out, m.curve);
  codec::write_array(out, m.signing_key);
  codec::write_array(out, m.inbox);
  write_relays(out, m.relays);
  // The presence byte is written in both cases, because read_member expects it even when there is
  // no fallback.
  if (m.fallback) {
    codec::write_u8(out, 1);
    codec::write_u64(out, m.fallback->version);
    codec::write_array(out, m.fallback->key);
  } else {
    codec::write_u8(out, 0);
  }
}

}  // namespace payload

namespace {

using namespace payload;

// W is body::Welcome or body::Again. They have the same fields but are separate types, so that
// each ends up as its own alternative in PayloadBody.
template <class W>
CodecResult<W> read_welcome_fields(Reader& r, bool extended) {
  W w;
  w.name = TW_TRY(read_text(r, 64, "name"));
  w.mailbox = TW_TRY(codec::read_array<32>(r));
  w.relays_version = TW_TRY(codec::read_u64(r));
  w.relays = TW_TRY(read_relays(r));
  if (extended) w.addresses = TW_TRY(read_addresses_for(r, w.relays));
  return w;
}

// Also serves Again, through its Welcome base. The test for addresses has to agree with TypeOf,
// which picks 15 or 17 over 4 or 7 by the same condition.
void write_welcome_fields(Bytes& out, const body::Welcome& w) {
  write_text(out, w.name);
  codec::write_array(out, w.mailbox);
  codec::write_u64(out, w.relays_version);
  write_relays(out, w.relays);
  if (!w.addresses.empty()) write_addresses(out, w.addresses);
}

// The case labels are the values on the wire. Where two labels share a case, the higher one is the
// extended form, and the type is tested again to decide whether to read the extra fields.
CodecResult<PayloadBody> read_body(Reader& r, uint8_t type) {
  switch (type) {
    case 0:
    case 14: {
      body::Hello h;
      h.signing_key = TW_TRY(codec::read_array<32>(r));
      h.signature = TW_TRY(codec::read_array<64>(r));
      h.name = TW_TRY(read_text(r, 64, "name"));
      h.to = TW_TRY(codec::read_array<32>(r));
      h.mailbox = TW_TRY(codec::read_array<32>(r));
      h.relays_version = TW_TRY(codec::read_u64(r));
      h.relays = TW_TRY(read_relays(r));
      if (type == 14) h.addresses = TW_TRY(read_addresses_for(r, h.relays));
      return PayloadBody(std::move(h));
    }
    case 1: {
      body::Text t;
      t.text = TW_TRY(read_text(r, 4000, "text"));
      return PayloadBody(std::move(t));
    }
    case 2: {
      body::PaymentRequest p;
      p.request_id = TW_TRY(codec::read_array<16>(r));
      p.coin = TW_TRY(read_text(r, 16, "coin"));
      p.amount = TW_TRY(read_text(r, 32, "amount"));
      p.address = TW_TRY(read_text(r, 128, "address"));
      p.note = TW_TRY(read_text(r, 80, "note"));
      return PayloadBody(std::move(p));
    }
    case 3: {
      body::PaymentMade p;
      p.request_id = TW_TRY(codec::read_array<16>(r));
      p.txid = TW_TRY(read_text(r, 128, "txid"));
      return PayloadBody(std::move(p));
    }
    case 4:
    case 15:
      return PayloadBody(TW_TRY(read_welcome_fields<body::Welcome>(r, type == 15)));
    case 7:
    case 17:
      return PayloadBody(TW_TRY(read_welcome_fields<body::Again>(r, type == 17)));
    case 5:
    case 16: {
      body::RelaysUpdate u;
      u.relays_version = TW_TRY(codec::read_u64(r));
      u.relays = TW_TRY(read_relays(r));
      // read_relays accepts an empty list, but an update must name at least one relay, in the
      // plain form as well.
      if (u.relays.empty()) return fail(CodecError::invalid("relays"));
      if (type == 16) u.addresses = TW_TRY(read_addresses_for(r, u.relays));
      return PayloadBody(std::move(u));
    }
    case 6: {
      body::FallbackKey f;
      f.version = TW_TRY(codec::read_u64(r));
      f.key = TW_TRY(codec::read_array<32>(r));
      return PayloadBody(f);
    }
    case 8: {
      body::GroupInvitation g;
      g.group_id = TW_TRY(codec::read_array<16>(r));
      g.group_name = TW_TRY(read_text(r, 64, "group name"));
      return PayloadBody(std::move(g));
    }
    case 9:
    case 18: {
      body::JoinDetails j;
      j.group_id = TW_TRY(codec::read_array<16>(r));
      j.inbox = TW_TRY(codec::read_array<32>(r));
      // The plain form ends after inbox, which leaves update_counter at 0 and both lists empty.
      if (type == 18) {
        j.update_counter = TW_TRY(codec::read_u64(r));
        j.relays = TW_TRY(read_relays(r));
        j.addresses = TW_TRY(read_addresses_for(r, j.relays));
      }
      return PayloadBody(std::move(j));
    }
    case 10:
    case 19: {
      body::Roster ro;
      ro.group_id = TW_TRY(codec::read_array<16>(r));
      ro.epoch = TW_TRY(codec::read_u64(r));
      ro.group_name = TW_TRY(read_text(r, 64, "group name"));
      ro.members = TW_TRY(read_roster(r, type == 19));
      return PayloadBody(std::move(ro));
    }
    case 11: {
      body::LeaveNotice l;
      l.group_id = TW_TRY(codec::read_array<16>(r));
      return PayloadBody(l);
    }
    case 12: {
      body::LinkHello l;
      l.group_id = TW_TRY(codec::read_array<16>(r));
      l.name = TW_TRY(read_text(r, 64, "name"));
      return PayloadBody(std::move(l));
    }
    case 13: {
      body::EpochReport e;
      e.group_id = TW_TRY(codec::read_array<16>(r));
      e.epoch = TW_TRY(codec::read_u64(r));
      return PayloadBody(e);
    }
    default:
      return fail(CodecError::invalid("message type"));
  }
}

// Gives each body its type byte, which must match the cases of read_body. Plain forms use 0 to 13,
// in the order of the PayloadBody alternatives, and extended forms use 14 to 19.
struct TypeOf {
  uint8_t operator()(const body::Hello& b) const { return b.addresses.empty() ? 0 : 14; }
  uint8_t operator()(const body::Text&) const { return 1; }
  uint8_t operator()(const body::PaymentRequest&) const { return 2; }
  uint8_t operator()(const body::PaymentMade&) const { return 3; }
  uint8_t operator()(const body::Welcome& b) const { return b.addresses.empty() ? 4 : 15; }
  uint8_t operator()(const body::RelaysUpdate& b) const { return b.addresses.empty() ? 5 : 16; }
  uint8_t operator()(const body::FallbackKey&) const { return 6; }
  // Again derives from Welcome, so without its own overload it would be numbered 4 or 15 and read
  // back as a Welcome.
  uint8_t operator()(const body::Again& b) const { return b.addresses.empty() ? 7 : 17; }
  uint8_t operator()(const body::GroupInvitation&) const { return 8; }
  uint8_t operator()(const body::JoinDetails& b) const { return b.addresses.empty() ? 9 : 18; }
  // One member with addresses is enough to make the whole roster extended.
  uint8_t operator()(const body::Roster& b) const {
    bool any =
        std::any_of(b.members.begin(), b.members.end(), [](const auto& m) { return !m.addresses.empty(); });
    return any ? 19 : 10;
  }
  uint8_t operator()(const body::LeaveNotice&) const { return 11; }
  uint8_t operator()(const body::LinkHello&) const { return 12; }
  uint8_t operator()(const body::EpochReport&) const { return 13; }
};

// Emits the fields in the order read_body takes them, without the type byte, which Payload::encode
// writes first. It keeps a reference to the output, so the buffer must outlive it.
struct Writer {
  Bytes& out;
  void operator()(const body::Hello& h) const {
    codec::write_array(out, h.signing_key);
    codec::write_array(out, h.signature);
    write_text(out, h.name);
    codec::write_array(out, h.to);
    codec::write_array(out, h.mailbox);
    codec::write_u64(out, h.relays_version);
    write_relays(out, h.relays);
    if (!h.addresses.empty()) write_addresses(out, h.addresses);
  }
  void operator()(const body::Text& t) const { write_text(out, t.text); }
  void operator()(const body::PaymentRequest& p) const {
    codec::write_array(out, p.request_id);
    write_text(out, p.coin);
    write_text(out, p.amount);
    write_text(out, p.address);
    write_text(out, p.note);
  }
  void operator()(const body::PaymentMade& p) const {
    codec::write_array(out, p.request_id);
    write_text(out, p.txid);
  }
  void operator()(const body::Welcome& w) const { write_welcome_fields(out, w); }
  void operator()(const body::Again& w) const { write_welcome_fields(out, w); }
  void operator()(const body::RelaysUpdate& u) const {
    codec::write_u64(out, u.relays_version);
    write_relays(out, u.relays);
    if (!u.addresses.empty()) write_addresses(out, u.addresses);
  }
  void operator()(const body::FallbackKey& f) const {
    codec::write_u64(out, f.version);
    codec::write_array(out, f.key);
  }
  void operator()(const body::GroupInvitation& g) const {
    codec::write_array(out, g.group_id);
    write_text(out, g.group_name);
  }
  void operator()(const body::JoinDetails& j) const {
    codec::write_array(out, j.group_id);
    codec::write_array(out, j.inbox);
    // Without addresses the type is 9, whose layout stops here, so a counter or relays set on the
    // body are not sent.
    if (j.addresses.empty()) return;
    codec::write_u64(out, j.update_counter);
    write_relays(out, j.relays);
    write_addresses(out, j.addresses);
  }
  void operator()(const body::Roster& ro) const {
    // TypeOf is asked again so that the layout cannot drift from the type byte already written. In
    // the extended form every member gets a list, even an empty one, because read_roster reads one
    // per member.
    bool extended = TypeOf{}(ro) == 19;
    codec::write_array(out, ro.group_id);
    codec::write_u64(out, ro.epoch);
    write_text(out, ro.group_name);
    codec::write_len(out, ro.members.size());
    for (const auto& m : ro.members) {
      write_member(out, m.member);
      if (extended) write_addresses(out, m.addresses);
    }
  }
  void operator()(const body::LeaveNotice& l) const { codec::write_array(out, l.group_id); }
  void operator()(const body::LinkHello& l) const {
    codec::write_array(out, l.group_id);
    write_text(out, l.name);
  }
  void operator()(const body::EpochReport& e) const {
    codec::write_array(out, e.group_id);
    codec::write_u64(out, e.epoch);
  }
};

}  // namespace

uint8_t Payload::type() const { return std::visit(TypeOf{}, body); }

// The type byte has to precede the body, since Payload::read needs it to choose the layout.
void Payload::encode(Bytes& out) const {
  codec::write_array(out, id);
  codec::write_u64(out, time);
  codec::write_u8(out, type());
  std::visit(Writer{out}, body);
}

CodecResult<Payload> Payload::read(Reader& r) {
  Payload p;
  p.id = TW_TRY(codec::read_array<16>(r));
  p.time = TW_TRY(codec::read_u64(r));
  uint8_t type = TW_TRY(codec::read_u8(r));
  // 19 is the extended roster, the highest type; a new one needs this bound raised as well as a
  // case in read_body.
  if (type > 19) return fail(CodecError::invalid("message type"));
  p.body = TW_TRY(read_body(r, type));
  return p;
}

CodecResult<Payload> Payload::decode(ByteView bytes) { return codec::decode_all(bytes, Payload::read); }

}  // namespace tallwick::messaging
