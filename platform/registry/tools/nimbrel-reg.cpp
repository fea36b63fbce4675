// nimbrel-reg: the registry from the command line, in the manner of the
// Windows "reg" tool.
//
//   nimbrel-reg query KEY [/v NAME]
//   nimbrel-reg add KEY [/v NAME] [/t REG_SZ|REG_DWORD|REG_QWORD|REG_BINARY] [/d DATA] [/f]
//   nimbrel-reg delete KEY [/v NAME] [/f]
//   nimbrel-reg import FILE
//   nimbrel-reg export KEY FILE
//
// KEY is HKCU\..., HKLM\..., HKEY_CURRENT_USER\... or HKEY_LOCAL_MACHINE\...
// `add` without /v sets the default value when /t or /d is given, else only
// makes the key. DWORD and QWORD data are decimal or 0x-prefixed hex; BINARY
// data is a string of hex digits. Overwriting a value (add) and deleting ask
// for confirmation on a terminal; elsewhere they need /f. Exit code 0 on
// success, 1 with a message on standard error otherwise.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry/RegFile.h"
#include "platform/registry/registry.h"
#include "platform/text/utf.h"

namespace {

using nimbrel::text::Utf16ToUtf8;
using nimbrel::text::Utf8ToUtf16;

constexpr char kUsage[] =
    "usage:\n"
    "  nimbrel-reg query KEY [/v NAME]\n"
    "  nimbrel-reg add KEY [/v NAME] [/t REG_SZ|REG_DWORD|REG_QWORD|REG_BINARY] [/d DATA] [/f]\n"
    "  nimbrel-reg delete KEY [/v NAME] [/f]\n"
    "  nimbrel-reg import FILE\n"
    "  nimbrel-reg export KEY FILE\n"
    "KEY starts with HKCU\\, HKLM\\, HKEY_CURRENT_USER\\ or HKEY_LOCAL_MACHINE\\.\n";
// Printed on standard output by the commands that change something or write a file; a query prints
// its results instead.
constexpr char kDone[] = "The operation completed successfully.";
// Used for error 2 by StatusMessage, and by Export in place of the exporter's own message.
constexpr char kNotFound[] = "The system was unable to find the specified registry key or value.";

// The command line as ParseArgs leaves it. The optionals keep "not given" apart from "given but
// empty": /v with an empty string means the default value, while no /v at all makes query and
// delete act on the whole key.
struct Args {
  std::string command;
  std::vector<std::string> positional;
  std::optional<std::string> value;  // /v
  std::optional<std::string> type;   // /t
  std::optional<std::string> data;   // /d
  bool force = false;                // /f
};

// A parsed KEY operand. `root` and `sub` go to the registry calls as a pair; `sub` is empty when
// the operand names a root itself, a case Delete has to refuse.
struct Key {
  win::HKEY root = nullptr;
  std::u16string sub;
  std::string display;  // full root name and path, as "reg" prints it
};

// Owns one key handle and closes it on every return path of a command. Copying is deleted because
// two owners would close the same handle twice. Pass out() to one open call per object: a second
// open would overwrite the first handle without closing it.
class ScopedKey {
 public:
  ScopedKey() = default;
  ~ScopedKey() {
    if (key_ != nullptr) win::RegCloseKey(key_);
  }
  ScopedKey(const ScopedKey&) = delete;
  ScopedKey& operator=(const ScopedKey&) = delete;
  win::HKEY* out() { return &key_; }
  win::HKEY get() const { return key_; }

