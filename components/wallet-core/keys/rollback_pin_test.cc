/*
 * Runs the rollback record against an in-memory store, whose entries a test can overwrite or make
 * fail, and against real files in a temporary folder. The fixture opens one context on a fresh
 * store before each test, so an install id is already written when a test begins. From there the
 * tests cover naming, merging, damage, the verdict table, path tags, and the choice between
 * keychain and settings folder; that last part changes environment variables, which EnvGuard puts
 * back.
 */
#include "components/wallet-core/keys/rollback_pin.h"
#include "components/wallet-core/keys/keys_testing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace tallwick::wallet_core {
namespace {

namespace fs = std::filesystem;
using common::Network;
using V = RollbackVerdict;

// A store in memory, with a switch that makes every call fail.
class MemoryStore : public PinStore {
 public:
  // `silent` is looked at first and stands for a keychain that gives no answer; an unknown name is
  // a success holding nothing, as PinStore asks.
  Result<std::optional<std::string>, PinStoreError> read(std::string_view name) override {
    if (silent) return fail(PinStoreError{PinStoreError::Kind::NoAnswer, ""});
    if (failing) return fail(PinStoreError{PinStoreError::Kind::Failed, "broken"});
    auto it = entries.find(std::string(name));
    if (it == entries.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
  // Only `failing` stops a write; `silent` does not touch it.
  Result<void, PinStoreError> write(std::string_view name, std::string_view text) override {
    if (failing) return fail(PinStoreError{PinStoreError::Kind::Failed, "broken"});
    entries[std::string(name)] = std::string(text);
    return {};
  }
  uint8_t kind() const override { return 0; }
  std::map<std::string, std::string> entries;
  bool failing = false;
  bool silent = false;
};

Secret<64> seed(uint8_t v) {
  Secret<64> s;
  for (std::size_t i = 0; i < 64; ++i) s.data()[i] = static_cast<uint8_t>(v ^ i);
  return s;
}

// Zero padding makes text order follow number order, so folder_id(3) sorts before folder_id(5) in
// the record's map.
std::string folder_id(int n) { return fmt::format("{:032x}", n); }

class RollbackPinTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    mem_ = std::make_shared<MemoryStore>();
    // Opening writes a new random install id into `mem_`; tests compare with ctx_.install because
    // the value changes from run to run.
    ctx_ = *rollback_pin::open(mem_, seed(1), Network::Testnet);
  }

  // `install` has to be filled in, or the record written from this update would not load again.
  Stored update(std::map<std::string, uint64_t> gens) {
    Stored u;
    u.generations = std::move(gens);
    u.install = ctx_.install;
    return u;
  }
  LoadedPin::Kind load_kind() { return rollback_pin::load(ctx_)->kind; }

  std::shared_ptr<MemoryStore> mem_;
  PinContext ctx_;
};

TEST_F(RollbackPinTest, ContextNamesAndInstall) {
  EXPECT_TRUE(rollback_pin::is_folder_id(ctx_.install));
  EXPECT_EQ(mem_->entries["install"], ctx_.install);
  EXPECT_EQ(ctx_.entry.rfind("wallet-testnet-", 0), 0u);
  // 15 characters of "wallet-testnet-" and 32 hex digits for the 16-byte record id.
  EXPECT_EQ(ctx_.entry.size(), 15u + 32u);
  // The same install is kept; another wallet or network gets another entry.
  auto again = *rollback_pin::open(mem_, seed(1), Network::Testnet);
  EXPECT_EQ(again.install, ctx_.install);
  EXPECT_EQ(again.entry, ctx_.entry);
  EXPECT_NE(rollback_pin::open(mem_, seed(2), Network::Testnet)->entry, ctx_.entry);
  // Comparing past the prefix shows that the id itself differs, not just the network's name in
  // front of it.
  EXPECT_NE(rollback_pin::open(mem_, seed(1), Network::Mainnet)->entry.substr(15), ctx_.entry.substr(15));
  // Anything but 32 lower-case hex digits is replaced.
  for (const char* bad : {"ABCDEF00000000000000000000000000", "short", ""}) {
    mem_->entries["install"] = bad;
    auto c = *rollback_pin::open(mem_, seed(1), Network::Testnet);
    EXPECT_TRUE(rollback_pin::is_folder_id(c.install));
    // The replacement must also reach the store, or the next open would draw yet another id.
    EXPECT_EQ(mem_->entries["install"], c.install);
  }
  mem_->failing = true;
  auto broken = rollback_pin::open(mem_, seed(1), Network::Testnet);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, RollbackPinError::Kind::Store);
  EXPECT_EQ(broken.error().text(), "broken");
}

