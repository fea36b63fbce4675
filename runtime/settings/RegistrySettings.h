// The product's own settings: sections below one settings root per hive, and
// the three switches that decide how attachments are sent. Every call goes to
// the registry; nothing is cached but the instant-link policy's last value.
// Reads answer 1 and write the output only on success, 0 otherwise.
#ifndef NIMBREL_RUNTIME_SETTINGS_REGISTRYSETTINGS_H_
#define NIMBREL_RUNTIME_SETTINGS_REGISTRYSETTINGS_H_

#include <cstdint>
#include <map>
#include <string>

// Section names are appended to this root as given, so a section may be a
// path of several levels ("JUVExperiments\cOutlookBlockUpload").
extern const char16_t kSettingsRoot[];
extern const char16_t kInstantLinkPolicyKey[];

// HKCU: any value whose data fits in 4 bytes, little-endian, whatever its type.
uint16_t ReadRegistryBool(const std::u16string& section, const std::u16string& value_name, uint16_t& out);
uint16_t ReadRegistryDword(const std::u16string& section, const std::u16string& value_name, uint32_t& out);
// The same, below the settings root in HKLM.
uint16_t ReadMachineRegistryDword(const std::u16string& section, const std::u16string& value_name, uint32_t& out);
// HKCU text up to its first NUL unit or the end of the data; type ignored.
uint16_t ReadRegistryString(const std::u16string& section, const std::u16string& value_name, std::u16string& out);

// What a checked read found. kFailed: the store answered neither the value
// nor "not found" (held by another process past its busy time-out, not
// openable, damaged); never to be taken for an absent value.
enum class RegistryRead { kFound, kAbsent, kFailed };
// ReadRegistryString that tells a missing key or value from a failed read;
// `error` (may be null) gets the registry's error code of a failed one.
RegistryRead ReadRegistryStringChecked(const std::u16string& section, const std::u16string& value_name,
                                       std::u16string& out, int32_t* error = nullptr);
// The same as UTF-8: the text when found (even empty), `fallback` when
// absent; false, with `out` untouched, when the store cannot be read.
bool ReadRegistryUtf8Or(const std::u16string& section, const std::u16string& value_name, const std::string& fallback,
                        std::string* out, int32_t* error = nullptr);
// Stores every pair as REG_SZ in name order; stops at the first failing write
// (the pairs before it stay written). An empty map writes nothing and answers
// 0, though the key has been created.
uint16_t WriteRegistryStrings(const std::u16string& section, const std::map<std::u16string, std::u16string>& values);

// "PXGeneral": on unless "bEnableOutlookBlockUpload" reads 0, and off
// whenever "iSendAsLinkAddinParvueMode" reads 1.
bool IsBlockUploadPreferenceOn();
// "JUVExperiments\cOutlookBlockUpload": locale and geo both 1 and a signed
// "iVariant" of at least 2; any value missing turns it off.
bool IsBlockUploadExperimentOn();
// HKLM policy "bNimbrelInstantLink"; a missing key or value answers the last
// value read in this process, 1 before any.
bool IsInstantLinkAllowedByPolicy();

#endif  // NIMBREL_RUNTIME_SETTINGS_REGISTRYSETTINGS_H_
