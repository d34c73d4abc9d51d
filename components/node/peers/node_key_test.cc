/*
 * Puts node_key into a chosen state in a temporary folder, runs load_node_key on it, then checks
 * the outcome and what is left on disk, since a refusal must not alter the file. Cases that need
 * another account or several processes at once fork children, which load the key and report
 * through their exit status or a pipe. Changing owners takes root: one test is skipped without it,
 * while the read-only folder test then runs as the current account.
 */
#include "components/node/peers/node_key.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "components/node/store/chain_testing.h"
#include "platform/noise/crypto.h"

namespace tallwick::node {
namespace {

namespace fs = std::filesystem;
using chain::testing::TempDir;

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The inner block closes the stream, and so flushes it, before the mode is set. Setting the mode
// with chmod makes it exact whatever the umask, and a mode without write permission cannot get in
// the way of the write.
void write_file(const fs::path& p, const Bytes& b, mode_t mode = 0600) {
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

Bytes key_bytes(uint8_t fill) { return Bytes(32, fill); }

TEST(NodeKey, FirstStartCreatesAnOwnerOnlyKeyThatReadsBack) {
  TempDir t;
  auto made = load_node_key(t.path());
  ASSERT_TRUE(made) << made.error().text();
  const fs::path key_path = t / "node_key";
  const Bytes stored = read_file(key_path);
  ASSERT_EQ(stored.size(), 32u);
  EXPECT_EQ(mode_of(key_path), 0600u);
  // Neither the temporary key nor the owner probe is left behind.
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"node_key"});
  // Derives the public key from the bytes on disk, so the returned pair is checked against the
  // file and not only against itself.
  const platform::noise::Secret32 secret{ByteView(stored)};
  EXPECT_EQ(made->public_key(), *platform::noise::x25519_public(secret));
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), made->secret().data()));

  auto again = load_node_key(t.path());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->public_key(), made->public_key());
  EXPECT_EQ(read_file(key_path), stored);
}

TEST(NodeKey, AnEmptyFileCountsAsAbsent) {
  TempDir t;
  write_file(t / "node_key", {});
  auto made = load_node_key(t.path());
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(read_file(t / "node_key").size(), 32u);
  EXPECT_EQ(mode_of(t / "node_key"), 0600u);
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"node_key"});
}

TEST(NodeKey, AWrongLengthIsDamagedAndLeftAsItIs) {
  // Zero is left out because an empty file counts as absent; 31 and 33 sit on either side of the
  // one accepted length.
  for (std::size_t len : {1, 31, 33, 64, 4096}) {
    TempDir t;
    const Bytes content(len, 0x5a);
    write_file(t / "node_key", content);
    auto r = load_node_key(t.path());
    ASSERT_FALSE(r) << len;
    EXPECT_EQ(r.error().kind, NodeKeyError::Kind::Damaged);
    EXPECT_EQ(r.error().text(), (t / "node_key").string() +
                                    " is damaged (it should hold 32 bytes); move it aside to give this "
                                    "node a new identity");
    EXPECT_EQ(read_file(t / "node_key"), content) << len;
  }
}

// A pipe would hold the start for ever and a folder can't be a key: both
// are refused at once and left where they are.
TEST(NodeKey, APipeOrAFolderAtTheNameIsRefusedWithoutWaiting) {
  for (const bool pipe : {true, false}) {
    TempDir t;
    const auto key = t / "node_key";
    // Opening a pipe for reading normally blocks until a writer appears, and none does here, so a
    // loader that waited would hang this test rather than fail it.
    ASSERT_EQ(pipe ? ::mkfifo(key.c_str(), 0600) : ::mkdir(key.c_str(), 0700), 0);
    auto r = load_node_key(t.path());
    ASSERT_FALSE(r) << pipe;
    EXPECT_EQ(r.error().kind, NodeKeyError::Kind::NotRegular) << r.error().text();
    EXPECT_EQ(r.error().text(), key.string() +
                                    " is not a regular file (a pipe, a device or a folder); move it aside to "
                                    "give this node a new identity");
    struct stat st {};
    ASSERT_EQ(::lstat(key.c_str(), &st), 0);
    EXPECT_EQ(pipe ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode), true);
  }
}

