/*
 * Exercises the file helpers on real files, since their promises rest on what the kernel does with
 * links, pipes, modes and limits. Fixture tests work in a temporary folder that TearDown removes,
 * and others() lists unexpected names there, which shows up leftover temporaries. Failures that
 * need a lower limit or fewer rights are provoked in a forked child, which reports back through
 * its exit code: 0 for the expected error, 1 for a write that wrongly succeeded, 2 for a different
 * error, and 90 or 91 when the setup failed.
 */
#include "components/common/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "components/common/testing/loopback.h"

namespace tallwick::common::fs {
namespace {

namespace stdfs = std::filesystem;

class FileHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = loopback::make_temp_dir("tw-fs");
    // A fatal failure in SetUp keeps the test body from running, so no test works on an empty
    // path.
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  static std::string slurp(const stdfs::path& p) {
    // A missing file reads as "", so a comparison with non-empty text also proves that the file
    // exists.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The stream is a temporary object, destroyed at the end of the statement, so the data is in the
  // file before the next step.
  static void put(const stdfs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  // Names in the folder other than `keep`: a helper that leaves a temporary
  // behind fails here.
  std::vector<std::string> others(std::initializer_list<std::string> keep) const {
    std::vector<std::string> out;
    for (auto& e : stdfs::directory_iterator(dir_)) {
      auto n = e.path().filename().string();
      if (std::find(keep.begin(), keep.end(), n) == keep.end()) out.push_back(n);
    }
    return out;
  }
  // Runs `step` in a child and returns its exit code: for limits that must
  // not touch the test process itself.
  static int in_child(const std::function<int()>& step) {
    pid_t pid = ::fork();
    // _exit skips the exit handlers and buffered output inherited from the test process, which
    // would otherwise run or print twice.
    if (pid == 0) ::_exit(step());
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal yields 100, a code none of the steps return.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
  }
  stdfs::path dir_;
};

TEST_F(FileHelper, ReplaceWritesTheWholeFileOwnerOnlyAndLeavesNoTemporary) {
  auto target = dir_ / "wallet.json";
  put(target, "old");
  ASSERT_TRUE(write_replace(target, as_bytes("new content")));
  EXPECT_EQ(slurp(target), "new content");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The file made by put() had whatever mode the umask gave, so 0600 here comes from the
  // replacement.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(others({"wallet.json"}).empty());

  // The second write replaces a 0600 file, which shows that the mode comes from the argument and
  // not from the old file.
  ASSERT_TRUE(write_replace(target, as_bytes("public"), 0644));
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A link planted at the old fixed temporary name, or at the target, must not
// have what it points to overwritten.
TEST_F(FileHelper, PlantedLinksAreNeverWrittenThrough) {
  auto victim = dir_ / "victim";
  put(victim, "precious");
  auto target = dir_ / "day-3.counts";
  // A hard link shares the victim's data, so O_NOFOLLOW would not help here; what protects the
  // victim is that the temporary gets a fresh random name.
  ASSERT_EQ(::link(victim.c_str(), (dir_ / "day-3.counts.tmp").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (dir_ / "day-3.tmp").c_str()), 0);
  ASSERT_TRUE(write_replace(target, as_bytes("counts")));
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_EQ(slurp(target), "counts");

  auto link = dir_ / "secret";
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  // The link itself occupies the name, so the final rename fails with EEXIST without looking at
  // where it leads.
  auto made = create_new(link, as_bytes("x"));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, FsError::Kind::Exists);
  EXPECT_EQ(slurp(victim), "precious");

  auto read = read_all(link, 100);
  ASSERT_FALSE(read);
  // O_NOFOLLOW makes open fail with ELOOP, which has no kind of its own and so ends up as Io.
  EXPECT_EQ(read.error().kind, FsError::Kind::Io);
}

// Each case is a name that Wallet::open reads: nothing planted there may
// block the reader or make it take more than the caller's limit.
TEST_F(FileHelper, ReadAllRefusesWhatIsNotARegularFileWithinItsLimit) {
  auto fifo = dir_ / "safety.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto folder = dir_ / "wallet.json";
  // A folder can be opened read-only, so it is the type check after the open that must refuse it.
  ASSERT_TRUE(stdfs::create_directory(folder));
  auto big = dir_ / "swaps.sealed";
  put(big, std::string(4097, 'x'));
  auto exact = dir_ / "history.sealed";
  put(exact, std::string(4096, 'y'));
  auto empty = dir_ / "empty.pin";
  put(empty, "");
  // An empty `refused` means the read must succeed with `size` bytes; an empty `text` means the
  // message is not compared.
  struct Case {
    stdfs::path path;
    std::size_t limit;
    std::optional<FsError::Kind> refused;
    std::size_t size;
    std::string text;
  };
  // The sizes sit right at the limits: 4097 bytes against 4096 and 4096 against 4095 are refused,
  // while 4096 against 4096 passes. The empty file with limit 0 covers the smallest buffer, a
  // single byte.
  const Case cases[] = {
      {fifo, 4096, FsError::Kind::NotRegular, 0, "read " + fifo.string() + ": not a regular file"},
      {folder, 4096, FsError::Kind::NotRegular, 0, "read " + folder.string() + ": not a regular file"},
      {big, 4096, FsError::Kind::TooLarge, 0, "read " + big.string() + ": larger than 4096 bytes"},
      {exact, 4095, FsError::Kind::TooLarge, 0, "read " + exact.string() + ": larger than 4095 bytes"},
      {exact, 4096, std::nullopt, 4096, ""},
      {big, 1 << 20, std::nullopt, 4097, ""},
      {empty, 0, std::nullopt, 0, ""},
      {dir_ / "missing", 10, FsError::Kind::NotFound, 0, ""},
  };
  for (const auto& c : cases) {
    // Names the case in the output, as the assertions below are shared by all of them.
    SCOPED_TRACE(c.path.string() + " limit " + std::to_string(c.limit));
    auto r = read_all(c.path, c.limit);
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, *c.refused);
      if (!c.text.empty()) {
        EXPECT_EQ(r.error().text(), c.text);
      }
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->size(), c.size);
    }
  }
  // Refused, not consumed: the file is there as it was.
  EXPECT_EQ(slurp(big).size(), 4097u);
  EXPECT_EQ(stdfs::status(fifo).type(), stdfs::file_type::fifo);
}

