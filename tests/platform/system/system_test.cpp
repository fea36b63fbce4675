/*
 * Checks the Windows-style system calls against what the POSIX host itself reports, such as
 * time(), getuid() and getpid(). Each test stands alone, and state it changes is confined to it:
 * the debug sink is taken out again before its text is compared.
 */
#include "platform/system/system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/text/utf.h"

namespace {

TEST(System, FileTimeIsWindowsEpoch) {
  win::FILETIME ft;
  win::GetSystemTimeAsFileTime(&ft);
  uint64_t v = win::FileTimeToUInt64(ft);
  // A FILETIME counts 100 ns ticks, so 10000000 make a second. The two seconds allowed below cover
  // the gap between the two clock reads.
  uint64_t unix_seconds = (v - win::kFileTimeUnixEpoch) / 10000000ULL;
  EXPECT_NEAR(static_cast<double>(unix_seconds), static_cast<double>(time(nullptr)), 2.0);
  win::FILETIME back = win::UInt64ToFileTime(v);
  EXPECT_EQ(back.dwLowDateTime, ft.dwLowDateTime);
  EXPECT_EQ(back.dwHighDateTime, ft.dwHighDateTime);
}

TEST(System, LastErrorIsPerThread) {
  win::SetLastError(5);
  std::thread([] {
    // The new thread starts at 0 although its creator holds 5, and its own 87 must not show after
    // the join.
    EXPECT_EQ(win::GetLastError(), 0u);
    win::SetLastError(87);
  }).join();
  EXPECT_EQ(win::GetLastError(), 5u);
}

TEST(System, ModuleOfAnAddressAndItsPath) {
  win::HMODULE module = nullptr;
  // An address in the platform library names that library.
  ASSERT_TRUE(win::GetModuleHandleExW(
      win::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | win::GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<const void*>(&win::GetTickCount64), &module));
  char16_t buf[4096];
  uint32_t n = win::GetModuleFileNameW(module, buf, 4096);
  ASSERT_GT(n, 0u);
  std::string path = nimbrel::text::Utf16ToUtf8(std::u16string(buf, n));
  EXPECT_EQ(path.front(), '/');
  EXPECT_NE(path.find("libnimbrel-platform.so"), std::string::npos) << path;

  // Null: the program; a cut buffer is NUL-ended and says so.
  n = win::GetModuleFileNameW(nullptr, buf, 4096);
  std::string exe = nimbrel::text::Utf16ToUtf8(std::u16string(buf, n));
  EXPECT_NE(exe.find("platform_system_test"), std::string::npos);
  char16_t tiny[4];
  // A cut copy returns the buffer size, 4, not the length needed: three units of path and the NUL.
  EXPECT_EQ(win::GetModuleFileNameW(nullptr, tiny, 4), 4u);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(tiny[3], u'\0');
}

TEST(System, DebugOutputReachesTheSink) {
  std::string seen;
  win::testing::SetDebugOutputSink([&](std::string_view t) { seen.append(t); });
  win::OutputDebugStringW(u"COrviaDataManager::Initialize \u00E9");
  // Null must add nothing: the final comparison has room only for the first text.
  win::OutputDebugStringA(nullptr);
  win::testing::SetDebugOutputSink({});
  win::OutputDebugStringA("dropped");
  EXPECT_EQ(seen, "COrviaDataManager::Initialize \xC3\xA9");
}

TEST(System, SidAndIds) {
  EXPECT_EQ(win::GetCurrentUserSidString(), nimbrel::text::Utf8ToUtf16("S-1-22-1-" + std::to_string(getuid())));
  EXPECT_EQ(win::GetCurrentProcessId(), static_cast<uint32_t>(getpid()));
  uint32_t main_tid = win::GetCurrentThreadId();
  uint32_t other = 0;
  std::thread([&] { other = win::GetCurrentThreadId(); }).join();
  EXPECT_NE(main_tid, other);
  uint64_t a = win::GetTickCount64();
  win::Sleep(20);
  EXPECT_GE(win::GetTickCount64() - a, 19u);
}

}  // namespace
