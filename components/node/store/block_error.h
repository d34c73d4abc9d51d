// The one error type of the chain store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "components/common/codec.h"
#include "components/consensus/model/block_rule_error.h"

namespace tallwick::node::chain {

struct BlockError {
  enum class Kind : uint8_t {
    Storage,
    UnknownParent,
    InvalidParent,
    KnownInvalid,
    Rule,
    DifferentChain,
    OlderFormat,
    Corrupt,
    Refused,
  };
  Kind kind = Kind::Storage;
  std::string detail;                             // Storage, Corrupt, Refused
  std::optional<consensus::BlockRuleError> rule;  // Rule

  static BlockError storage(std::string text) { return {Kind::Storage, std::move(text), {}}; }
  // A failure of the store or of a view over it, by its text.
  template <ErrorType E>
  static BlockError storage(const E& e) {
    return storage(e.text());
  }
  static BlockError corrupt(std::string text) { return {Kind::Corrupt, std::move(text), {}}; }
  static BlockError refused(std::string sentence) { return {Kind::Refused, std::move(sentence), {}}; }
  static BlockError of(const common::codec::CodecError& e) { return corrupt(e.text()); }
  static BlockError of(consensus::BlockRuleError e) { return {Kind::Rule, {}, std::move(e)}; }
  static BlockError plain(Kind k) { return {k, {}, {}}; }

  // The wrapped rule error of Rule; null for the other variants.
  const consensus::BlockRuleError* source() const { return rule ? &*rule : nullptr; }

  std::string text() const;
  bool operator==(const BlockError&) const = default;
};

template <class T>
using ChainResult = Result<T, BlockError>;

}  // namespace tallwick::node::chain