TEST_F(FileHelper, TemporariesOfAKilledWriterAreSweptButALiveOneIsNot) {
  auto target = dir_ / "wallet.json";
  // The suffix has exactly 16 characters, as the sweep ignores names of any other length.
  auto stale = dir_ / "wallet.json.tmp-00112233445566ff";
  auto live = dir_ / "wallet.json.tmp-aabbccddeeff0011";
  // Just as old as the stale one but belonging to another target, so a write to wallet.json must
  // leave it.
  auto other = dir_ / "other.json.tmp-00112233445566ff";
  for (auto& p : {stale, live, other}) put(p, "half");
  // The first entry is the access time, left alone by UTIME_OMIT; the second sets the modification
  // time back 3600 seconds, well past the 60 that count as stale.
  const timespec old[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), old, 0), 0);
  ASSERT_TRUE(write_replace(target, as_bytes("x")));
  EXPECT_FALSE(stdfs::exists(stale));
  EXPECT_TRUE(stdfs::exists(live));
  EXPECT_TRUE(stdfs::exists(other));
}

TEST_F(FileHelper, CreateNewNeverReplaces) {
  auto target = dir_ / "page-1.txt";
  ASSERT_TRUE(create_new(target, as_bytes("first")));
  auto again = create_new(target, as_bytes("second"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, FsError::Kind::Exists);
  EXPECT_EQ(slurp(target), "first");
  // The refused second call had already written its temporary, so this checks that it was cleaned
  // up.
  EXPECT_TRUE(others({"page-1.txt"}).empty());
  // The limit equals the length of "first", so the read must accept a file that exactly fills it.
  auto back = read_all(target, 5);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(back->begin(), back->end()), "first");
}

TEST_F(FileHelper, ARefusedWriteLeavesTheTargetAsItWas) {
  auto target = dir_ / "safety.json";
  put(target, "old");
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  // As root a read-only mode is not enough: the child gives up root first.
  int code = in_child([&] {
    if (::geteuid() == 0) {
      // The group goes first: once the user id is given up, the process may no longer change its
      // group. The folder still belongs to root with mode 0755, so the child can enter it but not
      // write.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 90;
    } else if (::chmod(dir_.c_str(), 0555) != 0) {
      // The mode is changed on disk and outlives the child, so the parent sets it back before the
      // folder is removed.
      return 91;
    }
    auto r = write_replace(target, as_bytes("new"));
    if (r) return 1;
    // The temporary is the first thing to be created in the folder, so the refusal comes from the
    // "create" step and the target is not touched.
    return r.error().op == "create" && r.error().err == EACCES ? 0 : 2;
  });
  ::chmod(dir_.c_str(), 0700);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(slurp(target), "old");
  EXPECT_TRUE(others({"safety.json"}).empty());
}

TEST_F(FileHelper, AFullFileSystemIsReportedAndTheTemporaryRemoved) {
  auto target = dir_ / "wallet.json";
  put(target, "old");
  int code = in_child([&] {
    // By default this signal kills the process; ignored, it lets write return EFBIG instead.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 90;
    // The first write stops short at 4096 bytes and the next one fails, so this also covers
    // partial writes.
    auto r = write_replace(target, Bytes(100000, 0x41));
    if (r) return 1;
    return r.error().op == "write" && r.error().err == EFBIG ? 0 : 2;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(slurp(target), "old");
  EXPECT_TRUE(others({"wallet.json"}).empty());
}

TEST_F(FileHelper, SetAsideKeepsEveryDamagedCopy) {
  auto target = dir_ / "wallet.db";
  put(target, "one");
  auto first = set_aside(target, "damaged", 1700000000);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->filename(), "wallet.db.damaged-1700000000");
  put(target, "two");
  // Same tag and same second, so the plain name is taken and the search moves on to ".1".
  auto second = set_aside(target, "damaged", 1700000000);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->filename(), "wallet.db.damaged-1700000000.1");
  EXPECT_EQ(slurp(*first), "one");
  EXPECT_EQ(slurp(*second), "two");
  EXPECT_FALSE(stdfs::exists(target));

  // With no source file the rename fails with ENOENT, which ends the search at once.
  auto missing = set_aside(dir_ / "nothing", "damaged", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, FsError::Kind::NotFound);
}

TEST_F(FileHelper, PrivateFoldersAreOwnerOnly) {
  auto deep = dir_ / "a" / "b";
  ASSERT_TRUE(create_private_dir(deep));
  for (auto& p : {dir_ / "a", deep}) {
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  // Repeating the call on an existing folder must succeed and change nothing.
  EXPECT_TRUE(create_private_dir(deep));
  put(dir_ / "file", "x");
  // A regular file in the way is an error and is not replaced.
  EXPECT_FALSE(create_private_dir(dir_ / "file"));
}

TEST(FsErrorText, NamesTheStepThePathAndTheReason) {
  EXPECT_EQ(FsError::io("write", "/w/x", ENOSPC).text(), "write /w/x: No space left on device");
  EXPECT_EQ(FsError::io("create", "/w/x", EEXIST).kind, FsError::Kind::Exists);
}

}  // namespace
}  // namespace tallwick::common::fs
