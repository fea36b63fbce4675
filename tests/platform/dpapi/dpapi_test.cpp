/*
 * Exercises data protection from sealing to opening, along with the key file both depend on and
 * the local allocator that owns the results. The helpers turn byte vectors into borrowed blobs,
 * make the call, then copy the output and free it. The fixture removes the key before each test,
 * so the first successful Protect has to create it. Tests then damage the blob, the entropy or the
 * key file and read GetLastError straight after the failing call, which tells bad data from a
 * refused key.
 */
#include "platform/dpapi/dpapi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TestEnvironment.h"

namespace {

using namespace win;
namespace fs = std::filesystem;

using Bytes = std::vector<uint8_t>;

fs::path KeyFile() { return nimbrel::test::TestRoot() / "config" / "brevant" / "dpapi.key"; }

// The blob borrows the vector's storage, so the vector must outlive the call and keep its size. An
// empty vector gives size 0 and a null pointer.
DATA_BLOB View(Bytes& b) { return DATA_BLOB{static_cast<uint32_t>(b.size()), b.empty() ? nullptr : b.data()}; }

// Takes over a buffer the API allocated: the bytes are copied out first, and the blob's pointer is
// dead afterwards.
Bytes Take(DATA_BLOB blob) {
  Bytes b(blob.pbData, blob.pbData + blob.cbData);
  EXPECT_EQ(LocalFree(blob.pbData), nullptr);
  return b;
}

bool Protect(Bytes data, Bytes* blob, Bytes* entropy = nullptr) {
  DATA_BLOB in = View(data), out{}, e{};
  // An empty entropy vector still passes a blob, of size 0, while a null pointer passes no blob at
  // all.
  if (entropy != nullptr) e = View(*entropy);
  if (!CryptProtectData(&in, u"Folinar Credential", entropy ? &e : nullptr, nullptr, nullptr, 0, &out)) return false;
  *blob = Take(out);
  return true;
}

bool Unprotect(Bytes blob, Bytes* data, Bytes* entropy = nullptr) {
  DATA_BLOB in = View(blob), out{}, e{};
  if (entropy != nullptr) e = View(*entropy);
  if (!CryptUnprotectData(&in, nullptr, entropy ? &e : nullptr, nullptr, nullptr, 0, &out)) return false;
  *data = Take(out);
  return true;
}

class Dpapi : public ::testing::Test {
 protected:
  // Removing a key that does not exist is not an error, so this also works on the first run.
  void SetUp() override { fs::remove(KeyFile()); }
};

TEST_F(Dpapi, RoundTripsAndMakesTheKeyPrivately) {
  Bytes entropy = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (size_t size : {0u, 1u, 1000u, 70000u}) {
    for (bool with_entropy : {false, true}) {
      Bytes data(size);
      // The cast keeps the low byte: index 0 gives 1, index 1 gives 8, and index 37 wraps from 260
      // to 4.
      for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
      Bytes blob, back;
      ASSERT_TRUE(Protect(data, &blob, with_entropy ? &entropy : nullptr)) << GetLastError();
      // The 29 extra bytes are 1 for the version, 12 for the nonce and 16 for the tag, so even
      // empty data gives a 29-byte blob.
      EXPECT_EQ(blob.size(), size + 29);
      EXPECT_EQ(blob[0], 1);  // format version
      ASSERT_TRUE(Unprotect(blob, &back, with_entropy ? &entropy : nullptr)) << size;
      EXPECT_EQ(back, data);
    }
  }
  struct stat st;
  ASSERT_EQ(stat(KeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(stat(KeyFile().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A fresh nonce each time: the same data never gives the same blob.
  Bytes a, b;
  ASSERT_TRUE(Protect({42}, &a));
  ASSERT_TRUE(Protect({42}, &b));
  EXPECT_NE(a, b);
}

TEST_F(Dpapi, AnyChangeOrOtherEntropyFails) {
  Bytes entropy = {9, 9, 9}, other = {9, 9, 8}, empty;
  Bytes data(40, 0x5A), blob, back;
  ASSERT_TRUE(Protect(data, &blob, &entropy));
  // For 40 bytes of data n is 69: the version is byte 0, the nonce 1 to 12, the data 13 to 52 and
  // the tag 53 to 68. The cases below flip the edges of these ranges.
  const size_t n = blob.size();

  struct Case {
    const char* what;
    size_t flip;  // byte to change, or npos
    size_t keep;  // bytes kept
    Bytes* entropy;
  } cases[] = {
      {"version", 0, n, &entropy},
      {"nonce first", 1, n, &entropy},
      {"nonce last", 12, n, &entropy},
      {"data first", 13, n, &entropy},
      {"data last", n - 17, n, &entropy},
      {"tag first", n - 16, n, &entropy},
      {"tag last", n - 1, n, &entropy},
      {"cut by one", std::string::npos, n - 1, &entropy},
      {"only the overhead", std::string::npos, 29, &entropy},
      {"shorter than the overhead", std::string::npos, 28, &entropy},
      {"empty", std::string::npos, 0, &entropy},
      {"other entropy", std::string::npos, n, &other},
      {"empty entropy", std::string::npos, n, &empty},
      {"no entropy", std::string::npos, n, nullptr},
  };
  for (const Case& c : cases) {
    Bytes changed(blob.begin(), blob.begin() + static_cast<long>(c.keep));
    // The cases that flip a byte keep the full n bytes, so the index is in range.
    if (c.flip != std::string::npos) changed[c.flip] ^= 0x01;
    EXPECT_FALSE(Unprotect(changed, &back, c.entropy)) << c.what;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA) << c.what;
  }
  // The untouched blob still opens, so the failures above came from the changes and not from the
  // key.
  ASSERT_TRUE(Unprotect(blob, &back, &entropy));
  EXPECT_EQ(back, data);
}

TEST_F(Dpapi, AnotherKeyCannotOpenTheBlob) {
  Bytes blob, back;
  ASSERT_TRUE(Protect({1, 2, 3}, &blob));
  fs::remove(KeyFile());  // as another user: another key
  EXPECT_FALSE(Unprotect(blob, &back));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
}

TEST_F(Dpapi, UnsafeKeyFilesAreRefused) {
  Bytes blob, back;
  ASSERT_TRUE(Protect({1}, &blob));
  ASSERT_EQ(chmod(KeyFile().c_str(), 0644), 0);
  // The helper assigns its output only on success, so blob keeps the good value that the later
  // Unprotect calls need.
  EXPECT_FALSE(Protect({1}, &blob));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(Unprotect(blob, &back));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_EQ(chmod(KeyFile().c_str(), 0600), 0);
  EXPECT_TRUE(Unprotect(blob, &back));

  // A symbolic link in the key's place is not followed.
  fs::path real = KeyFile().parent_path() / "real.key";
  // A rename keeps the content and the 0600 mode, so the link is the one thing that differs.
  fs::rename(KeyFile(), real);
  fs::create_symlink(real, KeyFile());
  EXPECT_FALSE(Unprotect(blob, &back));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  fs::remove(KeyFile());
  fs::rename(real, KeyFile());

  // A key of the wrong size.
  fs::resize_file(KeyFile(), 31);
  // The mode is still 0600 here, so the refusal comes from the length, one byte short of 32.
  EXPECT_FALSE(Protect({1}, &blob));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(Dpapi, KeyOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  Bytes blob, back;
  ASSERT_TRUE(Protect({1}, &blob));
  ASSERT_EQ(chown(KeyFile().c_str(), 12345, 12345), 0);
  EXPECT_FALSE(Unprotect(blob, &back));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_EQ(chown(KeyFile().c_str(), 0, 0), 0);
  // The file's owner is restored first, which leaves the folder's owner as the sole cause of the
  // next refusal.
  ASSERT_EQ(chown(KeyFile().parent_path().c_str(), 12345, 12345), 0);
  EXPECT_FALSE(Unprotect(blob, &back));  // nor a folder of another user
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_EQ(chown(KeyFile().parent_path().c_str(), 0, 0), 0);
  EXPECT_TRUE(Unprotect(blob, &back));
}

TEST_F(Dpapi, ArgumentsDescriptionAndFaultHook) {
  Bytes data = {7}, blob;
  DATA_BLOB in = View(data), out{};
  EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0x4 /* machine scope */, &out));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(CryptProtectData(nullptr, nullptr, nullptr, nullptr, nullptr, 0, &out));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
  blob = Take(out);
  DATA_BLOB sealed = View(blob);
  // A non-null start value, not meant to be dereferenced, so the null check proves the call wrote
  // it. The blob was sealed without a description.
  char16_t* description = reinterpret_cast<char16_t*>(&data);
  ASSERT_TRUE(CryptUnprotectData(&sealed, &description, nullptr, nullptr, nullptr, 0, &out));
  EXPECT_EQ(description, nullptr);
  EXPECT_EQ(Take(out), data);

  // The code the hook returns becomes the last error. The hook belongs to no object, so it must be
  // cleared below or it would stay for later tests.
  win::testing::SetDpapiFaultHook([](std::string_view) { return ERROR_NOT_ENOUGH_MEMORY; });
  EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  win::testing::SetDpapiFaultHook({});
}

TEST_F(Dpapi, LocalAllocZeroesAndLocalFreeAnswersNull) {
  auto* p = static_cast<uint8_t*>(LocalAlloc(LPTR, 64));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0);
  EXPECT_EQ(LocalFree(p), nullptr);
  // A request for zero bytes still yields a pointer of its own, which has to be freed.
  void* empty = LocalAlloc(LMEM_FIXED, 0);
  EXPECT_NE(empty, nullptr);
  EXPECT_EQ(LocalFree(empty), nullptr);
  EXPECT_EQ(LocalFree(nullptr), nullptr);
  EXPECT_EQ(LocalAlloc(0x2 /* moveable */, 8), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
