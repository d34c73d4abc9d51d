/*
 * Exercises the sealed file functions against real files in a temporary folder. The fixture
 * derives one at-rest key from a fixed seed, and history() turns it into a FileKey for a given
 * name and network. The tests cover the blob layout and its size bounds, the refusal of blobs
 * moved between names or networks, and what becomes of plain, damaged and oversized files. Several
 * tests put raw bytes in place first and then compare what is on disk after the call, since
 * keeping the old content matters as much as the returned value.
 */
#include "components/wallet-core/keys/sealed_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "components/wallet-core/keys/at_rest.h"
#include "components/wallet-core/keys/keys_testing.h"

namespace tallwick::wallet_core {
namespace {

using testing::put;
using testing::slurp;

namespace fs = std::filesystem;

std::string str(const SecretBytes& b) { return std::string(b.view().begin(), b.view().end()); }

Secret<64> seed() {
  Secret<64> s;
  // The largest value is 3 * 63 = 189, so nothing is cut off by the cast.
  for (std::size_t i = 0; i < 64; ++i) s.data()[i] = static_cast<uint8_t>(3 * i);
  return s;
}

class SealedFileTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    key_ = at_rest::derive_key(seed(), "mainnet");
  }
  // Only the network text varies here; the key material stays that of the fixture. A mismatch
  // between two networks therefore comes from the associated data and not from the key.
  FileKey history(std::string_view name, std::string_view network = "mainnet") {
    AtRestKey k{std::string(network), key_.key};
    return *at_rest::file_key(k, dir_, name);
  }
  // Counts what is in the folder, so a leftover temporary file would show up.
  std::size_t entries() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++n;
    return n;
  }
  AtRestKey key_;
};

