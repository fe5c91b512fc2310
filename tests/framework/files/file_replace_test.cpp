// Temporary names and moving files over others: the parts of safe file replacement.
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "framework/base/error.h"
#include "framework/files/file_move.h"
#include "framework/files/temp_file.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(TemporaryFile, CreatesDistinctPrivateFilesBesideTheTarget) {
  TempDir dir;
  const std::string target = dir.file("agent.xml");
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    std::string name;
    ASSERT_EQ(TemporaryFile::generateTmpName(&name, target), 0) << getErrorMessage();
    // The temporary name extends the target's full path, so the file lies in the same folder and
    // can later be renamed over the target without crossing file systems.
    EXPECT_EQ(name.rfind(target + ".tmp.", 0), 0u) << name;
    // Only the owner may read or write the file from the moment it exists, before any content is
    // put in.
    EXPECT_EQ(fileMode(name), 0600u) << name;
    EXPECT_EQ(readFile(name), "");
    // The set drops repeated names, so a size of 20 at the end proves that all of them differ.
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 20u);
  EXPECT_EQ(dir.entries().size(), 20u);  // each one exists, so no later call can reuse it
}

TEST(TemporaryFile, RefusesBadArgumentsAndMissingFolders) {
  TempDir dir;
  // A value the function would never produce: if it is still there at the end, no failed call has
  // written to the output.
  std::string name = "untouched";
  EXPECT_EQ(TemporaryFile::generateTmpName(&name, ""), -1);
  EXPECT_EQ(TemporaryFile::generateTmpName(nullptr, dir.file("a")), -1);
  EXPECT_EQ(TemporaryFile::generateTmpName(&name, dir.file("no/such/a")), -1);
  EXPECT_NE(getErrorMessage().find("no/such/a"), std::string::npos) << getErrorMessage();
  EXPECT_EQ(name, "untouched");
}

TEST(MoveFile, ReplaceKeepsTheReplacedFilesMode) {
  TempDir dir;
  const std::string from = dir.file("new");
  const std::string to = dir.file("old");
  // Bit 1 permits replacing: 1 and 9 carry it, while the 0 and 8 used further down do not. Bit 8
  // changes none of the results checked here.
  for (unsigned flags : {1u, 9u}) {
    SCOPED_TRACE(flags);
    // Both files are written afresh in each round, since a successful move uses up the source.
    writeFile(from, "new content");
    ::chmod(from.c_str(), 0600);
    writeFile(to, "old content");
    ::chmod(to.c_str(), 0644);
    // Nonzero means success here, the reverse of the helpers that return 0 for success and -1 for
    // failure.
    ASSERT_NE(MoveFileExAU(from.c_str(), to.c_str(), flags), 0) << getErrorMessage();
    EXPECT_EQ(readFile(to), "new content");
    // A bare rename would bring the source's 0600 along. The target must keep the 0644 it had, so
    // that those who could read the file before still can.
    EXPECT_EQ(fileMode(to), 0644u);
    EXPECT_EQ(::access(from.c_str(), F_OK), -1);
  }
}

TEST(MoveFile, NewTargetKeepsTheSourceMode) {
  TempDir dir;
  const std::string from = dir.file("new");
  writeFile(from, "x");
  ::chmod(from.c_str(), 0600);
  // The flags are the same as in a replacement, but there is no old file whose mode could be taken
  // over, so the source's 0600 stays.
  ASSERT_NE(MoveFileExAU(from.c_str(), dir.file("fresh").c_str(), 9), 0) << getErrorMessage();
  EXPECT_EQ(fileMode(dir.file("fresh")), 0600u);
}

TEST(MoveFile, WithoutReplaceAnExistingTargetStays) {
  TempDir dir;
  const std::string from = dir.file("new");
  const std::string to = dir.file("old");
  for (unsigned flags : {0u, 8u}) {
    SCOPED_TRACE(flags);
    writeFile(from, "new");
    writeFile(to, "old");
    // A refused move must leave both files as they were, so the caller can still use or delete the
    // source.
    EXPECT_EQ(MoveFileExAU(from.c_str(), to.c_str(), flags), 0);
    EXPECT_NE(getErrorMessage().find("Couldn't move"), std::string::npos) << getErrorMessage();
    EXPECT_EQ(readFile(to), "old");
    EXPECT_EQ(readFile(from), "new");
  }
  ::unlink(to.c_str());
  // The same call with flags 0 succeeds once the target is gone, so it was the existing target
  // alone that stopped it before.
  EXPECT_NE(MoveFileExAU(from.c_str(), to.c_str(), 0), 0) << getErrorMessage();
  EXPECT_EQ(readFile(to), "new");
}

TEST(MoveFile, ReplacesASymlinkItselfNotWhatItPointsTo) {
  TempDir dir;
  const std::string outside = dir.file("outside");
  writeFile(outside, "precious");
  ::chmod(outside.c_str(), 0640);
  const std::string link = dir.file("link");
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  writeFile(dir.file("new"), "new");
  ::chmod(dir.file("new").c_str(), 0600);
  // The link is replaced by the new file. Following it would overwrite the file it points to,
  // outside the caller's intent.
  ASSERT_NE(MoveFileExAU(dir.file("new").c_str(), link.c_str(), 9), 0) << getErrorMessage();
  EXPECT_EQ(readFile(outside), "precious");
  // 0640 differs from the source's 0600, so a mode change that went through the link would be
  // noticed.
  EXPECT_EQ(fileMode(outside), 0640u);
  EXPECT_EQ(readFile(link), "new");
  // The mode comes from the source, not from the 0640 of the file the link pointed to.
  EXPECT_EQ(fileMode(link), 0600u);
}

TEST(MoveFile, FailuresAreReportedAndChangeNothing) {
  TempDir dir;
  const std::string from = dir.file("new");
  writeFile(from, "new");
  EXPECT_EQ(MoveFileExAU(dir.file("missing").c_str(), dir.file("t").c_str(), 9), 0);
  EXPECT_EQ(MoveFileExAU(from.c_str(), dir.file("no/such/t").c_str(), 9), 0);
  EXPECT_EQ(MoveFileExAU(nullptr, from.c_str(), 1), 0);
  EXPECT_EQ(MoveFileExAU(from.c_str(), "", 1), 0);
  ::mkdir(dir.file("folder").c_str(), 0755);
  // Permission to replace does not extend to folders: a file is not moved over one, nor into it.
  EXPECT_EQ(MoveFileExAU(from.c_str(), dir.file("folder").c_str(), 9), 0);
  // Checked after all the failed calls together: none of them has consumed or changed the file.
  EXPECT_EQ(readFile(from), "new");
}

}  // namespace
