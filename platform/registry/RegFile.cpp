/*
 * Turns registry-editor text into registry calls and back. An import decodes the bytes to UTF-8,
 * splits them into lines and has Parser turn these into a list of Ops; Apply then runs the list in
 * order, so nothing is written until the whole text has parsed. An export opens the key, and
 * ExportKey recurses through the subtree, appending to one string that reaches the caller or the
 * file once the walk has succeeded. Both directions share ParseRegistryPath and report through
 * RegFileResult.
 */
#include "platform/registry/RegFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/text/ascii.h"
#include "platform/text/utf.h"

namespace win {
namespace {

using nimbrel::text::EqualsIgnoreAsciiCase;
using nimbrel::text::StartsWithIgnoreAsciiCase;
using nimbrel::text::Utf16ToUtf8;
using nimbrel::text::Utf8ToUtf16;

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
constexpr size_t kHexLineLimit = 80;
// The depth of a registry tree on Windows. Every key line of an export holds
// the key's whole path, so a deeper chain from a small file would export to a
// text that grows with the square of its depth.
constexpr size_t kMaxKeyDepth = 512;

// One step of an import, checked before any is applied.
struct Op {
  enum Kind { kOpenKey, kDeleteKey, kSetValue, kDeleteValue };
  Op(Kind k, size_t at) : kind(k), line(at) {}
  Kind kind;
  size_t line;
  // root and path are set for the key kinds; name, type and data belong to the value kinds, which
  // act on the key opened by the nearest kOpenKey before them.
  HKEY root = nullptr;
  std::u16string path;
  std::u16string name;
  uint32_t type = REG_NONE;
  std::vector<uint8_t> data;
};

RegFileResult Failure(LSTATUS status, size_t line, const std::string& text) {
  RegFileResult r;
  r.status = status;
  r.line = line;
  r.message = line > 0 ? "line " + std::to_string(line) + ": " + text : text;
  return r;
}

std::string StatusText(LSTATUS status) {
  switch (status) {
    case ERROR_FILE_NOT_FOUND:
      return "not found (2)";
    case ERROR_ACCESS_DENIED:
      return "access denied (5)";
    default:
      return "error " + std::to_string(status);
  }
}

LSTATUS FromErrno(int error, LSTATUS otherwise) {
  if (error == ENOENT || error == ENOTDIR) return ERROR_FILE_NOT_FOUND;
  // A folder can be opened for reading on Linux and fails with EISDIR at the first read, so an
  // import of a folder ends up here through the read path.
  if (error == EACCES || error == EPERM || error == EISDIR) return ERROR_ACCESS_DENIED;
  return otherwise;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Refuses empty input and more than max_digits digits, so with the limits used here (2 and 8) the
// shifts cannot lose a digit. "1f" gives 1, then 1 * 16 + 15 = 31. On failure *value is untouched.
bool ParseHexNumber(std::string_view s, size_t max_digits, uint32_t* value) {
  if (s.empty() || s.size() > max_digits) return false;
  uint32_t v = 0;
  for (char c : s) {
    int d = HexDigit(c);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  *value = v;
  return true;
}

// Blank input is a valid empty list, but an empty item is not: "0a,,ff" and "0a," both fail, since
// each leaves an empty token. Blanks around an item are dropped and one digit is enough, so "a,
// ff" gives 0a ff.
bool ParseHexBytes(std::string_view list, std::vector<uint8_t>* out) {
  out->clear();
  list = TrimRight(TrimLeft(list));
  if (list.empty()) return true;
  while (true) {
    size_t comma = list.find(',');
    std::string_view token = TrimRight(TrimLeft(list.substr(0, comma)));
    uint32_t byte = 0;
    if (!ParseHexNumber(token, 2, &byte)) return false;
    out->push_back(static_cast<uint8_t>(byte));
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

// A quoted text starting at s[*pos] == '"'; on success *pos is past the
// closing quote.
bool ParseQuoted(std::string_view s, size_t* pos, std::string* out, std::string* error) {
  out->clear();
  for (size_t i = *pos + 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      *pos = i + 1;
      return true;
    }
    if (c == '\\') {
      // The four characters a\\b give a\b. Stepping over the escaped character keeps an escaped
      // quote from being taken for the closing one.
      if (i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) {
        out->push_back(s[++i]);
        continue;
      }
      *error = "unknown escape in quoted text (only \\\\ and \\\" are known)";
      return false;
    }
    out->push_back(c);
  }
  *error = "quoted text has no closing quote";
  return false;
}

// Low byte first, then a two-byte NUL: "Ab" becomes 41 00 62 00 00 00, and an empty text becomes
// 00 00. PlainText expects this same layout on export.
std::vector<uint8_t> TextData(const std::string& utf8) {
  std::u16string text = Utf8ToUtf16(utf8);
  std::vector<uint8_t> data;
  data.reserve((text.size() + 1) * 2);
  for (char16_t u : text) {
    data.push_back(static_cast<uint8_t>(u & 0xFF));
    data.push_back(static_cast<uint8_t>(u >> 8));
  }
  data.push_back(0);
  data.push_back(0);
  return data;
}

// The text of the file in UTF-8, whatever form it came in.
std::string Decode(std::string_view bytes) {
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF && static_cast<uint8_t>(bytes[1]) == 0xFE) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      units.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                            static_cast<uint8_t>(bytes[i + 1]) << 8));
    }
    return Utf16ToUtf8(units);
  }
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  return std::string(bytes);
}

