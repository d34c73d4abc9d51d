// The errors of files kept at rest: sealed side files and the encrypted
// databases. Names in texts are file names only, never folders.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace tallwick::wallet_core {

struct SealError {
  enum class Kind : uint8_t { Failed, Rejected };
  Kind kind = Kind::Failed;
  std::string detail;  // Failed: the reason; Rejected: the file name
  std::string text() const;
};

struct AtRestError {
  enum class Kind : uint8_t { Plain, NoCipher, NotThisWallet, EncryptFailed, Damaged, Io, File };
  Kind kind;
  std::string name;
  std::string detail;
  SealError seal;  // File
  std::string text() const;

  static AtRestError of(Kind k, std::string name, std::string detail = {}) {
    return AtRestError{k, std::move(name), std::move(detail), {}};
  }
  static AtRestError file(SealError e) { return AtRestError{Kind::File, "", "", std::move(e)}; }
};

// A step of SQLite that failed, in SQLite's own words.
struct SqliteError {
  enum class Kind : uint8_t { Failed };
  Kind kind = Kind::Failed;
  std::string detail;

  static SqliteError failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  std::string text() const { return detail; }
};

}  // namespace tallwick::wallet_core
