/*
 * Words each error by its kind, using just the fields that kind's factory sets.
 */
#include "components/pow-algos/pow_error.h"

#include <fmt/format.h>

namespace tallwick::pow_algos {

std::string PowError::text() const {
  switch (kind) {
    case Kind::RandomX:
      return "RandomX: " + message;
    case Kind::KawpowHeightTooHigh:
      return fmt::format("KawPow: height {} is beyond the reference's block numbers (2^31)", height);
    case Kind::KawpowEpochAllocation:
      return fmt::format("KawPow: the epoch {} context couldn't be allocated", epoch);
    case Kind::KawpowEpochTooHigh:
      return fmt::format("KawPow: epoch {} is past the last one the reference handles ({})", epoch,
                         kKawpowLastEpoch);
    case Kind::KawpowWrongEpoch:
      return fmt::format("KawPow: height {} isn't in epoch {}", height, epoch);
  }
  // Every listed kind has returned by now. With no default case, a compiler can warn when a new
  // kind lacks its text.
  return {};
}

}  // namespace tallwick::pow_algos
