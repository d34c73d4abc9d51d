// Test support of the wallet store: a fresh folder and the phrases the tests share.
#pragma once

#include <stdlib.h>

#include <filesystem>

namespace tallwick::wallet_core::store::testing {

// BIP-39 reference phrases: all-zero entropy and 0x7f repeated.
inline constexpr char kZeroPhrase[] =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
inline constexpr char kPhrase[] =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";

// A folder of its own, removed with the object.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/tw-store-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

}  // namespace tallwick::wallet_core::store::testing