 private:
  win::HKEY key_ = nullptr;
};

// Returns the exit code so that a command can end with `return Fail(...)`.
int Fail(const std::string& message) {
  std::cerr << "ERROR: " << message << "\n";
  return 1;
}

int Syntax(const std::string& message) {
  std::cerr << "ERROR: Invalid syntax. " << message << "\n" << kUsage;
  return 1;
}

// The error constants are unsigned while LSTATUS is signed, hence the casts here and in the other
// comparisons. Codes without a text of their own are shown in decimal.
std::string StatusMessage(win::LSTATUS rc) {
  if (rc == static_cast<win::LSTATUS>(win::ERROR_FILE_NOT_FOUND)) return kNotFound;
  if (rc == static_cast<win::LSTATUS>(win::ERROR_ACCESS_DENIED)) return "Access is denied.";
  return "The registry call failed with error " + std::to_string(rc) + ".";
}

// Changes ASCII letters only and ignores the locale, so the bytes of multi-byte UTF-8 characters
// pass through unaltered.
std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Options and operands may come in any order, and a repeated option replaces its earlier value. On
// false, `error` holds the text for Syntax. The number of operands is left to each command, since
// it differs between them.
bool ParseArgs(int argc, char** argv, Args* args, std::string* error) {
  if (argc < 2) {
    *error = "No command given.";
    return false;
  }
  args->command = Upper(argv[1]);
  for (int i = 2; i < argc; ++i) {
    // Only the known options: anything else, absolute paths included, is an
    // operand.
    const std::string arg = argv[i];
    const std::string option = Upper(arg);
    if (option == "/F") {
      args->force = true;
      continue;
    }
    // Points at the field the option fills, so the three options that take a value share the code
    // below; null means the argument is an operand.
    std::optional<std::string>* slot = option == "/V" ? &args->value
                                       : option == "/T" ? &args->type
                                       : option == "/D" ? &args->data
                                                        : nullptr;
    if (slot == nullptr) {
      args->positional.push_back(arg);
      continue;
    }
    // The argument after the option is taken as it stands, even if it looks like an option: "/v
    // /f" names a value "/f" and does not set `force`.
    if (i + 1 >= argc) {
      *error = "Option " + arg + " needs a value.";
      return false;
    }
    *slot = std::string(argv[++i]);
  }
  return true;
}

// False when the root is not recognised. The display name is rebuilt from the parsed root, so
// HKCU\Software is shown as HKEY_CURRENT_USER\Software whichever form was typed.
bool ParseKey(const std::string& text, Key* key) {
  if (!win::ParseRegistryPath(Utf8ToUtf16(text), &key->root, &key->sub)) return false;
  key->display = key->root == win::HKEY_CURRENT_USER ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
  if (!key->sub.empty()) key->display += "\\" + Utf16ToUtf8(key->sub);
  return true;
}

// Asks on a terminal; elsewhere the answer is no, and /f is needed.
bool Confirm(const std::string& question) {
  if (!isatty(STDIN_FILENO)) return false;
  std::cout << question << " (Yes/No)? " << std::flush;
  std::string answer;
  // End of input counts as a refusal, so a closed terminal never confirms anything.
  if (!std::getline(std::cin, answer)) return false;
  answer = Upper(answer);
  return answer == "Y" || answer == "YES";
}

std::string TypeName(uint32_t type) {
  // Indexed by the type number, so the order must not change: entry 4 is REG_DWORD and entry 11
  // REG_QWORD. Numbers past the end are printed in hex, 12 as "0xc".
  static const char* const kNames[] = {"REG_NONE", "REG_SZ", "REG_EXPAND_SZ", "REG_BINARY", "REG_DWORD",
                                       "REG_DWORD_BIG_ENDIAN", "REG_LINK", "REG_MULTI_SZ", "REG_RESOURCE_LIST",
                                       "REG_FULL_RESOURCE_DESCRIPTOR", "REG_RESOURCE_REQUIREMENTS_LIST",
                                       "REG_QWORD"};
  if (type < sizeof kNames / sizeof kNames[0]) return kNames[type];
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", type);
  return buf;
}

// Joins byte pairs with the low byte first, whatever the host's byte order: 41 00 gives "A". An
// odd last byte is dropped, since the loop needs both halves of a unit.
std::u16string Units(const std::vector<uint8_t>& data) {
  std::u16string units;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    units.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  }
  return units;
}

std::string Hex(const std::vector<uint8_t>& data) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : data) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

