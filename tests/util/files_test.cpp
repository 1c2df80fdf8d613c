#include "util/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "util/random.h"

namespace murvale::util {
namespace {

namespace fs = std::filesystem;

class WriteFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "murvale-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::set<std::string> Names() const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      out.insert(entry.path().filename().string());
    }
    return out;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
};

TEST_F(WriteFileTest, StoresTheBytesUnderAFreshName) {
  const std::string contents("binary\0\xff\n data", 15);
  auto first = WriteFile(dir_, contents);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(first->find_first_not_of(kLetterRunes), std::string::npos) << *first;
  EXPECT_EQ(Read(*first), contents);

  auto second = WriteFile(dir_, "");
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_NE(*first, *second);
  EXPECT_EQ(fs::file_size(dir_ + "/" + *second), 0u);
  EXPECT_EQ(Names(), (std::set<std::string>{*first, *second}));
}

TEST_F(WriteFileTest, LetsTheUmaskDecideTheMode) {
  mode_t old = ::umask(027);
  auto name = WriteFile(dir_, "x");
  ::umask(old);
  ASSERT_TRUE(name.has_value());
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/" + *name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(WriteFileTest, FailsWithoutAUsableDirectory) {
  std::ofstream(dir_ + "/plain") << "not a directory";
  for (const std::string& bad : {dir_ + "/missing", dir_ + "/plain", std::string()}) {
    SCOPED_TRACE(bad);
    auto name = WriteFile(bad, "data");
    ASSERT_FALSE(name.has_value());
    EXPECT_EQ(name.error().message.find("data"), std::string::npos) << name.error().message;
  }
  EXPECT_EQ(Names(), std::set<std::string>{"plain"});
}

// A file size limit makes the second write fail after the first went through, so the file
// exists and is partly written when the error comes: it must be removed.
TEST_F(WriteFileTest, RemovesAPartlyWrittenFile) {
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct sigaction ignore = {};
  struct sigaction oldAction = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &oldAction), 0);
  struct rlimit small = old;
  small.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto name = WriteFile(dir_, std::string(100, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::sigaction(SIGXFSZ, &oldAction, nullptr);

  ASSERT_FALSE(name.has_value());
  EXPECT_NE(name.error().message.find(dir_), std::string::npos) << name.error().message;
  EXPECT_TRUE(Names().empty());
}

TEST_F(WriteFileTest, RemoveFileDeletesOnlyAPlainName) {
  auto name = WriteFile(dir_, "x");
  ASSERT_TRUE(name.has_value());
  fs::create_directory(dir_ + "/sub");
  std::ofstream(dir_ + "/sub/keep") << "k";
  std::ofstream(dir_ + "/victim") << "v";

  RemoveFile(dir_, *name);
  RemoveFile(dir_, *name);  // already gone: no effect
  RemoveFile(dir_, "sub/keep");
  RemoveFile(dir_ + "/sub", "..");
  // The system call would stop at the NUL and remove "victim".
  RemoveFile(dir_, std::string_view("victim\0x", 8));
  EXPECT_EQ(Names(), (std::set<std::string>{"sub", "victim"}));
  EXPECT_TRUE(fs::exists(dir_ + "/sub/keep"));
}

TEST_F(WriteFileTest, RemoveStoredFileReportsWhatItCouldNotRemove) {
  auto name = WriteFile(dir_, "x");
  ASSERT_TRUE(name.has_value());
  fs::create_directory(dir_ + "/sub");
  EXPECT_EQ(RemoveStoredFile(dir_, *name), true);
  EXPECT_EQ(RemoveStoredFile(dir_, *name), false) << "a file already gone is told apart";

  // unlink(2) refuses a directory even to root, so this failure is real on every machine.
  auto directory = RemoveStoredFile(dir_, "sub");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message, "cannot remove " + dir_ + "/sub: Is a directory");
  for (std::string_view bad : {std::string_view(""), std::string_view(".."),
                               std::string_view("sub/x"), std::string_view("sub\0x", 5)}) {
    SCOPED_TRACE(std::string(bad));
    auto refused = RemoveStoredFile(dir_, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "not the name of a stored file");
  }
  EXPECT_TRUE(fs::is_directory(dir_ + "/sub"));
}

}  // namespace
// Instances behind a balancer share one attachment directory. Processes forked from one that has
// already drawn names start with the same memory, so a generator whose state lives in the
// process (seeded once, or from the time) would give them the same names: in directories of
// their own nothing hides that, and in the shared one only an exclusive create keeps one
// process's file from being overwritten by another's.
TEST_F(WriteFileTest, ProcessesSharingADirectoryNeverTakeEachOthersNames) {
  constexpr int kProcesses = 4;
  constexpr int kFiles = 150;
  ASSERT_TRUE(RandomString(32).has_value());  // the parent's source is in use before the forks
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    fs::create_directory(dir_ + "/own-" + std::to_string(p));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(start[1]);
      char c;
      (void)::read(start[0], &c, 1);  // all start together once the parent closes its end
      std::ofstream manifest(dir_ + "/manifest-" + std::to_string(p));
      for (int f = 0; f < kFiles; ++f) {
        std::string contents = std::to_string(p) + "/" + std::to_string(f);
        auto shared = WriteFile(dir_ + "/shared", contents);
        auto own = WriteFile(dir_ + "/own-" + std::to_string(p), contents);
        if (!shared || !own) ::_exit(1);
        manifest << *shared << ' ' << contents << ' ' << *own << '\n';
      }
      manifest.close();
      ::_exit(manifest ? 0 : 1);
    }
    children.push_back(child);
  }
  fs::create_directory(dir_ + "/shared");
  ::close(start[0]);
  ::close(start[1]);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
  }

  std::map<std::string, std::string> written;  // shared name -> what its writer wrote
  std::set<std::string> own;
  for (int p = 0; p < kProcesses; ++p) {
    std::ifstream manifest(dir_ + "/manifest-" + std::to_string(p));
    std::string shared, contents, ownName;
    while (manifest >> shared >> contents >> ownName) {
      EXPECT_TRUE(written.emplace(shared, contents).second) << "two writers got " << shared;
      EXPECT_TRUE(own.insert(ownName).second) << "two processes drew " << ownName;
    }
  }
  ASSERT_EQ(written.size(), std::size_t{kProcesses * kFiles});
  EXPECT_EQ(own.size(), std::size_t{kProcesses * kFiles});
  std::size_t onDisk = 0;
  for (const auto& entry : fs::directory_iterator(dir_ + "/shared")) {
    ++onDisk;
    std::string name = entry.path().filename().string();
    std::ifstream in(entry.path(), std::ios::binary);
    std::string contents(std::istreambuf_iterator<char>(in), {});
    auto it = written.find(name);
    ASSERT_NE(it, written.end()) << name;
    EXPECT_EQ(contents, it->second) << "another writer's bytes in " << name;
  }
  EXPECT_EQ(onDisk, written.size());
}

}  // namespace murvale::util
