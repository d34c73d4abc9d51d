/*
 * Turns a light client error into the sentence shown to the user and into a short form that names
 * its kind.
 */
#include "components/light/light_error.h"

namespace tallwick::light {

std::string LightError::text() const {
  switch (kind) {
    case Kind::Invalid:
      return "a node sent invalid data: " + detail;
    case Kind::Resource:
      return "this computer couldn't check a proof of work: " + detail;
    case Kind::Orphan:
      return "a header does not connect to any known header";
    case Kind::Db:
      return "header store error: " + detail;
    case Kind::Corrupt:
      return "header store is damaged: " + detail;
    case Kind::WrongNetwork:
      return "the header store belongs to a different network";
    case Kind::Outdated:
      return "the header store is from an older version";
    case Kind::Network:
      return detail;
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // about a kind left out.
  return detail;
}

std::string LightError::debug() const {
  static constexpr const char* kNames[] = {"Invalid", "Resource",     "Orphan",   "Db",
                                           "Corrupt", "WrongNetwork", "Outdated", "Network"};
  // Indexed by the enum's value, so the names must keep the enum's order.
  std::string name = kNames[static_cast<int>(kind)];
  switch (kind) {
    case Kind::Orphan:
    case Kind::WrongNetwork:
    case Kind::Outdated:
      return name;
    default:
      return name + "(" + detail + ")";
  }
}

std::string chain_error(const LightError& e) { return e.text(); }

}  // namespace tallwick::light