// Stored bytes need not match their type, because the registry accepts any size for any type. A
// REG_DWORD that is not 4 bytes long, or a REG_QWORD that is not 8, therefore falls through to the
// hex form at the end, as do the types not handled here.
std::string FormatData(uint32_t type, const std::vector<uint8_t>& data) {
  char buf[32];
  if (type == win::REG_SZ || type == win::REG_EXPAND_SZ) {
    std::u16string text = Units(data);
    // c_str() supplies a terminator when the stored data has none, so the view always ends.
    return Utf16ToUtf8(std::u16string_view(text.c_str()));  // up to the first NUL
  }
  if (type == win::REG_MULTI_SZ) {
    std::u16string units = Units(data);
    std::string out;
    // Strings are joined with a visible backslash and zero. For the units a, NUL, b, NUL, NUL the
    // starts are 0, 2 and 4; the empty string at 4 ends the list and the result is a\0b.
    for (size_t start = 0; start < units.size() && units[start] != u'\0';) {
      size_t end = units.find(u'\0', start);
      if (!out.empty()) out += "\\0";
      out += Utf16ToUtf8(std::u16string_view(units).substr(start, end - start));
      // The last string had no NUL. Going on would compute npos + 1, which is 0, and start again
      // from the first string.
      if (end == std::u16string::npos) break;
      start = end + 1;
    }
    return out;
  }
  if (type == win::REG_DWORD && data.size() == 4) {
    // The top byte is widened to unsigned before the shift, as 0x80 or more shifted by 24 does not
    // fit a signed int. The bytes 78 56 34 12 print as 0x12345678.
    uint32_t v = data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
  }
  if (type == win::REG_QWORD && data.size() == 8) {
    unsigned long long v = 0;
    // Starts at the highest byte, because the data is stored low byte first.
    for (int i = 7; i >= 0; --i) v = (v << 8) | data[static_cast<size_t>(i)];
    std::snprintf(buf, sizeof buf, "0x%llx", v);
    return buf;
  }
  return Hex(data);
}

void PrintValue(const std::u16string& name, uint32_t type, const std::vector<uint8_t>& data) {
  std::cout << "    " << (name.empty() ? "(Default)" : Utf16ToUtf8(name)) << "    " << TypeName(type) << "    "
            << FormatData(type, data) << "\n";
}

// Asks for the size first, then reads into a buffer of that size. Another process may write
// between the two calls, so a value that has grown starts the loop afresh. Any other failure is
// returned to the caller.
win::LSTATUS ReadValue(win::HKEY key, const std::u16string& name, uint32_t* type, std::vector<uint8_t>* data) {
  while (true) {
    uint32_t size = 0;
    win::LSTATUS rc = win::RegQueryValueExW(key, name.c_str(), nullptr, type, nullptr, &size);
    if (rc != win::ERROR_SUCCESS) return rc;
    data->resize(size);
    rc = win::RegQueryValueExW(key, name.c_str(), nullptr, type, data->data(), &size);
    if (rc == static_cast<win::LSTATUS>(win::ERROR_MORE_DATA)) continue;  // grew meanwhile
    // Cuts the buffer to what was delivered, in case the value shrank between the calls.
    data->resize(size);
    return rc;
  }
}

