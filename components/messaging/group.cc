/*
 * Turns stored bytes into group records and group links, and offers two small readers for roles
 * and key lists. The public record readers run a private field reader through codec::decode_all
 * and report a codec failure as Damaged with a fixed reason. Fields carry no tags, so the order of
 * the reads is the format itself.
 */
#include "components/messaging/group.h"

#include "components/common/utf8.h"

namespace tallwick::messaging::group {

namespace codec = common::codec;
using codec::Reader;

namespace {

// The limit counts bytes, unlike the one of payload::read_text: 256 bytes hold 64 characters of
// four bytes each.
CodecResult<std::string> read_utf8_bytes(Reader& r, std::size_t max, const char* field) {
  Bytes b = TW_TRY(codec::read_bytes(r, max));
  if (!common::utf8::valid(b)) return fail(CodecError::invalid(field));
  return std::string(b.begin(), b.end());
}

CodecResult<GroupRecord> read_record(Reader& r) {
  GroupRecord g;
  g.group_id = TW_TRY(codec::read_array<16>(r));
  g.name = TW_TRY(read_utf8_bytes(r, 256, "group name"));
  g.admin = TW_TRY(codec::read_array<32>(r));
  g.admin_signing_key = TW_TRY(codec::read_array<32>(r));
  g.epoch = TW_TRY(codec::read_u64(r));
  g.state = TW_TRY(read_role(r));
  g.inbox_key = TW_TRY(codec::read_array<32>(r));
  g.created = TW_TRY(codec::read_u64(r));
  g.members = TW_TRY(codec::read_vec(r, payload::kMaxMembers, payload::read_member));
  g.invited = TW_TRY(read_key_list(r, 32));
  g.roster_wanted = TW_TRY(read_key_list(r, 64));
  uint8_t flags = TW_TRY(codec::read_u8(r));
  // Two flag bits are in use, so 3 is the highest value; a 2 gives update_due false and
  // unconfirmed true.
  if (flags > 3) return fail(CodecError::invalid("flags"));
  g.update_due = flags & 1;
  g.unconfirmed = flags & 2;
  g.last_update_sent = TW_TRY(codec::read_u64(r));
  g.link_deadline = TW_TRY(codec::read_u64(r));
  // A record may end here, and the fields below then keep their defaults, so mailboxes is empty
  // instead of holding one list per member.
  if (r.empty()) return g;
  g.key_epoch = TW_TRY(codec::read_u64(r));
  g.old_epochs = TW_TRY(codec::read_vec(r, 32, [](Reader& x) -> CodecResult<OldEpoch> {
    OldEpoch e;
    e.epoch = TW_TRY(codec::read_u64(x));
    e.readable_until = TW_TRY(codec::read_u64(x));
    return e;
  }));
  g.update_counter = TW_TRY(codec::read_u64(r));
  g.mailboxes.reserve(g.members.size());
  // No count is stored for these lists: the member list read earlier sets it, and mailboxes[i]
  // belongs to members[i]. A member with 2 relays may have 0 or 2 addresses, but not 1.
  for (const auto& m : g.members) {
    Addresses a = TW_TRY(payload::read_addresses(r));
    if (!a.empty() && a.size() != m.relays.size()) return fail(CodecError::invalid("addresses"));
    g.mailboxes.push_back(std::move(a));
  }
  g.member_counters = TW_TRY(codec::read_vec(r, 32, [](Reader& x) -> CodecResult<MemberCounter> {
    MemberCounter c;
    c.curve = TW_TRY(codec::read_array<32>(x));
    c.counter = TW_TRY(codec::read_u64(x));
    return c;
  }));
  return g;
}

CodecResult<GroupLinkRecord> read_link(Reader& r) {
  GroupLinkRecord l;
  l.curve = TW_TRY(codec::read_array<32>(r));
  l.inbox = TW_TRY(codec::read_array<32>(r));
  l.start_key = TW_TRY(codec::read_array<32>(r));
  l.started_at = TW_TRY(codec::read_u64(r));
  uint8_t flags = TW_TRY(codec::read_u8(r));
  l.we_started = flags & 1;
  l.heard_from = flags & 2;
  l.name = TW_TRY(read_utf8_bytes(r, 256, "name"));
  return l;
}

}  // namespace

CodecResult<GroupState> read_role(Reader& r) {
  uint8_t b = TW_TRY(codec::read_u8(r));
  // The cast itself would take any byte, so the range is checked first. Invited is 4, and a higher
  // state needs this bound raised.
  if (b > 4) return fail(CodecError::invalid("group state"));
  return static_cast<GroupState>(b);
}

CodecResult<std::vector<Hash32>> read_key_list(Reader& r, std::size_t max) {
  return codec::read_vec(r, max, [](Reader& x) { return codec::read_array<32>(x); });
}

Result<GroupRecord, ChatError> read_group_record(ByteView bytes) {
  auto g = codec::decode_all(bytes, read_record);
  if (!g) return fail(ChatError::damaged("group"));
  return std::move(*g);
}

Result<GroupLinkRecord, ChatError> read_group_link(ByteView bytes) {
  auto l = codec::decode_all(bytes, read_link);
  if (!l) return fail(ChatError::damaged("group link"));
  return std::move(*l);
}

}  // namespace tallwick::messaging::group
