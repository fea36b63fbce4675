// Imports arbitrary bytes as .reg text into a scratch registry. A text that
// imports is exported and imported again into an emptied registry: the keys
// and values must come back the same, and so must the export. A syntax error
// must leave the registry untouched. Trees deeper than kRoundTripDepth skip
// the round trip: each key line of an export names its whole path, so
// importing the export again costs the square of the depth.
//
// Both hives live in the scratch folder; they are emptied between inputs
// instead of being made anew.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/support/Check.h"
#include "fuzz/support/ScratchFolder.h"
#include "platform/registry/RegFile.h"
#include "platform/registry/registry.h"

namespace {

using win::HKEY;

constexpr size_t kRoundTripDepth = 64;

struct Value {
  uint32_t type;
  std::vector<uint8_t> data;
  bool operator==(const Value& o) const { return type == o.type && data == o.data; }
};
// Each key's path (names as stored) with its values, in the order of the walk,
// which enumeration order fixes. A vector, not a map: deep trees have long
// paths with long common beginnings.
struct Key {
  std::u16string path;
  std::vector<std::pair<std::u16string, Value>> values;
  bool operator==(const Key& o) const { return path == o.path && values == o.values; }
};
using Snapshot = std::vector<Key>;

// Walks the hive with a stack of open handles, as deep as the tree goes.
void Take(HKEY hive, const std::u16string& hive_name, Snapshot* out) {
  struct Pending {
    HKEY key;
    std::u16string path;
  };
  std::vector<Pending> pending{{hive, hive_name}};
  std::vector<char16_t> name(256);
  std::vector<uint8_t> data(1024);
  while (!pending.empty()) {
    const Pending at = pending.back();
    pending.pop_back();
    out->push_back({at.path, {}});
    auto& values = out->back().values;
    for (uint32_t i = 0;;) {
      uint32_t cch = static_cast<uint32_t>(name.size());
      uint32_t cb = static_cast<uint32_t>(data.size());
      uint32_t type = 0;
      const win::LSTATUS rc = win::RegEnumValueW(at.key, i, name.data(), &cch, nullptr, &type, data.data(), &cb);
      if (rc == static_cast<win::LSTATUS>(win::ERROR_MORE_DATA)) {
        if (cch + 1 > name.size()) name.resize(cch + 1);
        if (cb > data.size()) data.resize(cb);
        continue;
      }
      if (rc == static_cast<win::LSTATUS>(win::ERROR_NO_MORE_ITEMS)) break;
      FUZZ_CHECK(rc == 0);
      values.emplace_back(std::u16string(name.data(), cch),
                          Value{type, std::vector<uint8_t>(data.begin(), data.begin() + cb)});
      ++i;
    }
    for (uint32_t i = 0;;) {
      uint32_t cch = static_cast<uint32_t>(name.size());
      const win::LSTATUS rc = win::RegEnumKeyExW(at.key, i, name.data(), &cch, nullptr, nullptr, nullptr, nullptr);
      if (rc == static_cast<win::LSTATUS>(win::ERROR_MORE_DATA)) {
        name.resize(cch + 1);
        continue;
      }
      if (rc == static_cast<win::LSTATUS>(win::ERROR_NO_MORE_ITEMS)) break;
      FUZZ_CHECK(rc == 0);
      const std::u16string child(name.data(), cch);
      HKEY sub = nullptr;
      FUZZ_CHECK(win::RegOpenKeyExW(at.key, child.c_str(), 0, win::KEY_READ, &sub) == 0);
      pending.push_back({sub, at.path + u"\\" + child});
      ++i;
    }
    if (at.key != hive) win::RegCloseKey(at.key);
  }
}

Snapshot TakeAll() {
  Snapshot s;
  Take(win::HKEY_CURRENT_USER, u"HKCU", &s);
  Take(win::HKEY_LOCAL_MACHINE, u"HKLM", &s);
  return s;
}

void Clear() {
  FUZZ_CHECK(win::RegDeleteTreeW(win::HKEY_CURRENT_USER, nullptr) == 0);
  FUZZ_CHECK(win::RegDeleteTreeW(win::HKEY_LOCAL_MACHINE, nullptr) == 0);
}

// Both hives as one text; false when a name cannot be written (a line break).
bool ExportAll(std::string* text) {
  std::string user, machine;
  for (auto [hive, out] : {std::pair{u"HKEY_CURRENT_USER", &user}, std::pair{u"HKEY_LOCAL_MACHINE", &machine}}) {
    const win::RegFileResult r = win::ExportRegText(hive, out);
    if (!r.ok()) {
      FUZZ_CHECK(r.status == win::kRegFileSyntaxError && r.message.find("line break") != std::string::npos);
      return false;
    }
  }
  *text = user + machine.substr(machine.find('\n') + 1);  // one header line
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& folder = nimbrel::fuzz::ScratchFolder();
  setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
  setenv("BREVANT_MACHINE_REGISTRY", (folder + "/machine.sqlite").c_str(), 1);
  setenv("BREVANT_MACHINE_REGISTRY_WRITABLE", "1", 1);
  win::testing::ResetRegistryForTests();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Clear();
  const win::RegFileResult first = win::ImportRegText(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!first.ok()) {
    // Checked before anything is written.
    if (first.status == win::kRegFileSyntaxError) {
      const Snapshot after = TakeAll();
      FUZZ_CHECK(first.line > 0 && after.size() == 2 && after[0].values.empty() && after[1].values.empty());
    }
    return 0;
  }
  const Snapshot imported = TakeAll();
  for (const Key& key : imported) {
    if (static_cast<size_t>(std::count(key.path.begin(), key.path.end(), u'\\')) > kRoundTripDepth) return 0;
  }
  std::string text;
  if (!ExportAll(&text)) return 0;
  Clear();
  const win::RegFileResult again = win::ImportRegText(text);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(TakeAll() == imported);
  std::string text_again;
  FUZZ_CHECK(ExportAll(&text_again) && text_again == text);
  return 0;
}
