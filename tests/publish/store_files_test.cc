// Hashing and storing the pieces of source files on several workers, and
// how the object store treats objects already in the mirror.
#include "core/publish/store_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/publish/object_store.h"
#include "core/publish/publish.h"
#include "manifest/manifest.h"
#include "platform/crypto.h"
#include "tests/publish/publish_fixture.h"
#include "tests/support/folder_contents.h"
#include "tests/support/temp_folder.h"

namespace qm::publish {
namespace {

namespace fs = std::filesystem;
using test::ReadFileText;
using test::WriteFileText;
using ::testing::HasSubstr;

using test_util::kChunk;
using test_util::Pattern;

ino_t InodeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

class StoreFilesTest : public test::TempFolderTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempFolderTest::SetUp());
    fs::create_directories(dir_ / "src");
  }

  SourceFile Source(const std::string& name, const std::string& content) {
    WriteFileText(dir_ / "src" / name, content);
    return {(dir_ / "src" / name).string(), static_cast<int64_t>(content.size()), false};
  }

  fs::path ObjectFile(const std::string& hash) const {
    return dir_ / "mirror" / manifest::ObjectPath(hash);
  }

  // Every file in the folders of objects/ holds the bytes its name is the
  // hash of, and none is a temporary file.
  void ExpectOnlyWholeObjects() const {
    const fs::path objects = dir_ / "mirror" / "objects";
    if (!fs::exists(objects)) return;
    for (const auto& e : fs::recursive_directory_iterator(objects)) {
      if (!e.is_regular_file() || e.path().parent_path() == objects) continue;
      EXPECT_EQ(plat::Sha256Hex(ReadFileText(e.path())), e.path().filename().string()) << e.path();
    }
  }
};

// Files of many sizes around the piece size, with pieces that the workers
// finish out of order and, with little memory, wait for buffers that
// another worker gives back: every piece hash, whole-file hash and object
// must be what one thread reading in order makes.
TEST_F(StoreFilesTest, PiecesSpreadOverWorkersGiveTheOneThreadResult) {
  const std::vector<size_t> sizes = {0,          1,          kChunk - 1,      kChunk,
                                     kChunk + 1, 2 * kChunk, 61 * kChunk + 17};
  std::vector<std::string> contents;
  std::vector<SourceFile> sources;
  for (size_t i = 0; i < sizes.size(); ++i) {
    contents.push_back(Pattern(sizes[i], static_cast<unsigned>(i + 1)));
    sources.push_back(Source("f" + std::to_string(i), contents.back()));
  }
  struct Run {
    int threads;
    int64_t memory;
  };
  for (const Run run : {Run{1, kPieceMemory}, Run{3, kPieceMemory}, Run{8, kPieceMemory},
                        Run{8, 3 * kChunk}, Run{4, 0}}) {
    SCOPED_TRACE(testing::Message() << run.threads << " threads, " << run.memory << " bytes");
    fs::remove_all(dir_ / "mirror");
    ObjectStore store((dir_ / "mirror").string());
    std::vector<manifest::File> files(sources.size());
    auto st = StoreFiles(plat::Context::Background(), sources, kChunk, run.threads, store, files,
                         run.memory);
    ASSERT_TRUE(st.has_value()) << st.error()->Message();
    for (size_t i = 0; i < sources.size(); ++i) {
      SCOPED_TRACE(sizes[i]);
      const std::string& data = contents[i];
      EXPECT_EQ(files[i].Size, static_cast<int64_t>(data.size()));
      EXPECT_EQ(files[i].SHA256, plat::Sha256Hex(data));
      std::vector<std::string> want_chunks;
      for (size_t at = 0; data.size() > kChunk && at < data.size(); at += kChunk) {
        want_chunks.push_back(plat::Sha256Hex(data.substr(at, kChunk)));
      }
      EXPECT_EQ(files[i].Chunks, want_chunks);
      for (const std::string& hash :
           want_chunks.empty() ? std::vector{files[i].SHA256} : want_chunks) {
        EXPECT_TRUE(fs::exists(ObjectFile(hash))) << hash;
      }
    }
    ExpectOnlyWholeObjects();
  }
}

