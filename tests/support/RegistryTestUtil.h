// Small registry helpers for tests: write a raw value, clear the product keys.
#ifndef NIMBREL_TESTS_SUPPORT_REGISTRYTESTUTIL_H_
#define NIMBREL_TESTS_SUPPORT_REGISTRYTESTUTIL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/registry/registry.h"

namespace nimbrel::test {

// Creates the key (below the hive) and stores the bytes as given.
void SetRawValue(win::HKEY hive, const std::u16string& key, const std::u16string& name, uint32_t type,
                 const std::vector<uint8_t>& data);
void SetDword(win::HKEY hive, const std::u16string& key, const std::u16string& name, uint32_t value);
void SetText(win::HKEY hive, const std::u16string& key, const std::u16string& name, const std::u16string& text);
void DeleteValue(win::HKEY hive, const std::u16string& key, const std::u16string& name);
// Removes "Software\Brevant" (and the machine policies) from both hives.
void ClearProductKeys();

}  // namespace nimbrel::test

#endif  // NIMBREL_TESTS_SUPPORT_REGISTRYTESTUTIL_H_