// The lines are views into `text`, which must outlive them. Blank lines are kept so that index + 1
// is the line number in messages; a final "\n" adds no empty line, so "a\n" gives one line and
// "a\n\nb" gives three.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Checks the text and records what to do without touching the registry. index_ is the line being
// read, moved by Run and, for continued data, by Hex; in_key_ and skipping_ carry the current
// section over to the value lines below it.
class Parser {
 public:
  explicit Parser(const std::vector<std::string_view>& lines) : lines_(lines) {}

  RegFileResult Run(std::vector<Op>* ops) {
    if (lines_.empty() || TrimRight(lines_[0]) != kHeader) {
      return Failure(kRegFileSyntaxError, 1,
                     "not registry-editor text: the first line must be \"" + std::string(kHeader) + "\"");
    }
    for (index_ = 1; index_ < lines_.size(); ++index_) {
      std::string_view line = TrimRight(TrimLeft(lines_[index_]));
      if (line.empty() || line.front() == ';') continue;
      std::string error;
      bool ok = false;
      if (line.front() == '[') {
        ok = Section(line, ops, &error);
      } else if (line.front() == '"' || line.front() == '@') {
        ok = Value(line, ops, &error);
      } else {
        error = "unexpected text; expected [key], \"name\"=value, @=value or ;comment";
      }
      if (!ok) return Failure(kRegFileSyntaxError, start_line_ > 0 ? start_line_ : index_ + 1, error);
      start_line_ = 0;
    }
    return RegFileResult{};
  }

 private:
  bool Section(std::string_view line, std::vector<Op>* ops, std::string* error) {
    // Up to the last "]": a key name may hold "]" itself.
    if (line.back() != ']' || line.size() < 2) {
      *error = "a key line must end with \"]\"";
      return false;
    }
    std::string_view inner = line.substr(1, line.size() - 2);
    const bool remove = !inner.empty() && inner.front() == '-';
    if (remove) inner.remove_prefix(1);
    Op op(remove ? Op::kDeleteKey : Op::kOpenKey, index_ + 1);
    if (!ParseRegistryPath(Utf8ToUtf16(inner), &op.root, &op.path)) {
      *error = "unknown root key in [" + std::string(inner) + "] (HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE)";
      return false;
    }
    if (remove && op.path.empty()) {
      *error = "a root key cannot be deleted";
      return false;
    }
    // n backslashes separate n + 1 levels, so 511 of them make the 512 levels still allowed, and
    // 512 make 513, which is refused.
    if (!op.path.empty() && static_cast<size_t>(std::count(op.path.begin(), op.path.end(), u'\\')) >= kMaxKeyDepth) {
      *error = "a key path has more than " + std::to_string(kMaxKeyDepth) + " levels";
      return false;
    }
    // A [-key] line counts as a section too, so value lines below it pass the in_key_ check but
    // are dropped because of skipping_. No set or delete can therefore reach Apply without an
    // opened key.
    in_key_ = true;
    skipping_ = remove;
    ops->push_back(std::move(op));
    return true;
  }