TEST(NodeKey, PermissionsForGroupOrOthersRefuseTheKey) {
  // Only the low six bits decide: 0700 & 077 is 0 and passes, while 0610 & 077 is 010 and is
  // refused, although execute permission alone does not let the group read.
  struct Case {
    mode_t mode;
    bool refused;
  } cases[] = {{0600, false}, {0400, false}, {0700, false}, {0640, true}, {0604, true},
               {0610, true},  {0601, true},  {0660, true},  {0644, true}};
  for (const auto& c : cases) {
    TempDir t;
    write_file(t / "node_key", key_bytes(7), c.mode);
    auto r = load_node_key(t.path());
    if (!c.refused) {
      ASSERT_TRUE(r) << std::oct << c.mode << ": " << r.error().text();
      EXPECT_TRUE(std::equal(r->secret().view().begin(), r->secret().view().end(), key_bytes(7).begin()));
      continue;
    }
    ASSERT_FALSE(r) << std::oct << c.mode;
    EXPECT_EQ(r.error().text(),
              (t / "node_key").string() +
                  " can be read by other users; make it readable by this user only (chmod 600)");
    EXPECT_EQ(mode_of(t / "node_key"), c.mode);
    EXPECT_EQ(read_file(t / "node_key"), key_bytes(7));
  }
}

// The loader's outcome in a child running as account 4242 that may still
// read every file (so that it can read keys of other accounts, as the
// administrator's key would be read through a group or a capability).
int kind_as_account_4242(const fs::path& dir) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The order matters: setgid needs the privilege that setuid gives up. PR_SET_KEEPCAPS lets the
    // permitted capabilities survive the change of user, but the effective ones are still cleared,
    // so capset below has to raise the one wanted.
    if (::prctl(PR_SET_KEEPCAPS, 1) != 0 || ::setgid(4242) != 0 || ::setuid(4242) != 0) ::_exit(90);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 describes the capabilities in two 32-bit words. CAP_DAC_READ_SEARCH is in the
    // first, and whatever stays zero is given up, including the right to write past permissions.
    __user_cap_data_struct data[2]{};
    data[0].effective = data[0].permitted = 1u << CAP_DAC_READ_SEARCH;
    if (::syscall(SYS_capset, &header, data) != 0) ::_exit(91);
    // Exit status 0 means a key was loaded and 1 + kind an error, so ForeignOwner (2) arrives as
    // 3. The set-up failures 90 and 91 lie beyond the range of the kinds.
    auto k = load_node_key(dir);
    ::_exit(k ? 0 : 1 + static_cast<int>(k.error().kind));
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  return WEXITSTATUS(status);
}

TEST(NodeKey, OnlyTheAdministratorsOrThisAccountsKeyIsTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  {
    // Running as the administrator, a key of another account is refused.
    TempDir t;
    write_file(t / "node_key", key_bytes(9));
    ASSERT_EQ(::chown((t / "node_key").c_str(), 4242, 4242), 0);
    auto r = load_node_key(t.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, NodeKeyError::Kind::ForeignOwner);
    EXPECT_EQ(r.error().text(), (t / "node_key").string() +
                                    " is owned by another account, which could have put it there or can "
                                    "change who may read it; delete it (this account then makes a new one), "
                                    "or check who else uses this computer");
    EXPECT_EQ(read_file(t / "node_key"), key_bytes(9));
  }
  const int foreign = 1 + static_cast<int>(NodeKeyError::Kind::ForeignOwner);
  struct Case {
    uid_t owner;
    int outcome;
  } cases[] = {{0, 0}, {4242, 0}, {4343, foreign}};
  for (const auto& c : cases) {
    TempDir t;
    write_file(t / "node_key", key_bytes(9));
    ASSERT_EQ(::chown((t / "node_key").c_str(), c.owner, c.owner), 0);
    // The child keeps no capability to write, so it must own the folder for the owner probe to be
    // created there.
    ASSERT_EQ(::chown(t.path().c_str(), 4242, 4242), 0);
    EXPECT_EQ(kind_as_account_4242(t.path()), c.outcome) << "owner " << c.owner;
    EXPECT_EQ(read_file(t / "node_key"), key_bytes(9));
  }
}

// Runs the loader in a child under an ordinary account when the test runs as
// root (root may create files anywhere); returns the error's errno or 0.
int errno_in_read_only_folder(const fs::path& dir) {
  const bool root = ::geteuid() == 0;
  if (root) {
    EXPECT_EQ(::chown(dir.c_str(), 4242, 4242), 0);
    // The key has mode 0600, so the child must own it to open it. Otherwise EACCES could come from
    // opening the key, and the test would pass without reaching the probe.
    EXPECT_EQ(::chown((dir / "node_key").c_str(), 4242, 4242), 0);
  }
  EXPECT_EQ(::chmod(dir.c_str(), 0500), 0);
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (root && (::setgid(4242) != 0 || ::setuid(4242) != 0)) ::_exit(10);
    auto k = load_node_key(dir);
    // 0 is a loaded key, a positive value the errno of an Io error, and -1 an error of another
    // kind.
    int err = k ? 0 : (k.error().kind == NodeKeyError::Kind::Io ? k.error().err : -1);
    if (::write(fds[1], &err, sizeof err) != sizeof err) ::_exit(12);
    ::_exit(0);
  }
  ::close(fds[1]);
  // Stays -2 if the child ends without writing, which tells a dead child from the outcomes it can
  // report.
  int err = -2;
  EXPECT_EQ(::read(fds[0], &err, sizeof err), static_cast<ssize_t>(sizeof err));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Gives back the write access that an ordinary account needs to remove the folder's content.
  EXPECT_EQ(::chmod(dir.c_str(), 0700), 0);
  return err;
}

