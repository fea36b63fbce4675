/*
 * Runs the file helpers on path texts and on real files, folders, pipes, sockets and devices. The
 * first tests need no file, since MIME type, extension and name come from the path text alone. The
 * FileHelpers tests each work in a temp folder of their own and check that whatever is not a
 * regular file is refused. The last two cover the private folder behind MakeUniqueTempFilePath,
 * whose removal at process exit is watched from outside through a forked child.
 */
#include "runtime/util/FileUtils.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/TestEnvironment.h"

namespace fs = std::filesystem;

namespace {

// Just the extension of the last path component counts, in any case and with either slash as
// separator. So dir.pdf/file has none, and a.pdf. ends in an empty one; both get the general type.
TEST(FileUtils, MimeTypeTable) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"a.pdf", "application/pdf"},
      {"a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"a.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"a.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"a.doc", "application/msword"},
      {"a.rtf", "application/msword"},
      {"a.xls", "application/vnd.ms-excel"},
      {"a.ppt", "application/vnd.ms-powerpoint"},
      {"a.htm", "text/html"},
      {"a.html", "text/html"},
      {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.png", "image/png"},
      {"a.bmp", "image/bmp"},
      {"a.gif", "image/gif"},
      {"a.zip", "application/zip"},
      {"a.txt", "text/plain"},
      {"C:\\docs\\Report.PDF", "application/pdf"},
      {"/home/u/page.HTML", "text/html"},
      {"README", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
      {"dir.pdf/file", "application/octet-stream"},
      {"dir.pdf\\file", "application/octet-stream"},
      {"a.pdf.", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetMimeTypeForPath(c.path), c.type) << c.path;
}

// The name needs a separator in the path, but the extension does not: b.txt gives .txt and no
// name. Lowering touches ASCII letters alone, so a capital E with an accent stays while the X
// after it becomes x. The components . and .. have no extension, whereas .profile is one as a
// whole.
TEST(FileUtils, PathPieces) {
  struct Case {
    const char* path;
    const char* extension;
    const char* name;
  } cases[] = {
      {"C:\\a\\b.txt", ".txt", "b.txt"},
      {"b.txt", ".txt", ""},  // no separator, no name
      {"C:\\a\\", "", ""},
      {"/tmp/x.Tar.GZ", ".gz", "x.Tar.GZ"},
      {"a/b\\c.JPG", ".jpg", "c.JPG"},
      {"dir/..", "", ".."},
      {"dir/.", "", "."},
      {"/u/.profile", ".profile", ".profile"},
      {"/u/R\xC3\xA9sum\xC3\xA9.\xC3\x89X", ".\xC3\x89x", "R\xC3\xA9sum\xC3\xA9.\xC3\x89X"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetFileExtensionLower(c.path), c.extension) << c.path;
    EXPECT_EQ(GetFileNameFromPath(c.path), c.name) << c.path;
  }
}

class FileHelpers : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = nimbrel::test::MakeTempDir("files"); }
  std::string Make(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / fs::u8path(name);
    // The temporary stream closes at the end of this statement, so the content is in the file
    // before the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  fs::path dir_;
};

TEST_F(FileHelpers, RegularFiles) {
  struct Case {
    const char* name;
    // Holds a NUL in one case. That literal is split after \0, because \056 would be read as a
    // single octal escape.
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"ten.bin", std::string("0123\0" "56789", 10)},
      {"r\xC3\xA9sum\xC3\xA9 \xE6\x96\x87.pdf", "pdf!"},
  };
  for (const auto& c : cases) {
    const std::string path = Make(c.name, c.content);
    EXPECT_TRUE(FileExists(path)) << c.name;
    std::string size = "stale";
    EXPECT_TRUE(GetFileSizeText(path, &size)) << c.name;
    EXPECT_EQ(size, std::to_string(c.content.size())) << c.name;
    // Without a buffer the call reports the file's size, which lets a caller allocate before
    // reading.
    EXPECT_EQ(ReadFileContents(path, nullptr, 0), c.content.size()) << c.name;
    char buffer[64] = {};
    EXPECT_EQ(ReadFileContents(path, buffer, sizeof(buffer)), c.content.size()) << c.name;
    EXPECT_EQ(std::string(buffer, c.content.size()), c.content) << c.name;
    EXPECT_TRUE(DeleteFileByPath(path)) << c.name;
    EXPECT_FALSE(FileExists(path)) << c.name;
  }
  const std::string ten = Make("again", "0123456789");
  char four[4];
  // A buffer smaller than the file is filled and the answer is the count copied, 4 and not 10. No
  // terminator is added.
  EXPECT_EQ(ReadFileContents(ten, four, sizeof(four)), 4u);
  EXPECT_EQ(std::string(four, 4), "0123");
}