  bool Value(std::string_view line, std::vector<Op>* ops, std::string* error) {
    if (!in_key_) {
      *error = "a value line before any [key] line";
      return false;
    }
    Op op(Op::kSetValue, index_ + 1);
    // For "@" the rest starts at position 1 and op.name stays empty, which names the default
    // value; for a quoted name ParseQuoted moves pos past the closing quote.
    size_t pos = 1;
    if (line.front() == '"') {
      pos = 0;
      std::string name;
      if (!ParseQuoted(line, &pos, &name, error)) return false;
      op.name = Utf8ToUtf16(name);
    }
    std::string_view rest = TrimLeft(line.substr(pos));
    if (rest.empty() || rest.front() != '=') {
      *error = "expected \"=\" after the value name";
      return false;
    }
    rest = TrimLeft(rest.substr(1));
    if (rest == "-") {
      op.kind = Op::kDeleteValue;
    } else if (!rest.empty() && rest.front() == '"') {
      size_t end = 0;
      std::string text;
      if (!ParseQuoted(rest, &end, &text, error)) return false;
      if (!TrimLeft(rest.substr(end)).empty()) {
        *error = "unexpected text after the closing quote";
        return false;
      }
      op.type = REG_SZ;
      op.data = TextData(text);
    } else if (StartsWithIgnoreAsciiCase(rest, "dword:")) {
      uint32_t v = 0;
      if (!ParseHexNumber(rest.substr(6), 8, &v)) {
        *error = "dword: needs 1 to 8 hexadecimal digits";
        return false;
      }
      op.type = REG_DWORD;
      op.data = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                 static_cast<uint8_t>(v >> 24)};
    } else if (StartsWithIgnoreAsciiCase(rest, "hex")) {
      if (!Hex(rest.substr(3), &op, error)) return false;
    } else {
      *error = "unknown value data; expected \"text\", dword:, hex:, hex(N): or -";
      return false;
    }
    // Dropped only now, after the checks, so a malformed line in a deleted section is still a
    // syntax error.
    if (!skipping_) ops->push_back(std::move(op));
    return true;
  }

  // `rest` follows "hex": an optional "(N)", ":" and the byte list, which
  // may go on over lines that end in "\".
  bool Hex(std::string_view rest, Op* op, std::string* error) {
    op->type = REG_BINARY;
    if (!rest.empty() && rest.front() == '(') {
      size_t close = rest.find(')');
      if (close == std::string_view::npos || !ParseHexNumber(rest.substr(1, close - 1), 8, &op->type)) {
        *error = "hex(N): needs a type of 1 to 8 hexadecimal digits";
        return false;
      }
      rest.remove_prefix(close + 1);
    }
    if (rest.empty() || rest.front() != ':') {
      *error = "expected \":\" after hex";
      return false;
    }
    start_line_ = index_ + 1;
    std::string list(rest.substr(1));
    // Joins continued lines: "0a,\" followed by "  0b" gives "0a,0b". index_ advances with them,
    // so Run goes on after the last line used. A comment line between two parts gets no special
    // handling and fails as hex data.
    while (!list.empty() && list.back() == '\\') {
      list.pop_back();
      if (index_ + 1 >= lines_.size()) {
        *error = "the value continues past the end of the text";
        return false;
      }
      list += TrimRight(TrimLeft(lines_[++index_]));
    }
    if (!ParseHexBytes(list, &op->data)) {
      *error = "hex data must be two-digit hexadecimal bytes separated by commas";
      return false;
    }
    return true;
  }

  const std::vector<std::string_view>& lines_;
  size_t index_ = 0;
  size_t start_line_ = 0;  // first line of a value spread over several
  bool in_key_ = false;
  bool skipping_ = false;  // inside a [-key] section
};