// The store's failures come back as the store said them, from opening and
// from writing alike; the two of our own have fixed texts.
TEST_F(RollbackPinTest, ErrorTexts) {
  mem_->failing = true;
  auto written = rollback_pin::store(ctx_, update({{folder_id(1), 1}}));
  ASSERT_FALSE(written);
  ASSERT_EQ(written.error().kind, RollbackPinError::Kind::Store);
  EXPECT_EQ(written.error().store->kind, PinStoreError::Kind::Failed);
  EXPECT_EQ(written.error().text(), "broken");
  mem_->failing = false;
  mem_->silent = true;
  auto silent = rollback_pin::open(mem_, seed(1), Network::Testnet);
  ASSERT_FALSE(silent);
  // The detail is empty, so this text comes from the NoAnswer kind alone.
  EXPECT_EQ(silent.error().text(), "the keychain didn't answer");

  using K = RollbackPinError::Kind;
  EXPECT_EQ(RollbackPinError::of(K::KeyDerivation).text(), "key derivation");
  EXPECT_EQ(RollbackPinError::of(K::Random).text(), "the operating system's random number generator failed");
}

TEST_F(RollbackPinTest, StoreMergesAndOnlyGrows) {
  EXPECT_EQ(load_kind(), LoadedPin::Kind::Absent);
  Stored u = update({{folder_id(1), 5}});
  u.tags[folder_id(1)] = "0123456789abcdef";
  u.finality = FinalityMark{7, 3};
  u.swap_next = 9;
  u.sealed = true;
  ASSERT_TRUE(rollback_pin::store(ctx_, u).has_value());
  // This update is lower or unset in everything but finality.source, 9 against 3, so that is the
  // one value the merge may change.
  Stored lower = update({{folder_id(1), 2}});
  lower.finality = FinalityMark{5, 9};
  lower.swap_next = 4;
  auto r = rollback_pin::store(ctx_, lower);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->generations.at(folder_id(1)), 5u);
  EXPECT_EQ(r->finality, (FinalityMark{7, 9}));
  EXPECT_EQ(r->swap_next, 9u);
  EXPECT_TRUE(r->sealed);
  EXPECT_EQ(r->tags.at(folder_id(1)), "0123456789abcdef");
  auto loaded = rollback_pin::load(ctx_);
  ASSERT_EQ(loaded->kind, LoadedPin::Kind::Present);
  EXPECT_EQ(loaded->record, *r);
  // Compact, keys in order.
  EXPECT_EQ(mem_->entries[ctx_.entry].rfind("{\"v\":3,\"generations\":[[\"", 0), 0u);
}

TEST_F(RollbackPinTest, NinthFolderDropsTheOldestNotUpdated) {
  std::map<std::string, uint64_t> gens;
  // Folders 3 and 5 tie at generation 1, below the 10 of the rest, so the next drop must choose
  // between them.
  for (int i = 1; i <= 8; ++i) gens[folder_id(i)] = i == 3 || i == 5 ? 1 : 10;
  Stored u = update(gens);
  u.tags[folder_id(3)] = "00000000000000aa";
  ASSERT_TRUE(rollback_pin::store(ctx_, u).has_value());
  auto r = *rollback_pin::store(ctx_, update({{folder_id(9), 1}}));
  EXPECT_EQ(r.generations.size(), 8u);
  EXPECT_FALSE(r.generations.count(folder_id(3)));  // equal generations: the lowest id goes
  EXPECT_TRUE(r.generations.count(folder_id(5)));
  // Folder 3 held the only tag, so dropping it must leave none.
  EXPECT_TRUE(r.tags.empty());
  // A folder named in the update stays even when it is the oldest.
  r = *rollback_pin::store(ctx_, update({{folder_id(5), 1}, {folder_id(10), 50}}));
  EXPECT_TRUE(r.generations.count(folder_id(5)));
  // Folders 5 and 9 are both at 1 now, but only 9 is missing from the update, so 9 makes room for
  // 10.
  EXPECT_FALSE(r.generations.count(folder_id(9)));
}

