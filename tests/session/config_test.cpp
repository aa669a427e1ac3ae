/*
 * Checks, against real files, how a session directory is made and refused, what the label, nonce
 * and helper path look like, and how config.json is written once and read back under strict
 * checks. The strict Base64 and UUID parsers are tested on their own at the end. Expected failures
 * are compared as short code strings obtained through test::failureCode, where an empty string
 * stands for success. Several cases change owners or users and so need root, and the
 * shrinking-file test works through a process-wide read hook that has to be taken out again.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/text/base64.h"
#include "platform/text/uuid_text.h"
#include "session/config_read_hook.h"
#include "session/session_directory.h"
#include "session/session_paths.h"
#include "support/failure_code.h"
#include "support/temp_dir.h"

namespace cordwell {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

// Drops the parsed config and keeps only the failure code, so "" means that readConfig accepted
// the directory.
std::string readFailure(const std::string& dir) {
  return test::failureCode([&] { readConfig(dir); });
}

// The bytes count up from 0xF0 and wrap: index 15 gives 0xFF, index 16 gives 0x100, which the cast
// cuts to 0x00. High bytes and a zero byte thus both pass through the encoding.
SessionNonce sampleNonce() {
  SessionNonce nonce{};
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(0xF0 + i);
  return nonce;
}

TEST(SessionDirectory, IsAFreshPrivateDirectoryInTheUsersOwn) {
  std::string first = makeSessionDirectory();
  std::string second = makeSessionDirectory();
  const std::string parent = sessionDirectoryParent(geteuid());
  EXPECT_EQ(parent, "/tmp/cordwell-" + std::to_string(geteuid()));
  // The parent goes through the same privacy checks as the two session directories; only the name
  // checks are left out for it.
  for (const std::string& dir : {first, second, parent}) {
    ASSERT_EQ(dir.rfind(parent, 0), 0u) << dir;
    if (dir != parent) {
      EXPECT_EQ(dir.substr(parent.size()).rfind("/qndk-native-", 0), 0u) << dir;
      // "/qndk-native-" is 13 characters, so 19 leaves a suffix of 6 that tells sessions apart.
      EXPECT_EQ(dir.size(), parent.size() + 19);
    }
    struct stat status {};
    // lstat does not follow links, so a link to a directory would fail the S_ISDIR check.
    ASSERT_EQ(lstat(dir.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_EQ(status.st_uid, geteuid());
  }
  EXPECT_NE(first, second);
  rmdir(first.c_str());
  rmdir(second.c_str());
}

// What stands at a user's parent path before the user's first session: another user's
// directory (planted there to read or steer the user's sessions), a link, a directory of
// the user that others may enter. The session is refused, and nothing is made inside.
TEST(SessionDirectory, AParentThatIsNotPrivatelyTheUsersIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  // A user of its own, whose parent no other test makes.
  const uid_t kUser = 3000000 + static_cast<uid_t>(getpid());
  // The path is computed from the uid given, so root can prepare the place before any process of
  // that user exists.
  const std::string parent = sessionDirectoryParent(kUser);
  struct Case {
    const char* what;
    uid_t owner;
    mode_t mode;
    bool link;
  };
  // Each case breaks one condition: the wrong owner, a link whose target has the right owner, and
  // the right owner with execute bits for others. The link case does not use the mode given here.
  for (const Case& c : {Case{"another user's directory", 0, 0755, false},
                        Case{"a link to the user's directory", kUser, 0700, true},
                        Case{"a directory others may enter", kUser, 0711, false}}) {
    SCOPED_TRACE(c.what);
    TempDir target;
    if (c.link) {
      ASSERT_EQ(chown(target.path().c_str(), kUser, kUser), 0);
      ASSERT_EQ(symlink(target.path().c_str(), parent.c_str()), 0);
    } else {
      ASSERT_EQ(mkdir(parent.c_str(), c.mode), 0);
      // mkdir's mode is reduced by the umask; under 077 the 0711 case would become 0700 and no
      // longer test anything. chmod sets the exact bits.
      ASSERT_EQ(chmod(parent.c_str(), c.mode), 0);
      ASSERT_EQ(chown(parent.c_str(), c.owner, c.owner), 0);
    }
    // makeSessionDirectory takes no user and works for the calling process, so a child has to
    // become the other user. The group changes first, because after setuid the right to change it
    // is gone.
    pid_t child = fork();
    if (child == 0) {
      if (setgid(kUser) != 0 || setuid(kUser) != 0) _exit(3);
      // Exit code 0 means refused, 1 means a directory was made, 3 means the change of user
      // failed. _exit keeps the child from running the test program's own exit handlers.
      _exit(makeSessionDirectory().empty() ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // This is the raw wait status, which is 0 only for a normal exit with code 0; a child that
    // exits with 1 gives 256, and a killed one is nonzero too.
    EXPECT_EQ(status, 0) << "a session directory was made";
    if (c.link) {
      EXPECT_EQ(unlink(parent.c_str()), 0);
    } else {
      // rmdir works only on an empty directory, so success proves the child left nothing inside.
      // It also frees the path, which the next case uses again.
      EXPECT_EQ(rmdir(parent.c_str()), 0) << "something was made inside";
    }
  }
}

TEST(SessionValues, LabelNonceAndHelperPath) {
  std::string label = makeSessionLabel();
  // A UUID in text is 32 hex digits and 4 hyphens, 36 characters.
  ASSERT_EQ(label.size(), std::string(kSessionLabelPrefix).size() + 36);
  EXPECT_EQ(label.rfind(kSessionLabelPrefix, 0), 0u);
  std::string uuid = label.substr(label.size() - 36);
  auto bytes = platform::parseUuid(uuid);
  ASSERT_TRUE(bytes.has_value()) << uuid;
  // The version is the high half of byte 6 and the variant the top two bits of byte 8: 0x41 >> 4
  // is 4, and 0x80 >> 6 is 2.
  EXPECT_EQ((*bytes)[6] >> 4, 4) << "version 4";
  EXPECT_EQ((*bytes)[8] >> 6, 2) << "RFC 4122 variant";
  // parseUuid takes lower case as well, so upper case needs this check of its own.
  for (char c : uuid) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
  EXPECT_NE(makeSessionLabel(), label);

  EXPECT_NE(makeSessionNonce(), makeSessionNonce());

  std::string helper = helperPath();
  ASSERT_FALSE(helper.empty());
  EXPECT_EQ(helper[0], '/');
  struct stat mine {}, named {};
  ASSERT_EQ(stat("/proc/self/exe", &mine), 0);
  ASSERT_EQ(stat(helper.c_str(), &named), 0);
  // The helper must be the running program's own file, whatever path names it. An inode number is
  // unique only within one device, so both numbers are compared.
  EXPECT_EQ(mine.st_ino, named.st_ino);
  EXPECT_EQ(mine.st_dev, named.st_dev);
}

TEST(Config, WrittenOnceAndReadBack) {
  TempDir dir;
  SessionNonce nonce = sampleNonce();
  // The quotes and the space make the path depend on correct JSON escaping in both directions.
  std::string helper = "/opt/Cordwell \"x\"/Cordwell";
  writeConfig(dir.path(), 4242, helper, "com.quarlen.dunlark.X", nonce);

  std::string text = readFile(dir / "config.json");
  EXPECT_EQ(text.find_first_of("\n\r\t"), std::string::npos);
  struct stat status {};
  ASSERT_EQ(stat((dir / "config.json").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  nlohmann::json config = readConfig(dir.path());
  EXPECT_EQ(config.size(), 4u);
  EXPECT_EQ(config["clientPid"], 4242);
  EXPECT_EQ(config["helper"], helper);
  EXPECT_EQ(config["label"], "com.quarlen.dunlark.X");
  std::string encoded = config["nonce"];
  // 44 Base64 characters can hold 31 to 33 bytes; the comparison below, which takes both ends of
  // both ranges, settles the exact length.
  EXPECT_EQ(encoded.size(), 44u);
  auto decoded = platform::base64Decode(encoded);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(std::equal(decoded->begin(), decoded->end(), nonce.begin(), nonce.end()));

  // A second write finds the file there and changes nothing.
  EXPECT_EQ(test::failureCode([&] { writeConfig(dir.path(), 1, "/x", "y", SessionNonce{}); }),
            "config-create");
  EXPECT_EQ(readFile(dir / "config.json"), text);
}

TEST(Config, WriteFailsWhereNoFileCanBeMade) {
  TempDir dir;
  // Nobody can create files in /proc/self, not even root, so this case holds where directory
  // permissions would not stop the test.
  for (const std::string& where : {dir / "missing", std::string("/proc/self")}) {
    EXPECT_EQ(test::failureCode([&] { writeConfig(where, 1, "/x", "y", sampleNonce()); }),
              "config-create")
        << where;
  }  // A helper path that is not UTF-8 has no JSON form: refused before any file is made.
  EXPECT_EQ(test::failureCode([&] { writeConfig(dir.path(), 1, "/x\xFF", "y", sampleNonce()); }),
            "config-create");
  EXPECT_NE(access((dir / "config.json").c_str(), F_OK), 0);
}

// A directory that passes every check, holding `content` as "config.json".
std::string sessionWith(const TempDir& base, const std::string& name, const std::string& content,
                        unsigned mode = 0600) {
  std::string dir = base / name;
  // EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a function
  // returning void. Names must differ within one base, or mkdir fails here.
  EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
  writeFile(dir + "/config.json", content, mode);
  return dir;
}

TEST(Config, ReaderRefusesWhatItCannotTrust) {
  TempDir base;
  const std::string valid = R"({"clientPid":1})";
  std::string good = sessionWith(base, "good", valid);
  // The unaltered directory must be accepted first; otherwise the refusals below could come from
  // something all cases share.
  ASSERT_EQ(readFailure(good), "");

  std::string groupDir = sessionWith(base, "group", valid);
  chmod(groupDir.c_str(), 0750);
  std::string foreignDir = sessionWith(base, "foreign", valid);
  // Giving a directory to another uid needs privilege, so without root the test ends here.
  ASSERT_EQ(chown(foreignDir.c_str(), geteuid() + 1, getegid()), 0);
  std::string dirLink = base / "dirlink";
  // The link leads to the directory accepted above, so a refusal can only be due to the link
  // itself.
  ASSERT_EQ(symlink(good.c_str(), dirLink.c_str()), 0);
  std::string plainFile = base / "plain";
  writeFile(plainFile, valid);

  std::string fileLink = base / "filelink";
  ASSERT_EQ(mkdir(fileLink.c_str(), 0700), 0);
  ASSERT_EQ(symlink((good + "/config.json").c_str(), (fileLink + "/config.json").c_str()), 0);
  std::string fifo = base / "fifo";
  ASSERT_EQ(mkdir(fifo.c_str(), 0700), 0);
  // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here: a
  // reader that opened it that way would hang instead of returning a code.
  ASSERT_EQ(mkfifo((fifo + "/config.json").c_str(), 0600), 0);
  std::string nested = base / "nested";
  ASSERT_EQ(mkdir(nested.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((nested + "/config.json").c_str(), 0700), 0);
  std::string missing = base / "missing";
  ASSERT_EQ(mkdir(missing.c_str(), 0700), 0);
  std::string foreignFile = sessionWith(base, "foreignfile", valid);
  ASSERT_EQ(chown((foreignFile + "/config.json").c_str(), geteuid() + 1, getegid()), 0);

  std::string padded = valid;
  // Trailing spaces are legal JSON, so only the size matters: 16384 bytes are still accepted, and
  // the one space more in tooLarge is refused.
  padded.resize(16384, ' ');
  std::string tooLarge = padded + " ";

  struct Case {
    std::string dir;
    const char* code;
  };
  // The code tells which stage refused: the directory, then the file in it, then its content. The
  // content must be exactly one JSON object, so arrays, scalars, trailing text and comments all
  // fail.
  const Case cases[] = {
      {base / "absent", "private-directory"},
      {groupDir, "private-directory"},
      {foreignDir, "private-directory"},
      {dirLink, "private-directory"},
      {plainFile, "private-directory"},
      {fileLink, "private-config"},
      {sessionWith(base, "readable", valid, 0644), "private-config"},
      {sessionWith(base, "groupfile", valid, 0620), "private-config"},
      {foreignFile, "private-config"},
      {fifo, "private-config"},
      {nested, "private-config"},
      {missing, "private-config"},
      {sessionWith(base, "large", tooLarge), "private-config"},
      {sessionWith(base, "limit", padded), ""},
      {sessionWith(base, "empty", ""), "config-json"},
      {sessionWith(base, "array", "[1,2]"), "config-json"},
      {sessionWith(base, "scalar", "\"text\""), "config-json"},
      {sessionWith(base, "broken", R"({"clientPid":)"), "config-json"},
      {sessionWith(base, "trailing", valid + "x"), "config-json"},
      {sessionWith(base, "comment", "/* c */" + valid), "config-json"},
  };
  for (const Case& c : cases) EXPECT_EQ(readFailure(c.dir), c.code) << c.dir;
}