// Owns at most one opened key and closes it on scope exit, on Reset and before out() lends the
// address for a new one. It cannot be copied, as two owners would close the same handle twice.
class ScopedKey {
 public:
  ScopedKey() = default;
  ~ScopedKey() { Reset(); }
  ScopedKey(const ScopedKey&) = delete;
  ScopedKey& operator=(const ScopedKey&) = delete;
  void Reset() {
    if (key_ != nullptr) RegCloseKey(key_);
    key_ = nullptr;
  }
  HKEY* out() {
    Reset();
    return &key_;
  }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// Runs the ops in order and stops at the first error, leaving the earlier ones in place. current
// and key_text carry the key of the last kOpenKey to the value ops after it.
RegFileResult Apply(const std::vector<Op>& ops) {
  ScopedKey current;
  std::string key_text;
  for (const Op& op : ops) {
    LSTATUS rc = ERROR_SUCCESS;
    switch (op.kind) {
      case Op::kOpenKey:
        key_text = Utf16ToUtf8(op.path);
        rc = RegCreateKeyExW(op.root, op.path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                             current.out(), nullptr);
        if (rc != ERROR_SUCCESS) return Failure(rc, op.line, "cannot create key " + key_text + ": " + StatusText(rc));
        break;
      case Op::kDeleteKey:
        // The open key may be the one deleted or lie below it, and its section has ended, so its
        // handle is closed first.
        current.Reset();
        rc = RegDeleteTreeW(op.root, op.path.c_str());
        if (rc != ERROR_SUCCESS && rc != static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) {
          return Failure(rc, op.line, "cannot delete key " + Utf16ToUtf8(op.path) + ": " + StatusText(rc));
        }
        break;
      case Op::kSetValue:
        rc = RegSetValueExW(current.get(), op.name.c_str(), 0, op.type, op.data.data(),
                            static_cast<uint32_t>(op.data.size()));
        if (rc != ERROR_SUCCESS) {
          return Failure(rc, op.line, "cannot write value \"" + Utf16ToUtf8(op.name) + "\" of " + key_text + ": " +
                                          StatusText(rc));
        }
        break;
      case Op::kDeleteValue:
        rc = RegDeleteValueW(current.get(), op.name.c_str());
        if (rc != ERROR_SUCCESS && rc != static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) {
          return Failure(rc, op.line, "cannot delete value \"" + Utf16ToUtf8(op.name) + "\" of " + key_text + ": " +
                                          StatusText(rc));
        }
        break;
    }
  }
  return RegFileResult{};
}

// The format has no escape for a line break, so a name holding one would be split in two on
// import.
bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

void AppendQuoted(std::string_view text, std::string* out) {
  out->push_back('"');
  for (char c : text) {
    if (c == '\\' || c == '"') out->push_back('\\');
    out->push_back(c);
  }
  out->push_back('"');
}

// REG_SZ data that the "text" form gives back byte for byte: whole UTF-16
// without control characters, one NUL at the end.
bool PlainText(const uint8_t* data, uint32_t size, std::string* text) {
  if (size < 2 || size % 2 != 0) return false;
  auto unit = [data](size_t i) { return static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8); };
  // "Hi" with its NUL is 6 bytes, so n = 6 / 2 - 1 = 2 and unit(2) must be zero. Two zero bytes
  // give n = 0, the empty text.
  const size_t n = size / 2 - 1;  // units before the NUL
  if (unit(n) != 0) return false;
  std::u16string units;
  units.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const char16_t u = unit(i);
    // Below 0x20 also covers a NUL inside the text. A paired low surrogate is consumed further
    // down with its high half, so one met here stands alone and has no valid UTF-8 form.
    if (u < 0x20 || (u >= 0xDC00 && u <= 0xDFFF)) return false;
    units.push_back(u);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= n) return false;
      const char16_t low = unit(++i);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      units.push_back(low);
    }
  }
  *text = Utf16ToUtf8(units);
  return true;
}

