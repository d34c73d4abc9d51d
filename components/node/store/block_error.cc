/*
 * Turns a chain store error into one sentence: a fixed one for the kinds that carry no data,
 * otherwise one built from `detail` or the wrapped rule error.
 */
#include "components/node/store/block_error.h"

#include <fmt/format.h>

namespace tallwick::node::chain {

std::string BlockError::text() const {
  switch (kind) {
    case Kind::Storage:
      return fmt::format("storage error: {}", detail);
    case Kind::UnknownParent:
      return "block's parent is unknown";
    case Kind::InvalidParent:
      return "block builds on an invalid block";
    case Kind::KnownInvalid:
      return "block was already found invalid";
    case Kind::Rule:
      // A Rule error built without its rule gives the bare prefix instead of reading an empty
      // optional.
      return fmt::format("invalid block: {}", rule ? rule->text() : std::string());
    case Kind::DifferentChain:
      return "this data directory holds a different chain (another network, or an older test chain)";
    case Kind::OlderFormat:
      return "this data directory holds chain data from an older version of Tallwick; move it aside and "
             "sync again";
    case Kind::Corrupt:
      return fmt::format("chain data is corrupt: {}", detail);
    case Kind::Refused:
      return detail;
  }
  // Reached just when `kind` holds a value outside the enum.
  return detail;
}

}  // namespace tallwick::node::chain
