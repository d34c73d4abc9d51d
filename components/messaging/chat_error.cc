/*
 * Turns a chat error into the words shown for it. Each kind has a fixed sentence, except that
 * storage, file and damage errors end with `detail` and a refused message ends with `reason`, so
 * whoever creates one of those has to fill that field in. The texts start in lower case and have
 * no full stop, which lets them stand after other words.
 */
#include "components/messaging/chat_error.h"

namespace tallwick::messaging {

std::string ChatError::text() const {
  switch (kind) {
    case Kind::Storage:
      return "chat storage error: " + detail;
    case Kind::File:
      return "chat file error: " + detail;
    case Kind::StoreExists:
      return "a chat store already exists there";
    case Kind::InUse:
      return "chat is open in another window or program";
    case Kind::Undecryptable:
      return "chat data could not be decrypted (wrong key, or damaged)";
    case Kind::RandomFailed:
      return "the system's random number source failed";
    case Kind::NotAnInvite:
      return "that is not a valid Tallwick chat invite";
    case Kind::OldInvite:
      return "that invite is from an older version of Tallwick; ask them to update and send a new one";
    case Kind::InviteExpired:
      return "that invite has expired; ask for a new one";
    case Kind::InviteUsed:
      return "that invite was already used";
    case Kind::OwnInvite:
      return "this is your own invite";
    case Kind::TooManyInvites:
      return "too many invites are open; wait for some to be used or expire";
    case Kind::CodesPending:
      return "earlier codes for this person haven't been answered yet; cancel them to use a new one";
    case Kind::IdentityChanged:
      return "this contact's identity has changed; compare safety codes with them";
    case Kind::Refused:
      // The literal becomes a std::string first so that + joins text; two plain C strings can't be
      // added.
      return std::string("a message could not be read: ") + reason;
    case Kind::NoSuchContact:
      return "no such contact";
    case Kind::TooLong:
      return "that message is too long";
    case Kind::OutboxFull:
      return "too many messages are waiting to be sent; try again once some have gone";
    case Kind::ReadLater:
      return "that message can be read later";
    case Kind::BadRelays:
      // The 3 is typed into the text, as is the 32 for group size below; a change to either limit
      // has to be made here too.
      return "relays must be at most 3 distinct host:port names";
    case Kind::NoSuchGroup:
      return "no such group";
    case Kind::NotAdmin:
      return "only the group's admin can do that";
    case Kind::GroupFull:
      return "a group can have at most 32 people";
    case Kind::TooManyGroups:
      return "you are in too many groups; leave one first";
    case Kind::NotInGroup:
      return "you are no longer in that group";
    case Kind::GroupRestored:
      return "check who is in this group first: it came back from a backup";
    case Kind::RelaysNotReady:
      return "your chat relays haven't answered yet; try again in a moment";
    case Kind::Damaged:
      return "chat data is damaged: " + detail;
  }
  // Reached only if `kind` holds a value with no case above. The switch has no default, so a
  // compiler can warn when a new kind lacks its text.
  return "chat data is damaged: " + detail;
}

}  // namespace tallwick::messaging