// Picks the readable form when it loses nothing, otherwise raw bytes with the type. A REG_DWORD of
// 3 bytes therefore goes out as hex(4):, and a REG_SZ without its NUL as hex(1):.
void AppendValue(std::string_view name, uint32_t type, const uint8_t* data, uint32_t size, std::string* out) {
  const size_t line_start = out->size();
  if (name.empty()) {
    out->push_back('@');
  } else {
    AppendQuoted(name, out);
  }
  out->push_back('=');
  std::string text;
  char buf[32];
  if (type == REG_SZ && PlainText(data, size, &text)) {
    AppendQuoted(text, out);
  } else if (type == REG_DWORD && size == 4) {
    uint32_t v = data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
    std::snprintf(buf, sizeof buf, "dword:%08x", v);
    out->append(buf);
  } else {
    if (type == REG_BINARY) {
      out->append("hex:");
    } else {
      std::snprintf(buf, sizeof buf, "hex(%x):", type);
      out->append(buf);
    }
    // Wrapped as the registry editor does: "\" after a comma, two blanks on.
    size_t column = out->size() - line_start;
    for (uint32_t i = 0; i < size; ++i) {
      // A byte and its comma must end by column 79, which leaves column 80 for the "\". A
      // continued line starts at 2 and takes 25 bytes: 2 + 75 = 77, and one more would reach 80.
      // After a long name the data may wrap right behind the colon, which Hex reads back.
      if (column + 3 > kHexLineLimit - 1) {
        out->append("\\\n  ");
        column = 2;
      }
      std::snprintf(buf, sizeof buf, i + 1 < size ? "%02x," : "%02x", data[i]);
      out->append(buf);
      column += i + 1 < size ? 3 : 2;
    }
  }
  out->push_back('\n');
}

// Appends the key line and the values, then recurses into the subkeys, keeping one key open per
// level. `out` may hold part of the subtree after a failure.
RegFileResult ExportKey(HKEY key, const std::string& path, std::string* out) {
  if (HasLineBreak(path)) return Failure(kRegFileSyntaxError, 0, "key name with a line break: " + path);
  out->append("\n[").append(path).append("]\n");

  std::vector<char16_t> name(256);
  std::vector<uint8_t> data(1024);
  for (uint32_t i = 0;;) {
    uint32_t cch = static_cast<uint32_t>(name.size());
    uint32_t cb = static_cast<uint32_t>(data.size());
    uint32_t type = 0;
    LSTATUS rc = RegEnumValueW(key, i, name.data(), &cch, nullptr, &type, data.data(), &cb);
    if (rc == static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS)) break;
    // i is not advanced, so the same value is read again with larger buffers. cch is taken as a
    // length without the NUL, hence the + 1.
    if (rc == static_cast<LSTATUS>(ERROR_MORE_DATA)) {
      if (cch + 1 > name.size()) name.resize(cch + 1);
      if (cb > data.size()) data.resize(cb);
      continue;
    }
    if (rc != ERROR_SUCCESS) return Failure(rc, 0, "cannot read the values of " + path + ": " + StatusText(rc));
    std::string value_name = Utf16ToUtf8(std::u16string_view(name.data(), cch));
    if (HasLineBreak(value_name)) {
      return Failure(kRegFileSyntaxError, 0, "value name with a line break in " + path);
    }
    AppendValue(value_name, type, data.data(), cb, out);
    ++i;
  }

  std::vector<std::u16string> children;
  for (uint32_t i = 0;;) {
    uint32_t cch = static_cast<uint32_t>(name.size());
    LSTATUS rc = RegEnumKeyExW(key, i, name.data(), &cch, nullptr, nullptr, nullptr, nullptr);
    if (rc == static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS)) break;
    if (rc == static_cast<LSTATUS>(ERROR_MORE_DATA)) {
      name.resize(cch + 1);
      continue;
    }
    if (rc != ERROR_SUCCESS) return Failure(rc, 0, "cannot read the subkeys of " + path + ": " + StatusText(rc));
    children.emplace_back(name.data(), cch);
    ++i;
  }
  for (const std::u16string& child : children) {
    ScopedKey sub;
    LSTATUS rc = RegOpenKeyExW(key, child.c_str(), 0, KEY_READ, sub.out());
    std::string child_path = path + "\\" + Utf16ToUtf8(child);
    if (rc == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) continue;  // deleted meanwhile
    if (rc != ERROR_SUCCESS) return Failure(rc, 0, "cannot open " + child_path + ": " + StatusText(rc));
    RegFileResult r = ExportKey(sub.get(), child_path, out);
    if (!r.ok()) return r;
  }
  return RegFileResult{};
}

}  // namespace