TEST_F(RollbackPinTest, DamagedRecords) {
  Stored u = update({{folder_id(1), 5}});
  u.tags[folder_id(1)] = "0123456789abcdef";
  ASSERT_TRUE(rollback_pin::store(ctx_, u).has_value());
  const std::string good = mem_->entries[ctx_.entry];
  // Puts a text straight into the store, past the merge, and reports how load() judges it.
  auto with = [&](std::string text) {
    mem_->entries[ctx_.entry] = std::move(text);
    return load_kind();
  };
  EXPECT_EQ(with(good), LoadedPin::Kind::Present);
  // An extra key is skipped; the MAC still holds.
  EXPECT_EQ(with(good.substr(0, good.size() - 1) + ",\"note\":[1,2]}"), LoadedPin::Kind::Present);
  // Any changed character of the record proper (a renamed "finality" key
  // holding null reads as the missing, equal mark).
  const std::size_t fin = good.find("\"finality\"");
  for (std::size_t i = 0; i < good.size(); ++i) {
    // These are the eight letters between the quotes of "finality".
    if (i > fin && i < fin + 9) continue;
    std::string t = good;
    t[i] = t[i] == '1' ? '2' : '1';
    EXPECT_NE(with(t), LoadedPin::Kind::Present) << i;
  }
  // Nine generations, or a tag of a folder not in generations, even with a
  // right MAC.
  Stored nine = u;
  // The text is made by to_json(), which neither merges nor drops folders, so all nine reach it
  // with a correct MAC.
  for (int i = 2; i <= 9; ++i) nine.generations[folder_id(i)] = 1;
  EXPECT_EQ(with(rollback_pin::to_json(ctx_, nine)), LoadedPin::Kind::Damaged);
  Stored stray = u;
  stray.tags[folder_id(7)] = "0123456789abcdef";
  EXPECT_EQ(with(rollback_pin::to_json(ctx_, stray)), LoadedPin::Kind::Damaged);
  // Replaces the closing brace to repeat the "v" key; a repeated key damages the record even with
  // the same value.
  EXPECT_EQ(with(good.substr(0, good.size() - 1) + ",\"v\":3}"), LoadedPin::Kind::Damaged);
  // Another wallet's record under this name does not check out.
  auto other = *rollback_pin::open(mem_, seed(5), Network::Testnet);
  // The seed differs, so the MAC key and the entry name both differ from those of `ctx_`.
  EXPECT_EQ(with(rollback_pin::to_json(other, u)), LoadedPin::Kind::Damaged);
}

// The record used holds folder 1 at generation 5, and the rows vary the safety file around it. Id
// 88 stands for an earlier install of this computer and 77 for a foreign one.
TEST_F(RollbackPinTest, Verdicts) {
  const std::string here = ctx_.install, elsewhere = folder_id(77);
  ctx_.other_installs = {folder_id(88)};
  LoadedPin none, damaged, rec;
  damaged.kind = LoadedPin::Kind::Damaged;
  rec.kind = LoadedPin::Kind::Present;
  rec.record.generations[folder_id(1)] = 5;
  auto safety = [](bool readable, std::optional<std::string> folder, uint64_t gen, std::string pinned) {
    return SafetyFacts{readable, std::move(folder), gen, std::move(pinned)};
  };
  struct Row {
    const char* what;
    const LoadedPin& loaded;
    bool upgraded;
    SafetyFacts s;
    std::optional<std::string> meta;
    V want;
  };
  // The first row would be Fine but for the flag, which shows that the flag outranks the record.
  const Row rows[] = {
      {"upgraded now", rec, true, safety(true, folder_id(1), 5, here), {}, V::OlderCopy},
      {"no record, pinned here", none, false, safety(true, folder_id(1), 5, here), {}, V::RecordMissing},
      {"damaged, pinned here", damaged, false, safety(true, folder_id(1), 5, here), {}, V::RecordMissing},
      {"no record, never pinned", none, false, safety(true, folder_id(1), 5, ""), {}, V::Fine},
      {"no record, unreadable", none, false, safety(false, {}, 0, ""), {}, V::Fine},
      {"no record, pinned elsewhere", none, false, safety(true, folder_id(1), 5, elsewhere), {}, V::Fine},
      {"safety unreadable", rec, false, safety(false, {}, 0, ""), {}, V::OlderCopy},
      {"no folder", rec, false, safety(true, {}, 5, here), {}, V::OlderCopy},
      {"meta differs", rec, false, safety(true, folder_id(1), 5, here), folder_id(2), V::OlderCopy},
      {"older generation", rec, false, safety(true, folder_id(1), 4, here), folder_id(1), V::OlderCopy},
      {"same generation", rec, false, safety(true, folder_id(1), 5, here), folder_id(1), V::Fine},
      {"newer, other install of here", rec, false, safety(true, folder_id(1), 6, folder_id(88)), {}, V::Fine},
      {"pinned by a stranger", rec, false, safety(true, folder_id(1), 6, elsewhere), {}, V::OlderCopy},
      {"unknown folder, never pinned", rec, false, safety(true, folder_id(3), 1, ""), {}, V::Fine},
      {"unknown folder, pinned here", rec, false, safety(true, folder_id(3), 1, here), {}, V::RecordMissing},
      {"unknown folder, other install",
       rec,
       false,
       safety(true, folder_id(3), 1, folder_id(88)),
       {},
       V::Fine},
      {"unknown folder, stranger", rec, false, safety(true, folder_id(3), 1, elsewhere), {}, V::OlderCopy},
  };
  for (const auto& r : rows)
    EXPECT_EQ(rollback_pin::verdict(ctx_, r.loaded, r.upgraded, r.s, r.meta), r.want) << r.what;
}