// The file that the read hook shortens, as another process could between the size
// check and the read.
std::string shrinkingFile;

TEST(Config, AFileThatShrinksWhileReadIsRefused) {
  TempDir base;
  std::string dir = sessionWith(base, "shrinking", R"({"clientPid":1,"helper":"/x"})");
  shrinkingFile = dir + "/config.json";
  // The file holds 29 bytes when its size is checked, and 5 by the time it is read. The lambda
  // captures nothing and finds the path through shrinkingFile.
  replaceConfigReadHook([](int) { ASSERT_EQ(truncate(shrinkingFile.c_str(), 5), 0); });
  EXPECT_EQ(readFailure(dir), "config-read");
  // This time the 5 bytes left over become 0, so the read meets the end of the file at once
  // instead of after some data.
  replaceConfigReadHook([](int) { ASSERT_EQ(truncate(shrinkingFile.c_str(), 0), 0); });
  EXPECT_EQ(readFailure(dir), "config-read");
  // The hook outlives this test, so it must be cleared or later reads of a config would run it
  // too.
  replaceConfigReadHook(nullptr);
  // Without the hook the file, now empty, is read whole and found no JSON.
  EXPECT_EQ(readFailure(dir), "config-json");
}

TEST(Base64, DecodesOnlyStrictStandardText) {
  struct Case {
    std::string text;
    bool decodes;
    std::string bytes;
  };
  // "+/8=" carries the values 62, 63 and 60, whose bits regroup to 0xFB 0xFF. The refused texts
  // cover bad padding, whitespace, the URL-safe alphabet, joined texts and a NUL, kept in the
  // string by its explicit length.
  const Case cases[] = {
      {"", true, ""},
      {"YQ==", true, "a"},
      {"YWI=", true, "ab"},
      {"YWJj", true, "abc"},
      {"+/8=", true, "\xFB\xFF"},
      {"YQ", false, ""},
      {"YQ=", false, ""},
      {"YQ===", false, ""},
      {"YWJj\n", false, ""},
      {"YW\nJj", false, ""},
      {" YWJj", false, ""},
      {"-_8=", false, ""},
      {"YQ==YQ==", false, ""},
      {std::string("YQ==\0", 5), false, ""},
  };
  for (const Case& c : cases) {
    auto decoded = platform::base64Decode(c.text);
    EXPECT_EQ(decoded.has_value(), c.decodes) << "[" << c.text << "]";
    if (decoded && c.decodes) {
      EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.bytes) << c.text;
    }
  }
  const uint8_t bytes[] = {0xFB, 0xFF, 0x00};
  // Three bytes fill four characters without padding; one byte, 0xFB, splits into 62 and 48,
  // giving "+w" and two padding signs.
  EXPECT_EQ(platform::base64Encode(bytes, 3), "+/8A");
  EXPECT_EQ(platform::base64Encode(bytes, 1), "+w==");
  EXPECT_EQ(platform::base64Encode(bytes, 0), "");
}

TEST(Uuid, ParsesOnlyCanonicalText) {
  EXPECT_TRUE(platform::parseUuid("6BA7B810-9DAD-41D1-80B4-00C04FD430C8"));
  EXPECT_TRUE(platform::parseUuid("6ba7b810-9dad-41d1-80b4-00c04fd430c8"));
  // One digit short, braces, no hyphens, a letter that is not hex, a trailing NUL counted by the
  // length 37, and no text at all.
  for (const std::string& text :
       {std::string("6BA7B810-9DAD-41D1-80B4-00C04FD430C"), std::string("{6BA7B810-9DAD-41D1-80B4-00C04FD430C8}"),
        std::string("6BA7B8109DAD41D180B400C04FD430C8"), std::string("6BA7B810-9DAD-41D1-80B4-00C04FD430CG"),
        std::string("6BA7B810-9DAD-41D1-80B4-00C04FD430C8\0", 37), std::string("")}) {
    EXPECT_FALSE(platform::parseUuid(text)) << text;
  }
}

}  // namespace
}  // namespace cordwell