// Splits at the first "\" and removes one trailing "\" from the rest: "hkcu\Software\X\" gives
// HKEY_CURRENT_USER and "Software\X", while "HKLM" alone gives an empty sub_key. On false neither
// output is written.
bool ParseRegistryPath(std::u16string_view path, HKEY* root, std::u16string* sub_key) {
  size_t slash = path.find(u'\\');
  std::u16string_view head = path.substr(0, slash);
  if (EqualsIgnoreAsciiCase(head, u"HKEY_CURRENT_USER") || EqualsIgnoreAsciiCase(head, u"HKCU")) {
    *root = HKEY_CURRENT_USER;
  } else if (EqualsIgnoreAsciiCase(head, u"HKEY_LOCAL_MACHINE") || EqualsIgnoreAsciiCase(head, u"HKLM")) {
    *root = HKEY_LOCAL_MACHINE;
  } else {
    return false;
  }
  std::u16string_view rest = slash == std::u16string_view::npos ? std::u16string_view() : path.substr(slash + 1);
  if (!rest.empty() && rest.back() == u'\\') rest.remove_suffix(1);
  sub_key->assign(rest);
  return true;
}

RegFileResult ImportRegText(std::string_view bytes) {
  const std::string text = Decode(bytes);
  // The lines point into text, so text has to live until Run returns. The ops hold their own
  // copies.
  const std::vector<std::string_view> lines = SplitLines(text);
  std::vector<Op> ops;
  RegFileResult parsed = Parser(lines).Run(&ops);
  if (!parsed.ok()) return parsed;
  return Apply(ops);
}

RegFileResult ImportRegFile(const std::string& file_path) {
  int fd = open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    return Failure(FromErrno(error, ERROR_CANTREAD), 0, "cannot open " + file_path);
  }
  std::string bytes;
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may overwrite it.
      int error = errno;
      close(fd);
      return Failure(FromErrno(error, ERROR_CANTREAD), 0, "cannot read " + file_path);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return ImportRegText(bytes);
}

RegFileResult ExportRegText(std::u16string_view key_path, std::string* text) {
  HKEY root = nullptr;
  std::u16string sub_key;
  if (!ParseRegistryPath(key_path, &root, &sub_key)) {
    return Failure(ERROR_INVALID_PARAMETER, 0,
                   "unknown root key in " + Utf16ToUtf8(key_path) + " (HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE)");
  }
  ScopedKey key;
  LSTATUS rc = RegOpenKeyExW(root, sub_key.c_str(), 0, KEY_READ, key.out());
  if (rc != ERROR_SUCCESS) return Failure(rc, 0, "cannot open " + Utf16ToUtf8(key_path) + ": " + StatusText(rc));
  // Written with the full root name whatever form the caller used, so HKCU\X is exported as
  // [HKEY_CURRENT_USER\X]. The subkey part keeps the caller's spelling.
  std::string path = root == HKEY_CURRENT_USER ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
  if (!sub_key.empty()) path += "\\" + Utf16ToUtf8(sub_key);
  // Built in a local string so that *text keeps its old contents when the export fails.
  std::string out(kHeader);
  out.push_back('\n');
  RegFileResult r = ExportKey(key.get(), path, &out);
  if (!r.ok()) return r;
  out.push_back('\n');
  *text = std::move(out);
  return r;
}

RegFileResult ExportRegFile(std::u16string_view key_path, const std::string& file_path) {
  std::string text;
  // The whole subtree is read before the file is opened, so a key that cannot be exported does not
  // truncate an existing file.
  RegFileResult r = ExportRegText(key_path, &text);
  if (!r.ok()) return r;
  int fd = open(file_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    int error = errno;
    return Failure(FromErrno(error, ERROR_CANTWRITE), 0, "cannot create " + file_path);
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      close(fd);
      return Failure(FromErrno(error, ERROR_CANTWRITE), 0, "cannot write " + file_path);
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts.
  if (close(fd) != 0) return Failure(ERROR_CANTWRITE, 0, "cannot write " + file_path);
  return r;
}

}  // namespace win