// With /v prints one value, otherwise all values and then the direct subkeys. KEY_READ includes
// the rights for both enumerations.
int Query(const Args& args) {
  if (args.positional.size() != 1 || args.type || args.data || args.force) return Syntax("query takes KEY [/v NAME].");
  Key key;
  if (!ParseKey(args.positional[0], &key)) return Syntax("Unknown root key in " + args.positional[0] + ".");
  ScopedKey k;
  win::LSTATUS rc = win::RegOpenKeyExW(key.root, key.sub.c_str(), 0, win::KEY_READ, k.out());
  if (rc != win::ERROR_SUCCESS) return Fail(StatusMessage(rc));

  if (args.value) {
    std::u16string name = Utf8ToUtf16(*args.value);
    uint32_t type = 0;
    std::vector<uint8_t> data;
    // Read before the heading is printed, so a missing value leaves standard output empty.
    if ((rc = ReadValue(k.get(), name, &type, &data)) != win::ERROR_SUCCESS) return Fail(StatusMessage(rc));
    std::cout << "\n" << key.display << "\n";
    PrintValue(name, type, data);
    std::cout << "\n";
    return 0;
  }

  std::cout << "\n" << key.display << "\n";
  // Starting sizes only; the loops below enlarge the buffers when an entry does not fit, and the
  // subkey loop reuses the name buffer.
  std::vector<char16_t> name(256);
  std::vector<uint8_t> data(1024);
  bool any_value = false;
  // The index moves on only after an entry has been printed, so a too-small buffer leads to the
  // same entry being asked for again.
  for (uint32_t i = 0;;) {
    // Both sizes are in-out: the call replaces them with the entry's actual lengths, so they must
    // be set back to the full capacity on each pass.
    uint32_t cch = static_cast<uint32_t>(name.size());
    uint32_t cb = static_cast<uint32_t>(data.size());
    uint32_t type = 0;
    rc = win::RegEnumValueW(k.get(), i, name.data(), &cch, nullptr, &type, data.data(), &cb);
    if (rc == static_cast<win::LSTATUS>(win::ERROR_NO_MORE_ITEMS)) break;
    if (rc == static_cast<win::LSTATUS>(win::ERROR_MORE_DATA)) {
      // The length comes back without the NUL, hence the extra unit: a name of 300 units needs a
      // buffer of 301. Either buffer may be the short one, so each is checked on its own.
      if (cch + 1 > name.size()) name.resize(cch + 1);
      if (cb > data.size()) data.resize(cb);
      continue;
    }
    if (rc != win::ERROR_SUCCESS) return Fail(StatusMessage(rc));
    // Only the first `cch` units and `cb` bytes belong to this entry; the rest of the buffers may
    // be left from earlier ones.
    PrintValue(std::u16string(name.data(), cch), type, std::vector<uint8_t>(data.begin(), data.begin() + cb));
    any_value = true;
    ++i;
  }
  bool first_key = true;
  for (uint32_t i = 0;;) {
    uint32_t cch = static_cast<uint32_t>(name.size());
    rc = win::RegEnumKeyExW(k.get(), i, name.data(), &cch, nullptr, nullptr, nullptr, nullptr);
    if (rc == static_cast<win::LSTATUS>(win::ERROR_NO_MORE_ITEMS)) break;
    if (rc == static_cast<win::LSTATUS>(win::ERROR_MORE_DATA)) {
      name.resize(cch + 1);
      continue;
    }
    if (rc != win::ERROR_SUCCESS) return Fail(StatusMessage(rc));
    // One blank line separates values from subkeys, and only when there are both.
    if (first_key && any_value) std::cout << "\n";
    first_key = false;
    std::cout << key.display << "\\" << Utf16ToUtf8(std::u16string_view(name.data(), cch)) << "\n";
    ++i;
  }
  std::cout << "\n";
  return 0;
}

// A leading sign is refused because strtoull accepts "-1" and wraps it to the largest value.
// `value` is left alone on failure.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t* value) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  // strtoull sets errno on overflow but never clears it, so an old error would otherwise be taken
  // for one.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);  // decimal, or hex with 0x
  // Refuses overflow, text without digits, trailing characters such as in "12x", and numbers above
  // `max`, for example 4294967296 for a REG_DWORD.
  if (errno != 0 || end == text.c_str() || *end != '\0' || v > max) return false;
  *value = v;
  return true;
}

