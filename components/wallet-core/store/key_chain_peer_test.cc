// The wallet's key chains against @scure/bip39 and @scure/bip32 from npm,
// run under node: the same phrase gives the same seed and, along every
// chain's path, the same public key.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "components/wallet-core/store/key_chain.h"
#include "platform/bitcoin/bip39.h"

namespace tallwick::wallet_core::store {
namespace {

namespace fs = std::filesystem;

// Pinned versions, installed once into a cache folder beside the test binary.
constexpr const char* kPackages = "@scure/bip32@1.7.0 @scure/bip39@1.6.0";

// Gives back what the command printed. A non-zero end puts FAILED and the status from pclose in
// front, which callers look for; that is a wait status, so on Linux an exit code of 1 shows as
// 256.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int rc = ::pclose(p);
  if (rc != 0) out = "FAILED(" + std::to_string(rc) + "): " + out;
  return out;
}

// Prints the seed in hex on the first line, then one public key per path in argument order. The
// test reads the lines back in that order.
const char* kScript = R"JS(
const { mnemonicToSeedSync, validateMnemonic } = require('@scure/bip39');
const { wordlist } = require('@scure/bip39/wordlists/english');
const { HDKey } = require('@scure/bip32');
const [phrase, ...paths] = process.argv.slice(2);
if (!validateMnemonic(phrase, wordlist)) throw new Error('invalid phrase');
const seed = mnemonicToSeedSync(phrase);
console.log(Buffer.from(seed).toString('hex'));
const root = HDKey.fromMasterSeed(seed);
for (const p of paths) console.log(Buffer.from(root.derive(p).publicKey).toString('hex'));
)JS";

TEST(KeyChainPeer, ScureDerivesTheSameKeysAlongEveryChain) {
  const fs::path cache = fs::current_path() / "npm-peer-cache";
  fs::create_directories(cache);
  // Only the first run needs npm and the network; later runs find the folder and skip the install.
  if (!fs::exists(cache / "node_modules" / "@scure" / "bip32")) {
    const std::string out = run("timeout 180 npm install --prefix '" + cache.string() +
                                "' --no-audit --no-fund --no-save " + kPackages + " 2>&1");
    ASSERT_EQ(out.rfind("FAILED", 0), std::string::npos) << out;
  }
  // The temporary stream closes at the end of this statement, so the script is on disk before node
  // starts.
  std::ofstream(cache / "derive.js") << kScript;

  const std::string phrase = "legal winner thank year wave sausage worth useful legal winner thank yellow";
  std::vector<std::string> paths;
  std::vector<Key33> mine;
  // Two networks, six chains and three indexes make 36 paths; 0x7fffffff is the last index below
  // the hardened range.
  for (Network n : {Network::Mainnet, Network::Testnet}) {
    const KeySet keys(*platform::bitcoin::bip39::phrase_to_seed(phrase), n);
    for (KeyChain c : {KeyChain::Receive, KeyChain::Change, KeyChain::Vote, KeyChain::Plan, KeyChain::Heir,
                       KeyChain::Swap})
      for (uint32_t i : {0u, 7u, 0x7fffffffu}) {
        paths.push_back(chain_path(keys.coin, c, i));
        mine.push_back(*wallet::public_key_of(*wallet::derive_chain_key(keys, c, i)));
      }
  }
  std::string cmd = "cd '" + cache.string() + "' && timeout 60 node derive.js '" + phrase + "'";
  // Hardened steps carry an apostrophe, which would end a single-quoted shell word, so paths go in
  // double quotes.
  for (const auto& p : paths) cmd += " \"" + p + "\"";
  std::istringstream lines(run(cmd + " 2>&1"));
  std::string seed_hex;
  std::getline(lines, seed_hex);
  // A failed run stops here with its first line shown, before 36 key mismatches can follow.
  ASSERT_EQ(seed_hex, hex::encode(*platform::bitcoin::bip39::phrase_to_seed(phrase))) << seed_hex;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::string got;
    // If the script printed too few lines, got stays empty and the comparison names the path.
    std::getline(lines, got);
    EXPECT_EQ(got, hex::encode(mine[i])) << paths[i];
  }
}

}  // namespace
}  // namespace tallwick::wallet_core::store