TEST_F(FileHelpers, MissingFoldersAndOddPaths) {
  const std::string folder = (dir_ / "sub").string();
  fs::create_directory(folder);
  const std::string real = Make("real", "abc");
  const std::string cases[] = {
      (dir_ / "missing").string(),
      folder,
      "",
      real + std::string(1, '\0') + "x",  // would name `real` if cut at the NUL
  };
  for (const auto& path : cases) {
    EXPECT_FALSE(FileExists(path)) << path;
    std::string size = "stale";
    EXPECT_FALSE(GetFileSizeText(path, &size)) << path;
    // A failed size query clears the text rather than leaving the old one, so a stale size cannot
    // be taken for a result.
    EXPECT_EQ(size, "") << path;
    char buffer[8];
    EXPECT_EQ(ReadFileContents(path, buffer, sizeof(buffer)), 0u) << path;
    EXPECT_EQ(ReadFileContents(path, nullptr, 0), 0u) << path;
    EXPECT_FALSE(DeleteFileByPath(path)) << path;
  }
  // DeleteFileByPath must refuse a folder, even an empty one that could be removed, and must not
  // have reached real through the path with the NUL.
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(FileExists(real));
}

// A FIFO without a writer, a socket and devices: refused at once, never
// waited on (a blocking open of the FIFO would wait for ever).
TEST_F(FileHelpers, NotRegularFilesAnswerAtOnce) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string socket_path = (dir_ / "sock").string();
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a short fixed array; strictly less leaves room for the NUL that strcpy adds.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  // Binding is what creates the socket's entry in the file system.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // /dev/zero can be opened and would deliver bytes without end, so the refusal has to come from
  // the file type and not from a failed open or read.
  for (const std::string& path : {fifo, socket_path, std::string("/dev/zero"), std::string("/dev/null")}) {
    uint64_t size = 77;
    EXPECT_EQ(OpenRegularFile(path, &size), -1) << path;
    // On refusal the size keeps its old value, unlike the text form, which is cleared.
    EXPECT_EQ(size, 77u) << path;
    char buffer[8];
    EXPECT_EQ(ReadFileContents(path, buffer, sizeof(buffer)), 0u) << path;
    EXPECT_EQ(ReadFileContents(path, nullptr, 0), 0u) << path;
  }
  close(sock);
  uint64_t size = 0;
  // The descriptor belongs to the caller, who has to close it. It stands at the start of the file,
  // so the read below gets all five bytes.
  const int fd = OpenRegularFile(Make("plain", "12345"), &size);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(size, 5u);
  char buffer[8];
  EXPECT_EQ(read(fd, buffer, sizeof buffer), 5);
  close(fd);
}

TEST(FileUtils, UniqueTempPathsLiveInAPrivateFolder) {
  const std::string a = MakeUniqueTempFilePath();
  const std::string b = MakeUniqueTempFilePath();
  ASSERT_FALSE(a.empty());
  EXPECT_NE(a, b);
  const fs::path folder = fs::path(a).parent_path();
  EXPECT_EQ(fs::path(b).parent_path(), folder);
  // Relies on TMPDIR being set in the test's environment.
  EXPECT_EQ(folder.parent_path(), fs::path(std::getenv("TMPDIR")));
  struct stat st;
  // lstat does not follow links, so a symbolic link to a folder would fail the check below.
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask includes the set-id and sticky bits, so the mode must be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, getuid());

  const std::string name = fs::path(a).filename().string();
  // Four groups of four lower-case hex digits with three dashes between them, which puts the
  // dashes at indexes 4, 9 and 14.
  ASSERT_EQ(name.size(), 19u) << name;
  for (size_t i = 0; i < name.size(); ++i) {
    if (i % 5 == 4) {
      EXPECT_EQ(name[i], '-') << name;
    } else {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(name[i])) && !std::isupper(name[i])) << name;
    }
  }
  EXPECT_FALSE(fs::exists(a));
  // O_EXCL fails if anything has that name already, so this shows that the function hands out a
  // free name and leaves creating the file to its caller.
  const int fd = open(a.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(DeleteFileByPath(a));
}

TEST(FileUtils, TempFolderGoesAwayAtExit) {
  // Called before the fork, so the child inherits a process state in which a folder already
  // exists. It must neither reuse that folder nor remove it.
  const std::string parentPath = MakeUniqueTempFilePath();
  ASSERT_FALSE(parentPath.empty());
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // Output still buffered at the fork would be written twice, as the child's std::exit flushes its
  // own copy.
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A forked child makes its own folder and removes only that one.
    const std::string path = MakeUniqueTempFilePath();
    const std::string folder = fs::path(path).parent_path().string() + "\n";
    close(open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600));  // a left-over file goes too
    (void)!write(pipeFds[1], folder.data(), folder.size());
    // std::exit runs the exit handlers, which the removal under test depends on; _exit would skip
    // them.
    std::exit(0);
  }
  // While the parent holds a write end, the read loop below would never see the end of the data.
  close(pipeFds[1]);
  char buffer[4096];
  std::string got;
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof(buffer))) > 0) got.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  // The child must be gone before its folder is looked for, since removal happens during its exit.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Guards pop_back, which needs a non-empty string and strips the newline the child appended.
  ASSERT_FALSE(got.empty());
  got.pop_back();
  EXPECT_NE(fs::path(got), fs::path(parentPath).parent_path());
  EXPECT_FALSE(fs::exists(got));
  EXPECT_TRUE(fs::is_directory(fs::path(parentPath).parent_path()));
}

}  // namespace