// Turns the /t and /d texts into the bytes to store, the reverse of FormatData for these types.
// Empty text is valid for each: a lone NUL for REG_SZ, 0 for the numbers, no bytes for REG_BINARY.
// On false `error` is set, and `data` may hold a partial result.
bool BuildData(const std::string& type_name, const std::string& text, uint32_t* type, std::vector<uint8_t>* data,
               std::string* error) {
  const std::string upper = Upper(type_name);
  data->clear();
  if (upper == "REG_SZ") {
    *type = win::REG_SZ;
    // The NUL is part of the stored data, since RegSetValueExW adds none: "A" becomes 41 00 00 00.
    for (char16_t u : Utf8ToUtf16(text) + u'\0') {
      data->push_back(static_cast<uint8_t>(u & 0xFF));
      data->push_back(static_cast<uint8_t>(u >> 8));
    }
    return true;
  }
  if (upper == "REG_DWORD" || upper == "REG_QWORD") {
    const bool qword = upper == "REG_QWORD";
    uint64_t v = 0;
    if (!ParseNumber(text.empty() ? "0" : text, qword ? ~0ULL : 0xFFFFFFFFULL, &v)) {
      *error = "The data of " + upper + " must be a number (decimal, or hexadecimal after 0x).";
      return false;
    }
    *type = qword ? win::REG_QWORD : win::REG_DWORD;
    // Low byte first, as FormatData reads it: 258 as a REG_DWORD becomes 02 01 00 00.
    for (int i = 0; i < (qword ? 8 : 4); ++i) data->push_back(static_cast<uint8_t>(v >> (8 * i)));
    return true;
  }
  if (upper == "REG_BINARY") {
    *type = win::REG_BINARY;
    auto digit = [](char c) {
      return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    // This check also guarantees that text[i + 1] exists in the loop below.
    if (text.size() % 2 != 0) {
      *error = "The data of REG_BINARY must be an even number of hex digits.";
      return false;
    }
    for (size_t i = 0; i < text.size(); i += 2) {
      int hi = digit(text[i]);
      int lo = digit(text[i + 1]);
      if (hi < 0 || lo < 0) {
        *error = "The data of REG_BINARY must be hex digits.";
        return false;
      }
      data->push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
  }
  *error = "Unknown type " + type_name + " (REG_SZ, REG_DWORD, REG_QWORD or REG_BINARY).";
  return false;
}

// The data is built before the key is created, so a bad type or number leaves the registry
// unchanged.
int Add(const Args& args) {
  if (args.positional.size() != 1) return Syntax("add takes one KEY.");
  Key key;
  if (!ParseKey(args.positional[0], &key)) return Syntax("Unknown root key in " + args.positional[0] + ".");
  uint32_t type = win::REG_SZ;
  std::vector<uint8_t> data;
  // Any one of the three options is enough: /v alone stores an empty REG_SZ, and /d alone sets the
  // default value as REG_SZ.
  const bool set_value = args.value || args.type || args.data;
  if (set_value) {
    std::string error;
    if (!BuildData(args.type.value_or("REG_SZ"), args.data.value_or(""), &type, &data, &error)) return Fail(error);
  }
  ScopedKey k;
  // The query right serves the check for an existing value, the set right the write itself.
  win::LSTATUS rc = win::RegCreateKeyExW(key.root, key.sub.c_str(), 0, nullptr, win::REG_OPTION_NON_VOLATILE,
                                         win::KEY_QUERY_VALUE | win::KEY_SET_VALUE, nullptr, k.out(), nullptr);
  if (rc != win::ERROR_SUCCESS) return Fail(StatusMessage(rc));
  if (set_value) {
    const std::u16string name = Utf8ToUtf16(args.value.value_or(""));
    // A name that is not empty can only have come from /v, so the optional is read only when it is
    // set.
    const std::string shown = name.empty() ? "(Default)" : *args.value;
    // With neither type, data nor size asked for, the call only tells whether the value exists. /f
    // skips it altogether.
    if (!args.force && win::RegQueryValueExW(k.get(), name.c_str(), nullptr, nullptr, nullptr, nullptr) ==
                           win::ERROR_SUCCESS) {
      if (!Confirm("Value " + shown + " exists, overwrite")) return Fail("Value " + shown + " exists; use /f to overwrite it.");
    }
    rc = win::RegSetValueExW(k.get(), name.c_str(), 0, type, data.data(), static_cast<uint32_t>(data.size()));
    if (rc != win::ERROR_SUCCESS) return Fail(StatusMessage(rc));
  }
  std::cout << kDone << "\n";
  return 0;
}

// Both forms first make sure the target exists, so nobody is asked to confirm deleting something
// that is not there.
int Delete(const Args& args) {
  if (args.positional.size() != 1 || args.type || args.data) return Syntax("delete takes KEY [/v NAME] [/f].");
  Key key;
  if (!ParseKey(args.positional[0], &key)) return Syntax("Unknown root key in " + args.positional[0] + ".");
  win::LSTATUS rc;
  if (args.value) {
    ScopedKey k;
    rc = win::RegOpenKeyExW(key.root, key.sub.c_str(), 0, win::KEY_QUERY_VALUE | win::KEY_SET_VALUE, k.out());
    if (rc != win::ERROR_SUCCESS) return Fail(StatusMessage(rc));
    const std::u16string name = Utf8ToUtf16(*args.value);
    rc = win::RegQueryValueExW(k.get(), name.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (rc != win::ERROR_SUCCESS) return Fail(StatusMessage(rc));
    if (!args.force && !Confirm("Delete the registry value " + (name.empty() ? "(Default)" : *args.value))) {
      return Fail("Nothing deleted; use /f to delete without asking.");
    }
    rc = win::RegDeleteValueW(k.get(), name.c_str());
  } else {
    // Must come before the tree deletion: with an empty path RegDeleteTreeW would clear all values
    // and subkeys of the hive.
    if (key.sub.empty()) return Fail("A root key cannot be deleted.");
    ScopedKey k;
    // This handle only proves that the key exists and can be read; the deletion below goes by root
    // and path.
    rc = win::RegOpenKeyExW(key.root, key.sub.c_str(), 0, win::KEY_READ, k.out());
    if (rc != win::ERROR_SUCCESS) return Fail(StatusMessage(rc));
    if (!args.force && !Confirm("Permanently delete the registry key " + key.display)) {
      return Fail("Nothing deleted; use /f to delete without asking.");
    }
    rc = win::RegDeleteTreeW(key.root, key.sub.c_str());
  }
  if (rc != win::ERROR_SUCCESS) return Fail(StatusMessage(rc));
  std::cout << kDone << "\n";
  return 0;
}

int Import(const Args& args) {
  if (args.positional.size() != 1 || args.value || args.type || args.data || args.force) {
    return Syntax("import takes one FILE.");
  }
  win::RegFileResult r = win::ImportRegFile(args.positional[0]);
  if (!r.ok()) return Fail(args.positional[0] + ": " + r.message);
  std::cout << kDone << "\n";
  return 0;
}

// ParseKey only checks the operand here, so that an unknown root gets the usage text; the exporter
// is given the full path as typed.
int Export(const Args& args) {
  if (args.positional.size() != 2 || args.value || args.type || args.data) return Syntax("export takes KEY FILE.");
  Key key;
  if (!ParseKey(args.positional[0], &key)) return Syntax("Unknown root key in " + args.positional[0] + ".");
  win::RegFileResult r = win::ExportRegFile(Utf8ToUtf16(args.positional[0]), args.positional[1]);
  if (!r.ok()) return Fail(r.status == static_cast<win::LSTATUS>(win::ERROR_FILE_NOT_FOUND) ? kNotFound : r.message);
  std::cout << kDone << "\n";
  return 0;
}

}  // namespace

// The variable has to be set before the first registry call, because the hive's connection is
// cached once opened. The command was upper-cased by ParseArgs, so "query" and "QUERY" are the
// same, and each command's result is the exit code.
int main(int argc, char** argv) {
  // The administrator's tool: it may write the machine hive wherever the
  // file system lets it.
  setenv("BREVANT_MACHINE_REGISTRY_WRITABLE", "1", 1);
  Args args;
  std::string error;
  if (!ParseArgs(argc, argv, &args, &error)) return Syntax(error);
  if (args.command == "QUERY") return Query(args);
  if (args.command == "ADD") return Add(args);
  if (args.command == "DELETE") return Delete(args);
  if (args.command == "IMPORT") return Import(args);
  if (args.command == "EXPORT") return Export(args);
  // argv[1] exists here, as ParseArgs fails without a command; it is shown as typed, not
  // upper-cased.
  return Syntax("Unknown command " + std::string(argv[1]) + ".");
}
