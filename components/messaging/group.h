// Stored group records and group links, as kept sealed in the chat store.
#pragma once

#include "base/result.h"
#include "components/messaging/chat_error.h"
#include "components/messaging/payload.h"

namespace tallwick::messaging {

enum class GroupState : uint8_t { Joining = 0, Active = 1, Removed = 2, Left = 3, Invited = 4 };

struct OldEpoch {
  uint64_t epoch = 0;
  uint64_t readable_until = 0;
  bool operator==(const OldEpoch&) const = default;
};

struct MemberCounter {
  Hash32 curve{};
  uint64_t counter = 0;
  bool operator==(const MemberCounter&) const = default;
};

struct GroupRecord {
  GroupId group_id{};
  std::string name;
  Hash32 admin{};
  Hash32 admin_signing_key{};
  uint64_t epoch = 0;
  GroupState state = GroupState::Joining;
  Hash32 inbox_key{};
  uint64_t created = 0;
  std::vector<GroupMember> members;
  std::vector<Hash32> invited;
  std::vector<Hash32> roster_wanted;
  bool update_due = false;
  bool unconfirmed = false;
  uint64_t last_update_sent = 0;
  uint64_t link_deadline = 0;
  // Read only when the record goes on after link_deadline.
  uint64_t key_epoch = 0;
  std::vector<OldEpoch> old_epochs;
  uint64_t update_counter = 0;
  std::vector<Addresses> mailboxes;  // one list per member, in member order
  std::vector<MemberCounter> member_counters;
};

struct GroupLinkRecord {
  Hash32 curve{};
  Hash32 inbox{};
  Hash32 start_key{};
  uint64_t started_at = 0;
  bool we_started = false;
  bool heard_from = false;
  std::string name;
};

namespace group {
CodecResult<GroupState> read_role(common::codec::Reader& r);
CodecResult<std::vector<Hash32>> read_key_list(common::codec::Reader& r, std::size_t max);
Result<GroupRecord, ChatError> read_group_record(ByteView bytes);
Result<GroupLinkRecord, ChatError> read_group_link(ByteView bytes);
}  // namespace group

}  // namespace tallwick::messaging
