// The one error of the light client, with the texts the user sees.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace tallwick::light {

struct LightError {
  enum class Kind : uint8_t { Invalid, Resource, Orphan, Db, Corrupt, WrongNetwork, Outdated, Network };
  Kind kind = Kind::Network;
  // Invalid, Resource, Corrupt, Network: the payload text; Db: SQLite's text.
  std::string detail;

  static LightError invalid(std::string t) { return {Kind::Invalid, std::move(t)}; }
  static LightError resource(std::string t) { return {Kind::Resource, std::move(t)}; }
  static LightError orphan() { return {Kind::Orphan, {}}; }
  static LightError db(std::string t) { return {Kind::Db, std::move(t)}; }
  static LightError corrupt(std::string t) { return {Kind::Corrupt, std::move(t)}; }
  static LightError wrong_network() { return {Kind::WrongNetwork, {}}; }
  static LightError outdated() { return {Kind::Outdated, {}}; }
  static LightError network(std::string t) { return {Kind::Network, std::move(t)}; }

  std::string text() const;
  // The variant name, with the payload in parentheses where there is one.
  std::string debug() const;
  bool operator==(const LightError&) const = default;
};

template <class T>
using LightResult = Result<T, LightError>;

// The error as the chain source hands it on: its display text.
std::string chain_error(const LightError& e);

}  // namespace tallwick::light
