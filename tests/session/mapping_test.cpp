/*
 * Exercises the mapped session state file against real files in a temporary directory. Creation is
 * checked twice, through the mapped fields and through the raw bytes on disk, and two mappings of
 * one path must see each other's stores. The refusal tests begin with a record written by the
 * creating mode, then change its content, mode, owner or file type and compare the resulting error
 * code. Descriptor counts taken around them show whether a failed constructor left a file open.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "session/shared_session.h"
#include "support/failure_code.h"
#include "support/temp_dir.h"

namespace cordwell {
namespace {

using test::openDescriptorCount;
using test::readFile;
using test::TempDir;
using test::writeFile;

const std::string kMagicBytes("\x32\x43\x41\x4D\x4B\x44\x4E\x51", 8);  // little-endian

// The mapping dies inside the lambda, so nothing stays mapped after the call; an empty result
// means that construction succeeded.
std::string failureOf(const std::string& path, bool create) {
  return test::failureCode([&] { Mapping mapping(path, create); });
}

TEST(Mapping, CreatesAFileOfMagicAndZeros) {
  TempDir dir;
  std::string path = dir / "state";
  // Counted before the inner scope opens, so the comparison after it covers the destructor as
  // well.
  int before = openDescriptorCount();
  {
    Mapping mapping(path, true);
    ASSERT_NE(mapping.map, nullptr);
    EXPECT_GE(mapping.fd, 0);
    EXPECT_NE(fcntl(mapping.fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(mapping->magic.load(), kSharedSessionMagic);
    EXPECT_EQ(mapping->rootPid.load(), 0);
  }
  EXPECT_EQ(openDescriptorCount(), before);
  // 8 bytes of magic and 176 zeros make the 184 bytes that the later tests take as the size of a
  // record.
  EXPECT_EQ(readFile(path), kMagicBytes + std::string(176, '\0'));
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  // The mask drops the file type but keeps setuid, setgid and sticky, so a stray special bit fails
  // the test too.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(status.st_uid, geteuid());
}

TEST(Mapping, OpenersShareOneRecordWithTheFile) {
  TempDir dir;
  std::string path = dir / "state";
  Mapping creator(path, true);
  Mapping opener(path, false);
  creator->rootPid.store(-2);
  opener->stopCode.store(0x0102030405060708ull);
  EXPECT_EQ(opener->rootPid.load(), -2);
  EXPECT_EQ(creator->stopCode.load(), 0x0102030405060708ull);
  std::string bytes = readFile(path);
  ASSERT_EQ(bytes.size(), 184u);
  // As a 64-bit little-endian number, -2 is FE followed by seven FF. Finding it at bytes 8 to 15
  // pins the field's offset and width, directly after the magic.
  EXPECT_EQ(bytes.substr(8, 8), std::string(8, '\xFF').replace(0, 1, "\xFE"));
  // The lowest byte comes first, at offset 168. Moving either field changes the file layout and
  // must fail here.
  EXPECT_EQ(bytes.substr(168, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
}

TEST(Mapping, CreatingOverAnExistingFileLeavesItUnchanged) {
  TempDir dir;
  std::string path = dir / "state";
  writeFile(path, "not a record");
  EXPECT_EQ(failureOf(path, true), "state-file");
  EXPECT_EQ(readFile(path), "not a record");
}

TEST(Mapping, RefusesEveryFileThatIsNotAPrivateRecord) {
  TempDir dir;
  std::string valid = dir / "valid";
  { Mapping create(valid, true); }
  std::string record = readFile(valid);

  struct Case {
    const char* name;
    std::string content;
    unsigned mode;
    const char* code;
  };
  // Sizes 183 and 185 sit one byte either side of a valid record. Wrong size or mode gives
  // "state-file"; "state-abi" is expected where size and mode are right and the magic is not.
  const Case cases[] = {
      {"short", record.substr(0, 183), 0600, "state-file"},
      {"long", record + std::string(1, '\0'), 0600, "state-file"},
      {"empty", "", 0600, "state-file"},
      {"group readable", record, 0640, "state-file"},
      {"others writable", record, 0602, "state-file"},
      {"zeros", std::string(184, '\0'), 0600, "state-abi"},
      {"other magic", std::string(184, 'Q'), 0600, "state-abi"},
  };
  int before = openDescriptorCount();
  for (const Case& c : cases) {
    std::string path = dir / c.name;
    writeFile(path, c.content, c.mode);
    EXPECT_EQ(failureOf(path, false), c.code) << c.name;
    EXPECT_EQ(readFile(path), c.content) << c.name;
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, c.mode) << c.name;
    EXPECT_EQ(openDescriptorCount(), before) << c.name;
  }

  // The link points at a valid record, so its refusal must come from being a link, not from what
  // it leads to.
  std::string link = dir / "link";
  ASSERT_EQ(symlink(valid.c_str(), link.c_str()), 0);
  EXPECT_EQ(failureOf(link, false), "state-file");
  EXPECT_EQ(failureOf(link, true), "state-file");
  EXPECT_EQ(failureOf(dir / "missing", false), "state-file");
  EXPECT_EQ(failureOf(dir.path(), false), "state-file");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(failureOf(dir / "fifo", false), "state-file");
  EXPECT_EQ(openDescriptorCount(), before);
  EXPECT_EQ(readFile(valid), record);
}

TEST(Mapping, RefusesARecordOwnedByAnotherUser) {
  TempDir dir;
  std::string path = dir / "state";
  { Mapping create(path, true); }
  ASSERT_EQ(chown(path.c_str(), geteuid() + 1, getegid()), 0);
  EXPECT_EQ(failureOf(path, false), "state-file");
}

// Read-only for its owner: the open for writing fails. Run as the file's owner in a
// child, since root's writes ignore the mode.
TEST(Mapping, RefusesAReadOnlyRecordToItsOwner) {
  TempDir dir;
  const uid_t user = 65534;
  std::string path = dir / "state";
  { Mapping create(path, true); }
  ASSERT_EQ(chmod(path.c_str(), 0400), 0);
  if (geteuid() == 0) {
    // The directory changes hands too, so that the child can still reach the file after it gives
    // up root.
    ASSERT_EQ(chown(dir.path().c_str(), user, user), 0);
    ASSERT_EQ(chown(path.c_str(), user, user), 0);
  }
  pid_t child = fork();
  if (child == 0) {
    // The group goes first: once the uid is no longer root, the process may not change its gid.
    if (geteuid() == 0 && (setresgid(user, user, user) != 0 || setresuid(user, user, user) != 0)) {
      _exit(3);
    }
    if (access(path.c_str(), R_OK) != 0) _exit(4);  // the refusal must be the mode's doing
    // _exit keeps the child from running the parent's cleanup, such as removing the directory. The
    // status tells a wrong refusal (1) from a setup failure (3 or 4).
    _exit(failureOf(path, false) == "state-file" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readFile(path).substr(0, 8), kMagicBytes);
}

}  // namespace
}  // namespace cordwell
