/*
 * Runs the registry calls from several threads at once. One test has writers that read back their
 * own values while another thread keeps enumerating the parent key, then compares the stored value
 * counts with the number of writes. The other closes a key handle while a second thread queries
 * through it. Workers record trouble in atomics, which the main thread judges after joining them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/registry.h"
#include "tests/platform/registry/RegistryTestHelpers.h"

namespace {

using namespace regtest;
using win::HKEY_CURRENT_USER;

std::u16string Num(int i) { return nimbrel::text::Utf8ToUtf16(std::to_string(i)); }

TEST(RegistryThreads, ConcurrentWritersReadersAndEnumeratorsLoseNothing) {
  constexpr int kThreads = 6;
  constexpr int kWrites = 150;
  // The exact counts at the end need an empty tree, or values from an earlier run would be
  // included.
  win::RegDeleteTreeW(HKEY_CURRENT_USER, u"Threads");
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kWrites; ++i) {
        // Each thread its own key and a share of one common key.
        if (Put(HKEY_CURRENT_USER, u"Threads\\T" + Num(t), Num(i), win::REG_DWORD, Le(i, 4)) != 0) ++failures;
        // The thread number keeps names distinct in the shared key, such as "2-7", so 6 * 150 =
        // 900 values must remain.
        if (Put(HKEY_CURRENT_USER, u"Threads\\Common", Num(t) + u"-" + Num(i), win::REG_QWORD, Le(i, 8)) != 0) {
          ++failures;
        }
        Value v;
        if (Get(HKEY_CURRENT_USER, u"Threads\\T" + Num(t), Num(i), &v) != 0 || v.data != Le(i, 4)) ++failures;
      }
    });
  }
  std::thread enumerator([&] {
    while (writing) {
      Key k;
      if (win::RegOpenKeyExW(HKEY_CURRENT_USER, u"Threads", 0, win::KEY_READ, k.out()) != 0) continue;
      char16_t name[64];
      for (uint32_t i = 0;; ++i) {
        uint32_t cch = 64;
        win::LSTATUS rc = win::RegEnumKeyExW(k.get(), i, name, &cch, nullptr, nullptr, nullptr, nullptr);
        if (rc == static_cast<win::LSTATUS>(win::ERROR_NO_MORE_ITEMS)) break;
        if (rc != 0) {
          ++failures;
          break;
        }
      }
    }
  });
  for (auto& th : threads) th.join();
  // Cleared only after the writers are joined, so enumeration overlaps their work; the enumerator
  // loops until then.
  writing = false;
  enumerator.join();

  EXPECT_EQ(failures.load(), 0);
  const Snapshot s = Take(HKEY_CURRENT_USER, u"Threads");
  EXPECT_EQ(s.at(u"\\Common").size(), static_cast<size_t>(kThreads * kWrites));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(s.at(u"\\T" + Num(t)).size(), static_cast<size_t>(kWrites));
}

TEST(RegistryThreads, HandleClosedWhileAnotherThreadUsesIt) {
  ASSERT_EQ(Put(HKEY_CURRENT_USER, u"Threads\\Closing", u"v", win::REG_DWORD, Le(1, 4)), 0);
  for (int round = 0; round < 20; ++round) {
    win::HKEY shared = nullptr;
    ASSERT_EQ(win::RegOpenKeyExW(HKEY_CURRENT_USER, u"Threads\\Closing", 0, win::KEY_READ, &shared), 0);
    std::atomic<int> unexpected{0};
    std::thread user([&] {
      for (int i = 0; i < 200; ++i) {
        uint8_t data[4];
        uint32_t size = 4;
        win::LSTATUS rc = win::RegQueryValueExW(shared, u"v", nullptr, nullptr, data, &size);
        // A query ahead of the close succeeds and a later one finds the handle invalid; either
        // order is allowed.
        if (rc != 0 && rc != static_cast<win::LSTATUS>(win::ERROR_INVALID_HANDLE)) ++unexpected;
      }
    });
    win::RegCloseKey(shared);
    user.join();
    EXPECT_EQ(unexpected.load(), 0);
  }
}

}  // namespace