TEST_F(RollbackPinTest, TagsAndGroups) {
  std::string tag = rollback_pin::path_tag(ctx_, dir_);
  EXPECT_EQ(tag.size(), 16u);
  EXPECT_EQ(rollback_pin::path_tag(ctx_, dir_ / "." / ""), tag);  // canonical path
  Stored u = update({{folder_id(4), 1}});
  u.tags[folder_id(4)] = tag;
  Stored r = *rollback_pin::store(ctx_, u);
  EXPECT_EQ(rollback_pin::folder_by_path_tag(r, tag), folder_id(4));
  EXPECT_EQ(rollback_pin::folder_generation(r, folder_id(4)), 1u);
  EXPECT_FALSE(rollback_pin::folder_generation(r, folder_id(5)));
  // With no groups entry yet, the call succeeds and says false.
  EXPECT_FALSE(*rollback_pin::groups_match(ctx_));
  ASSERT_TRUE(rollback_pin::write_groups(ctx_).has_value());
  EXPECT_TRUE(*rollback_pin::groups_match(ctx_));
  EXPECT_EQ(mem_->entries[ctx_.entry + "-groups"].size(), 32u);
}

TEST_F(RollbackPinTest, FolderStoreFiles) {
  FolderStore store(dir_ / "config" / "tallwick" / "pins");
  // The folder does not exist yet; that reads as no entry and not as a failure.
  EXPECT_FALSE(*store.read("install"));
  ASSERT_TRUE(store.write("install", "abc").has_value());
  EXPECT_EQ(**store.read("install"), "abc");
  EXPECT_EQ(fs::status(store.folder()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(store.folder() / "install.pin").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The names become file names, so upper case, dots, slashes and the empty name are refused for
  // both writing and reading.
  for (const char* bad : {"Install", "../x", "a.b", "a/b", ""}) {
    EXPECT_EQ(store.write(bad, "x").error().text(), "bad account name") << bad;
    EXPECT_EQ(store.read(bad).error().text(), "bad account name") << bad;
  }
  // A file of exactly the limit is read; one byte more or bytes that are not
  // UTF-8 read as absent.
  ASSERT_TRUE(store.write("big", std::string(2048, 'a')).has_value());
  EXPECT_EQ((*store.read("big"))->size(), 2048u);
  // The write of 2049 bytes succeeds; the limit is applied when reading.
  ASSERT_TRUE(store.write("big", std::string(2049, 'a')).has_value());
  EXPECT_FALSE(*store.read("big"));
  ASSERT_TRUE(store.write("bin", "\xff\xfe").has_value());
  EXPECT_FALSE(*store.read("bin"));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(store.folder())) ++files;
  // The three are install, big and bin; the refused names left nothing.
  EXPECT_EQ(files, 3u);  // no temporaries left behind

  // The whole record through the folder store.
  auto ctx = rollback_pin::open(std::make_shared<FolderStore>(store.folder()), seed(1), Network::Regtest);
  // "install" still held "abc", which is no valid id, so open() has replaced it by now.
  ASSERT_TRUE(ctx.has_value());
  // The record names the fixture's install and not this context's; loading asks only that the id
  // is well formed.
  ASSERT_TRUE(rollback_pin::store(*ctx, update({{folder_id(1), 3}})).has_value());
  EXPECT_EQ(rollback_pin::load(*ctx)->kind, LoadedPin::Kind::Present);
  fs::remove(store.folder() / (ctx->entry + ".pin"));
  // A deleted file is an absent record, not a damaged one.
  EXPECT_EQ(rollback_pin::load(*ctx)->kind, LoadedPin::Kind::Absent);
}

// Saves one environment variable and puts it back at the end of the scope, also when an ASSERT
// leaves the test early. `name` is kept as a pointer, so it must outlive the guard; string
// literals do.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // The value is copied, as a later setenv may invalidate what getenv returned. Nothing stored
    // means the variable was not set, and the destructor then unsets it.
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(RollbackPinTest, SettingsFolderChoice) {
  // Both guards come before the first setenv, or they would save the test's own values.
  EnvGuard xdg("XDG_CONFIG_HOME"), home("HOME");
  ::setenv("HOME", dir_.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
  // A relative XDG_CONFIG_HOME is passed over in favour of $HOME/.config.
  EXPECT_EQ(rollback_pin::settings_folder(dir_ / "wallets" / "main"), dir_ / ".config" / "tallwick" / "pins");
  ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);
  EXPECT_EQ(rollback_pin::settings_folder(dir_ / "wallets" / "main"), dir_ / "xdg" / "tallwick" / "pins");
  ::unsetenv("XDG_CONFIG_HOME");
  fs::path inside = dir_ / ".config" / "tallwick" / "pins" / "w";
  // The wallet folder lies inside the pins folder, so the pins go beside it, at its own name plus
  // "-pins".
  EXPECT_EQ(rollback_pin::settings_folder(inside), dir_ / ".config" / "tallwick" / "pins" / "w-pins");
  // The other way round: here the wallet folder would contain the pins.
  EXPECT_EQ(rollback_pin::settings_folder(dir_ / ".config"), dir_ / ".config-pins");
  ::unsetenv("HOME");
  EXPECT_EQ(rollback_pin::settings_folder(dir_ / "w"), dir_ / "w-pins");
  // The root has no name to build a neighbour from, so nothing is left to use.
  EXPECT_FALSE(rollback_pin::settings_folder("/"));
}

TEST_F(RollbackPinTest, StoreChoiceWhenTheKeychainFails) {
  EnvGuard xdg("XDG_CONFIG_HOME"), home("HOME");
  ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);
  auto broken = std::make_shared<MemoryStore>();
  broken->failing = true;
  FolderStore folder(dir_ / "xdg" / "tallwick" / "pins");
  // "install-keychain" is the folder's copy of the keychain's install id. While the keychain
  // fails, the copy lets states pinned under that id still count as this computer's.
  ASSERT_TRUE(folder.write("install-keychain", folder_id(42)).has_value());
  auto s = rollback_pin::open_store(dir_ / "w", broken);
  EXPECT_EQ(s->kind(), 1);
  EXPECT_EQ(s->installs(), std::vector<std::string>{folder_id(42)});
  // With a working keychain the folder's own install id counts as this
  // computer, and the keychain's is copied to the folder.
  auto keychain = std::make_shared<MemoryStore>();
  keychain->entries["install"] = folder_id(7);
  ASSERT_TRUE(folder.write("install", folder_id(8)).has_value());
  s = rollback_pin::open_store(dir_ / "w", keychain);
  EXPECT_EQ(s->kind(), 0);
  EXPECT_EQ(s->installs(), std::vector<std::string>{folder_id(8)});
  EXPECT_EQ(**folder.read("install-keychain"), folder_id(7));
  // A keychain that does not answer in time stays the store; the folder's
  // own install id counts as this computer.
  auto silent = std::make_shared<MemoryStore>();
  silent->silent = true;
  s = rollback_pin::open_store(dir_ / "w", silent);
  EXPECT_EQ(s->kind(), 0);
  // "install-keychain" holds id 7 by now, yet only the folder's own id is listed.
  EXPECT_EQ(s->installs(), std::vector<std::string>{folder_id(8)});
  // No keychain and no usable folder: NoStore, whose calls fail.
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  // With both variables unset and the root as wallet folder, settings_folder() gives nothing.
  s = rollback_pin::open_store("/", broken);
  EXPECT_EQ(s->read("install").error().text(), "no keychain, and no settings folder apart from the wallet's");
  EXPECT_FALSE(rollback_pin::open(s, seed(1), Network::Mainnet).has_value());
}

}  // namespace
}  // namespace tallwick::wallet_core
