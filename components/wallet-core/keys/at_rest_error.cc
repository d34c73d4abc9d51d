/*
 * Turns the errors of files kept at rest into one-line texts, with names and details inserted
 * exactly as the caller stored them.
 */
#include "components/wallet-core/keys/at_rest_error.h"

#include <fmt/format.h>

namespace tallwick::wallet_core {

std::string SealError::text() const {
  if (kind == Kind::Rejected) return fmt::format("the file {} is damaged or isn't this wallet's", detail);
  return fmt::format("could not read or write {}", detail);
}

std::string AtRestError::text() const {
  switch (kind) {
    case Kind::Plain:
      return fmt::format("{} isn't encrypted, though this wallet's history is", name);
    case Kind::NoCipher:
      return "this build can't encrypt the wallet's history";
    case Kind::NotThisWallet:
      return fmt::format("{} is damaged or isn't this wallet's", name);
    case Kind::EncryptFailed:
      return fmt::format("{} could not be encrypted: {}", name, detail);
    case Kind::Damaged:
      return fmt::format("{} is damaged and can't be encrypted: {}", name, detail);
    case Kind::Io:
      return fmt::format("could not read or write {}: {}", name, detail);
    // AtRestError::file leaves name and detail empty, so the whole text comes from the wrapped
    // SealError.
    case Kind::File:
      return seal.text();
  }
  // Reached only when kind holds a value outside the enumerators, since each listed case returns.
  return "file error";
}

}  // namespace tallwick::wallet_core
