/*
 * Checks the number and the user-visible sentence of each chat error kind with one table and one
 * loop. Each row pairs a number with an error made by the factory functions and the sentence
 * expected from it. A running counter is compared with the row numbers, so a missing, repeated or
 * misplaced row fails, and a last check ties the row total to the end of the enum.
 */
#include "components/messaging/chat_error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace tallwick::messaging {
namespace {

using K = ChatError::Kind;

// Other code names a variant by its number and the user sees its text, so
// both are pinned for every variant.
TEST(ChatErrorText, EveryVariantHasItsNumberAndText) {
  // The number is written by hand rather than taken from the error, so that reordering the enum
  // makes a row fail.
  struct Case {
    uint32_t number;
    ChatError e;
    const char* text;
  };
  // Rows follow the enumerator order without gaps. Kinds that carry a text of their own get a
  // sample, which must come out after the fixed prefix.
  const Case cases[] = {
      {0, ChatError::storage("database is locked"), "chat storage error: database is locked"},
      {1, ChatError::file("No such file or directory (os error 2)"),
       "chat file error: No such file or directory (os error 2)"},
      {2, ChatError::of(K::StoreExists), "a chat store already exists there"},
      {3, ChatError::of(K::InUse), "chat is open in another window or program"},
      {4, ChatError::of(K::Undecryptable), "chat data could not be decrypted (wrong key, or damaged)"},
      {5, ChatError::of(K::RandomFailed), "the system's random number source failed"},
      {6, ChatError::of(K::NotAnInvite), "that is not a valid Tallwick chat invite"},
      {7, ChatError::of(K::OldInvite),
       "that invite is from an older version of Tallwick; ask them to update and send a new one"},
      {8, ChatError::of(K::InviteExpired), "that invite has expired; ask for a new one"},
      {9, ChatError::of(K::InviteUsed), "that invite was already used"},
      {10, ChatError::of(K::OwnInvite), "this is your own invite"},
      {11, ChatError::of(K::TooManyInvites), "too many invites are open; wait for some to be used or expire"},
      {12, ChatError::of(K::CodesPending),
       "earlier codes for this person haven't been answered yet; cancel them to use a new one"},
      {13, ChatError::of(K::IdentityChanged),
       "this contact's identity has changed; compare safety codes with them"},
      {14, ChatError::refused("mailbox already in use"),
       "a message could not be read: mailbox already in use"},
      {15, ChatError::of(K::NoSuchContact), "no such contact"},
      {16, ChatError::of(K::TooLong), "that message is too long"},
      {17, ChatError::of(K::OutboxFull),
       "too many messages are waiting to be sent; try again once some have gone"},
      {18, ChatError::of(K::ReadLater), "that message can be read later"},
      {19, ChatError::of(K::BadRelays), "relays must be at most 3 distinct host:port names"},
      {20, ChatError::of(K::NoSuchGroup), "no such group"},
      {21, ChatError::of(K::NotAdmin), "only the group's admin can do that"},
      {22, ChatError::of(K::GroupFull), "a group can have at most 32 people"},
      {23, ChatError::of(K::TooManyGroups), "you are in too many groups; leave one first"},
      {24, ChatError::of(K::NotInGroup), "you are no longer in that group"},
      {25, ChatError::of(K::GroupRestored), "check who is in this group first: it came back from a backup"},
      {26, ChatError::of(K::RelaysNotReady), "your chat relays haven't answered yet; try again in a moment"},
      {27, ChatError::damaged("group link"), "chat data is damaged: group link"},
  };
  uint32_t expected = 0;
  for (const auto& c : cases) {
    // EXPECT_EQ does not stop the test, so one run reports every bad row. With row 5 left out, the
    // row numbered 6 would meet an expected 5, and each later row would fail too.
    EXPECT_EQ(c.number, expected++) << "the table skips a variant";
    EXPECT_EQ(error_number(c.e), c.number) << c.text;
    EXPECT_EQ(c.e.text(), c.text);
  }
  // After 28 rows the counter is 28 and Damaged is 27, so both sides agree. This counts the whole
  // enum only while Damaged stays its last enumerator.
  EXPECT_EQ(expected, static_cast<uint32_t>(K::Damaged) + 1);
}

}  // namespace
}  // namespace tallwick::messaging
