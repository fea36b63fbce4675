// The two forms of an upload body hold the same bytes for the same file, on
// both sides of the memory limit, whether the kernel copies the file or the
// read and write fallback does.
#include "bridge/UploadBody.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bridge/COrviaSendService.h"
#include "tests/support/TestEnvironment.h"

namespace {

namespace fs = std::filesystem;

constexpr char kHead[] = "--B\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n";
constexpr char kTail[] = "\r\n--B--";

// Bytes that differ from offset to offset, so a misplaced block shows.
std::vector<uint8_t> Pattern(uint64_t size) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = 2463534242u;
  for (uint8_t& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return bytes;
}

void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class UploadBodyTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = nimbrel::test::MakeTempDir("upload-body"); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The temporary form of `file`'s body, written through a descriptor opened
  // with `out_flags`; empty when it failed.
  std::vector<uint8_t> FileBody(const fs::path& file, uint64_t size, int out_flags, bool* ok) {
    const fs::path body = dir_ / "body.tmp";
    fs::remove(body);
    const int source = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(body.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | out_flags, 0600);
    *ok = source >= 0 && out >= 0 && WriteUploadBody(source, size, kHead, kTail, out);
    if (source >= 0) close(source);
    if (out >= 0) close(out);
    std::vector<uint8_t> bytes = ReadFile(body);
    fs::remove(body);
    return bytes;
  }

  std::vector<uint8_t> MemoryBody(const fs::path& file, uint64_t size) {
    const int source = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::unique_ptr<uint8_t[]> body = source >= 0 ? ReadUploadBody(source, size, kHead, kTail) : nullptr;
    if (source >= 0) close(source);
    if (!body) return {};
    const uint64_t total = std::strlen(kHead) + size + std::strlen(kTail);
    return std::vector<uint8_t>(body.get(), body.get() + total);
  }

  fs::path dir_;
};

TEST_F(UploadBodyTest, BothFormsHoldTheSameBytes) {
  static_assert(COrviaSendService::kMemoryBodyLimit == 26214400, "the limit the sizes below straddle");
  const uint64_t sizes[] = {0, 1, 65534, 65535, 65536, 3 * 65535 + 7, COrviaSendService::kMemoryBodyLimit,
                            COrviaSendService::kMemoryBodyLimit + 1};
  const std::vector<uint8_t> pattern = Pattern(COrviaSendService::kMemoryBodyLimit + 1);
  for (const uint64_t size : sizes) {
    SCOPED_TRACE(size);
    const fs::path file = dir_ / "file.bin";
    WriteFile(file, std::vector<uint8_t>(pattern.begin(), pattern.begin() + static_cast<std::ptrdiff_t>(size)));
    std::vector<uint8_t> expected(kHead, kHead + std::strlen(kHead));
    expected.insert(expected.end(), pattern.begin(), pattern.begin() + static_cast<std::ptrdiff_t>(size));
    expected.insert(expected.end(), kTail, kTail + std::strlen(kTail));

    const std::vector<uint8_t> memory = MemoryBody(file, size);
    EXPECT_TRUE(memory == expected) << "memory body";
    // The kernel's copy, then the fallback: copy_file_range refuses an
    // output opened for appending.
    for (const int out_flags : {0, O_APPEND}) {
      bool ok = false;
      const std::vector<uint8_t> written = FileBody(file, size, out_flags, &ok);
      EXPECT_TRUE(ok) << out_flags;
      EXPECT_TRUE(written == memory) << "temporary body, flags " << out_flags << ", " << written.size() << " bytes";
    }
  }
}

// A file that ends before the size its body was planned for makes no body.
TEST_F(UploadBodyTest, AFileThatEndsEarlyFails) {
  const fs::path file = dir_ / "short.bin";
  WriteFile(file, Pattern(1000));
  EXPECT_TRUE(MemoryBody(file, 1001).empty());
  for (const int out_flags : {0, O_APPEND}) {
    bool ok = true;
    FileBody(file, 1001, out_flags, &ok);
    EXPECT_FALSE(ok) << out_flags;
  }
}

}  // namespace