// A file found shorter or longer than the walk saw it fails the publish by
// name; no object is ever named for bytes it does not hold.
TEST_F(StoreFilesTest, FileThatChangedSizeFails) {
  const std::string data = Pattern(5 * kChunk + 9, 7);
  for (int64_t walked : {static_cast<int64_t>(data.size()) + 1,
                         static_cast<int64_t>(data.size()) - 1, int64_t{kChunk + 9}, int64_t{0}}) {
    SCOPED_TRACE(walked);
    SourceFile s = Source("changing", data);
    s.size = walked;
    ObjectStore store((dir_ / "mirror").string());
    std::vector<manifest::File> files(1);
    auto st = StoreFiles(plat::Context::Background(), {s}, kChunk, 4, store, files);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error()->Message(), s.path + " mudou durante a publicação");
    ExpectOnlyWholeObjects();
  }
}

// A store that fails in the middle of a file (here: a piece's object
// folder is taken by a plain file) fails the whole work, on any number of
// workers, and leaves only whole objects behind; with little memory, the
// workers waiting for a buffer that a stopped file holds end too.
TEST_F(StoreFilesTest, FailureMidFileLeavesOnlyWholeObjects) {
  const std::string data = Pattern(40 * kChunk, 9);
  const std::string blocked = plat::Sha256Hex(data.substr(17 * kChunk, kChunk));
  std::vector<SourceFile> sources = {Source("big", data), Source("small", "small")};
  for (const int64_t memory : {kPieceMemory, 2 * kChunk}) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, " << memory << " bytes");
      fs::remove_all(dir_ / "mirror");
      WriteFileText(ObjectFile(blocked).parent_path(), "not a folder");
      ObjectStore store((dir_ / "mirror").string());
      std::vector<manifest::File> files(sources.size());
      auto st =
          StoreFiles(plat::Context::Background(), sources, kChunk, threads, store, files, memory);
      ASSERT_FALSE(st.has_value());
      EXPECT_THAT(st.error()->Message(), HasSubstr(ObjectFile(blocked).parent_path().string()));
      ExpectOnlyWholeObjects();
    }
  }
}

class PresentObjectTest : public test_util::PublishFolders {};

// An object already in the mirror is kept only when its bytes are right;
// one of the right size but other bytes, or of another size, is replaced.
TEST_F(PresentObjectTest, KeptOnlyWhenItsContentIsRight) {
  const std::string data = Pattern(3 * kChunk, 11);
  WriteFileText(src_ / "a.bin", data);
  const std::string middle = data.substr(kChunk, kChunk);
  const fs::path object = out_ / manifest::ObjectPath(plat::Sha256Hex(middle));
  struct Case {
    const char* name;
    std::function<std::string(std::string)> damage;
    bool kept;
  } cases[] = {
      {"right", [](std::string s) { return s; }, true},
      {"one byte changed",
       [](std::string s) {
         s[s.size() / 2] ^= 0x20;  // the object is one piece: byte kChunk / 2
         return s;
       },
       false},
      {"last byte changed",
       [](std::string s) {
         s.back() ^= 1;
         return s;
       },
       false},
      {"one byte longer", [](std::string s) { return s + "x"; }, false},
      {"one byte shorter", [](std::string s) { return s.substr(1); }, false},
  };
  auto first = Publish(plat::Context::Background(), PublishOptions());
  ASSERT_TRUE(first.has_value()) << first.error()->Message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A damaged object is replaced through a new file, a kept one stays.
    WriteFileText(object, c.damage(middle));
    const ino_t before = InodeOf(object);
    auto again = Publish(plat::Context::Background(), PublishOptions());
    ASSERT_TRUE(again.has_value()) << again.error()->Message();
    EXPECT_EQ(again->objects_written, c.kept ? 0 : 1);
    EXPECT_EQ(again->objects_kept, c.kept ? 3 : 2);
    EXPECT_EQ(InodeOf(object) == before, c.kept);
    EXPECT_EQ(ReadFileText(object), middle);
  }
}

}  // namespace
}  // namespace qm::publish