TEST(NodeKey, AFolderWithoutWriteAccessFailsTheOwnerProbe) {
  TempDir t;
  write_file(t / "node_key", key_bytes(3));
  EXPECT_EQ(errno_in_read_only_folder(t.path()), EACCES);
  EXPECT_EQ(read_file(t / "node_key"), key_bytes(3));
}

TEST(NodeKey, LeftoverTemporariesGoOnceAMinuteOld) {
  TempDir t;
  // Age counts only for names of the loader's own form: other.new is 600 s old and stays. An entry
  // aged 62 s is past the 60 s limit, one of 10 s is not, and -30 puts the file's time 30 s ahead
  // of now.
  struct Leftover {
    const char* name;
    int age_secs;
    bool removed;
  } leftovers[] = {
      {"node_key.new-0011223344556677", 120, true},
      {"node_key.new-8899aabbccddeeff", 62, true},
      {"node_key.new-0123456789abcdef", 10, false},
      {"node_key.new-fedcba9876543210", -30, false},  // a time in the future: age unknown
      {"other.new-0011223344556677", 600, false},
  };
  const auto now = ::time(nullptr);
  for (const auto& l : leftovers) {
    write_file(t / l.name, key_bytes(1));
    const timespec times[2] = {{now - l.age_secs, 0}, {now - l.age_secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (t / l.name).c_str(), times, 0), 0);
  }
  ASSERT_TRUE(load_node_key(t.path()));
  for (const auto& l : leftovers) EXPECT_EQ(!fs::exists(t / l.name), l.removed) << l.name;
}

TEST(NodeKey, AKeyPathThatNeverSettlesEndsAfterFourAttempts) {
  // A link at the key path to nothing: the key reads as absent, yet every
  // publication finds the name taken.
  TempDir t;
  ASSERT_EQ(::symlink("missing", (t / "node_key").c_str()), 0);
  auto r = load_node_key(t.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NodeKeyError::Kind::KeepsChanging);
  EXPECT_EQ(r.error().text(),
            (t / "node_key").string() + " keeps changing; is another node using this data folder?");
  // The listing still shows the link, and no temporary from the four attempts.
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"node_key"});
}

TEST(NodeKey, ProcessesRacingOnAnEmptyFolderEndWithOneKey) {
  constexpr int kRounds = 15;
  constexpr int kProcesses = 6;
  for (int round = 0; round < kRounds; ++round) {
    TempDir t;
    // The pipe go is a starting gate that carries no data: once its last write end is closed, each
    // blocked read returns 0. Each child therefore closes its own copy of go[1] first, as one left
    // open would hold them all back. The pipe out brings the results home.
    int go[2], out[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(out), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < kProcesses; ++i) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        char c;
        // Every child waits here until the parent lets them all go at once.
        if (::read(go[0], &c, 1) != 0) ::_exit(20);
        auto k = load_node_key(t.path());
        // One flag byte and the 32-byte public key. A pipe write this short is atomic, so the
        // records of the six children cannot mix and the parent can read them in 33-byte pieces.
        ByteArray<33> msg{};
        msg[0] = k ? 1 : 0;
        if (k) std::copy(k->public_key().begin(), k->public_key().end(), msg.begin() + 1);
        if (::write(out[1], msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) ::_exit(21);
        ::_exit(0);
      }
      pids.push_back(pid);
    }
    ::close(go[0]);
    ::close(out[1]);
    ::close(go[1]);
    // A set drops duplicates, so a size of 1 below means that all six processes returned the same
    // key.
    std::set<ByteArray<32>> keys;
    for (int i = 0; i < kProcesses; ++i) {
      ByteArray<33> msg{};
      // The parent has closed its own write end, so if a child dies without reporting, this read
      // returns 0 once the others have ended instead of blocking for ever.
      ASSERT_EQ(::read(out[0], msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
      ASSERT_EQ(msg[0], 1) << "round " << round;
      ByteArray<32> k;
      std::copy(msg.begin() + 1, msg.end(), k.begin());
      keys.insert(k);
    }
    ::close(out[0]);
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ASSERT_EQ(keys.size(), 1u) << "round " << round;
    const Bytes stored = read_file(t / "node_key");
    ASSERT_EQ(stored.size(), 32u);
    EXPECT_EQ(*platform::noise::x25519_public(platform::noise::Secret32{ByteView(stored)}), *keys.begin());
    EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"node_key"});
  }
}

}  // namespace
}  // namespace tallwick::node
