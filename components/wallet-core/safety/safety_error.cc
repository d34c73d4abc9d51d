/*
 * Turns a refusal into the sentence shown to the user. The kind picks the sentence, and three
 * kinds also fill in a figure or detail that the matching factory function stored in the error.
 */
#include "components/wallet-core/safety/safety_error.h"

#include <fmt/format.h>

#include "components/wallet-core/store/wallet_error.h"

namespace tallwick::wallet_core::safety {

std::string SafetyError::text() const {
  // There is no default case, so compilers that check enum switches can point out a kind without a
  // text.
  switch (kind) {
    // Here left is in base units, while for OverUsdLimit it is in micro-dollars; mixing them up
    // would show a wrong amount.
    case Kind::OverLimit:
      return fmt::format("this would go over your sending limit; you can still send {} in the next 24 hours",
                         store::amount_text(left));
    case Kind::LargeToNewAddress:
      return "large payments to a new address wait 24 hours; schedule this payment instead";
    case Kind::PausedAfterReset:
      return "sending is paused for 24 hours because the safety settings were reset";
    case Kind::ScheduledNotFound:
      return "that scheduled payment was not found";
    case Kind::ScheduledNotReady:
      return "that scheduled payment's 24-hour wait has not ended yet (the wallet must also be synced)";
    case Kind::NotSynced:
      return "the wallet has not synced yet; try again once it has";
    case Kind::FileDamaged:
      return "the safety settings file is damaged or was changed outside this wallet";
    // The integer division rounds down: 12,999,999 gives 12.
    case Kind::OverUsdLimit:
      return fmt::format(
          "this would go over your daily sending limit for other coins; about ${} can still be sent in the "
          "next 24 hours",
          left / 1'000'000);
    case Kind::NoPrice:
      return "no price for this coin has loaded yet, so the sending limit can't be checked; check that price "
             "updates are on, then try again once prices load";
    case Kind::MoreThanScheduled:
      return "that is more than the scheduled payment; schedule the larger amount instead";
    case Kind::TooManySwapsToday:
      return "too many swaps were set up today; try again tomorrow";
    case Kind::TooManyUnusedSwaps:
      return "too many swaps were set up that never went ahead, so a new one can't be set up safely; finish "
             "or "
             "end the open ones first";
    case Kind::Storage:
      return fmt::format("could not read or write the safety settings: {}", detail);
  }
  // Reached only if kind holds a value outside the enumerators.
  return "spending-safety refusal";
}

}  // namespace tallwick::wallet_core::safety