TEST_F(SealedFileTest, KeyContextAndLayout) {
  auto swaps =
      at_rest::make_file_key(dir_, "swaps.sealed", seed().view(), "tallwick/swap-records/v1", "mainnet");
  ASSERT_TRUE(swaps.has_value());
  // The first v1 belongs to the label and the second is added by make_file_key.
  EXPECT_EQ(swaps->context, "tallwick/swap-records/v1|v1|mainnet");
  EXPECT_EQ(swaps->limit, 4194304u);
  FileKey eth = history("eth_history.json");
  EXPECT_EQ(eth.context, "history|eth_history.json|v1|mainnet");
  EXPECT_EQ(eth.limit, 67108864u);

  ASSERT_TRUE(at_rest::seal_to_file(*swaps, as_bytes("records")).has_value());
  std::string blob = slurp(swaps->path);
  // Seven bytes of content plus 1 for the version, 24 for the nonce and 16 for the tag.
  ASSERT_EQ(blob.size(), 7u + 41u);
  EXPECT_EQ(blob[0], '\x01');
  // The sealed file must be readable and writable by its owner alone.
  EXPECT_EQ(fs::status(swaps->path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto opened = at_rest::open_blob(swaps->key, as_bytes(blob), swaps->context, swaps->limit);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(str(*opened), "records");
  // Two writes of the same content differ (fresh nonces) and both open.
  ASSERT_TRUE(at_rest::seal_to_file(*swaps, as_bytes("records")).has_value());
  EXPECT_NE(slurp(swaps->path), blob);
  EXPECT_EQ(str(**at_rest::open_sealed_file(*swaps)), "records");
  // After two writes only the target remains: the second replaced the first and no temporary was
  // left behind.
  EXPECT_EQ(entries(), 1u);
}

// Works on blobs in memory, so a fixed key and nonce are enough and the sizes can be checked
// exactly.
TEST_F(SealedFileTest, BlobBounds) {
  Secret<32> k(ByteArray<32>{1});
  ByteArray<24> nonce{7};
  Bytes empty = at_rest::seal_blob(k, nonce, {}, "ad");
  ASSERT_EQ(empty.size(), 41u);
  // Empty content is valid: the blob is just overhead, and opening it gives an engaged optional
  // with nothing inside.
  EXPECT_TRUE(at_rest::open_blob(k, empty, "ad", 10).has_value());
  // Every blob shorter than the header and tag is refused before decryption.
  for (std::size_t n = 0; n < 41; ++n)
    EXPECT_FALSE(at_rest::open_blob(k, ByteView(empty).first(n), "ad", 10));
  // Only the version byte changes, so the refusal doesn't depend on the size.
  Bytes other = empty;
  other[0] = 0x02;
  EXPECT_FALSE(at_rest::open_blob(k, other, "ad", 10));
  Bytes ten = at_rest::seal_blob(k, nonce, Bytes(10, 5), "ad");
  EXPECT_TRUE(at_rest::open_blob(k, ten, "ad", 10));
  // The blob has 51 bytes, and 51 - 41 = 10 exceeds a limit of 9, though the same blob opened with
  // a limit of 10 just above.
  EXPECT_FALSE(at_rest::open_blob(k, ten, "ad", 9));
  // Right key and size, but one letter of the associated data differs, so authentication fails.
  EXPECT_FALSE(at_rest::open_blob(k, ten, "ae", 10));
}

TEST_F(SealedFileTest, RejectedCopies) {
  // The valid file written here is the source for both mismatches below.
  FileKey eth = history("eth_history.json");
  ASSERT_TRUE(at_rest::write_file(eth, as_bytes("{\"a\":1}")).has_value());
  // Another network: the associated data differs.
  auto r = at_rest::open_sealed_file(history("eth_history.json", "testnet"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "the file eth_history.json is damaged or isn't this wallet's");
  // Copied under another name: label and key differ.
  fs::copy_file(eth.path, dir_ / "sol_history.json");
  r = at_rest::open_sealed_file(history("sol_history.json"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "the file sol_history.json is damaged or isn't this wallet's");
  // 25 bytes (no tag) and limit + 42 bytes are rejected.
  FileKey small = history("xmr_scan.json");
  // With a limit of 4 the largest acceptable file is 4 + 41 = 45 bytes; the second blob below has
  // 46.
  small.limit = 4;
  put(small.path, std::string("\x01") + std::string(24, 'n'));
  EXPECT_EQ(at_rest::open_sealed_file(small).error().kind, SealError::Kind::Rejected);
  put(small.path, std::string("\x01") + std::string(4 + 41, 'n'));
  EXPECT_EQ(at_rest::open_sealed_file(small).error().kind, SealError::Kind::Rejected);
  // The outer result is a success, and the inner optional is empty because the file doesn't exist.
  EXPECT_FALSE(*at_rest::open_sealed_file(history("missing.json")));
}

TEST_F(SealedFileTest, LimitOnWrite) {
  FileKey k = history("btc-birthday.sealed");
  // Lowering the limit on the key lets the boundary be tested with 16 and 17 bytes instead of many
  // megabytes.
  k.limit = 16;
  EXPECT_TRUE(at_rest::seal_to_file(k, Bytes(16, 1)).has_value());
  auto r = at_rest::seal_to_file(k, Bytes(17, 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "could not read or write btc-birthday.sealed would be too large");
}

TEST_F(SealedFileTest, PlainFiles) {
  struct Row {
    const char* content;
    bool plain;
  };
  // White space before the bracket is skipped, but a 0x01 or a byte order mark is itself the first
  // significant byte and makes the file not plain. Empty and blank files never reach a bracket.
  const Row rows[] = {{" \r\n\t{\"a\":1}", true}, {"[1]", true},
                      {"\x01{", false},           {"", false},
                      {"  \n ", false},           {"\xef\xbb\xbf{}", false}};
  for (const auto& r : rows) {
    put(dir_ / "f.json", r.content);
    EXPECT_EQ(*at_rest::is_plain_file(dir_ / "f.json"), r.plain) << r.content;
  }
  EXPECT_FALSE(*at_rest::is_plain_file(dir_ / "none.json"));

  FileKey eth = history("eth_history.json");
  put(eth.path, "{\"old\":true}");
  auto w = at_rest::write_file(eth, as_bytes("new"));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().text(), "eth_history.json could not be encrypted: the plain file is still in place");
  // The refused write must leave the plain content exactly as it was.
  EXPECT_EQ(slurp(eth.path), "{\"old\":true}");

  auto sealed = at_rest::seal_plain_files(eth);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_TRUE(*sealed);
  // The file now starts with the version byte, so a second call finds nothing to convert. That
  // makes the conversion harmless to repeat.
  EXPECT_FALSE(*at_rest::seal_plain_files(eth));
  EXPECT_EQ(str(**at_rest::open_sealed_file(eth)), "{\"old\":true}");

  // Read: a plain file is sealed on the way, or set aside when asked.
  FileKey sol = history("sol_history.json");
  put(sol.path, "{\"sol\":1}");
  auto out = at_rest::read_file(sol, false);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->kind, ReadOutcome::Kind::Content);
  EXPECT_EQ(str(out->content), "{\"sol\":1}");
  FileKey btc = history("btc-birthday.sealed");
  put(btc.path, "{\"h\":5}");
  out = at_rest::read_file(btc, true);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->kind, ReadOutcome::Kind::SetAside);
  EXPECT_FALSE(fs::exists(btc.path));
  // The suffix ends in the current time, so only the fixed part of the name is compared.
  EXPECT_EQ(out->aside.filename().string().rfind("btc-birthday.sealed.plain-", 0), 0u);
  EXPECT_EQ(slurp(out->aside), "{\"h\":5}");
  // Setting aside moved the file away, so the next read finds nothing under the old name.
  EXPECT_EQ(at_rest::read_file(btc, true)->kind, ReadOutcome::Kind::Missing);
}

TEST_F(SealedFileTest, DamagedFileIsSetAsideNeverDeleted) {
  FileKey eth = history("eth_history.json");
  ASSERT_TRUE(at_rest::write_file(eth, as_bytes("content")).has_value());
  std::string blob = slurp(eth.path);
  // Index 30 lies past the 25-byte header, inside the seven ciphertext bytes at 25 to 31. The
  // version byte is intact, so it is the tag check that fails.
  blob[30] ^= 1;
  put(eth.path, blob);
  auto out = at_rest::read_file(eth, false);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->kind, ReadOutcome::Kind::SetAside);
  EXPECT_EQ(out->aside.filename().string().rfind("eth_history.json.damaged-", 0), 0u);
  // The renamed file keeps the damaged bytes unchanged.
  EXPECT_EQ(slurp(out->aside), blob);
  EXPECT_FALSE(fs::exists(eth.path));
}

TEST_F(SealedFileTest, TooLargePlainFileIsLeftInPlace) {
  FileKey eth = history("eth_history.json");
  {
    std::ofstream o(eth.path, std::ios::binary);
    o << "{";
    // Writing one byte at offset 67108864 makes the file 67108865 bytes long, one over the history
    // limit, without writing the gap. The leading brace makes it count as plain, so the call gets
    // as far as the bounded read.
    o.seekp(67108864);
    o << "}";
  }
  auto r = at_rest::seal_plain_files(eth);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "eth_history.json is damaged and can't be encrypted: it is too large");
  EXPECT_EQ(fs::file_size(eth.path), 67108865u);
}

}  // namespace
}  // namespace tallwick::wallet_core
