// The one error type of the chat store, sessions, groups and backups.
#pragma once

#include <cstdint>
#include <string>

namespace tallwick::messaging {

struct ChatError {
  enum class Kind : uint8_t {
    Storage,
    File,
    StoreExists,
    InUse,
    Undecryptable,
    RandomFailed,
    NotAnInvite,
    OldInvite,
    InviteExpired,
    InviteUsed,
    OwnInvite,
    TooManyInvites,
    CodesPending,
    IdentityChanged,
    Refused,
    NoSuchContact,
    TooLong,
    OutboxFull,
    ReadLater,
    BadRelays,
    NoSuchGroup,
    NotAdmin,
    GroupFull,
    TooManyGroups,
    NotInGroup,
    GroupRestored,
    RelaysNotReady,
    Damaged,
  };
  Kind kind = Kind::Damaged;
  // Storage and File: the inner error's own text; Damaged: the reason.
  std::string detail;
  // Refused: a fixed reason of the program.
  const char* reason = "";

  static ChatError damaged(std::string what) { return {Kind::Damaged, std::move(what), ""}; }
  static ChatError refused(const char* why) { return {Kind::Refused, {}, why}; }
  static ChatError storage(std::string inner) { return {Kind::Storage, std::move(inner), ""}; }
  static ChatError file(std::string inner) { return {Kind::File, std::move(inner), ""}; }
  static ChatError of(Kind k) { return {k, {}, ""}; }

  std::string text() const;
};

}  // namespace tallwick::messaging
