// Input: four lines, the proxy list, the bypass list, the host and the port
// in decimal (missing lines are empty, the port is taken modulo 65536).
// ChooseProxy must answer "" or a curl proxy URL made of one entry of the
// list that serves https, and go direct exactly when a bypass entry names
// the host, as a plain matcher of its own reads the bypass list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support/Check.h"
#include "platform/text/ascii.h"
#include "platform/winhttp/ProxyList.h"

namespace {

using nimbrel::platform::ChooseProxy;
using nimbrel::text::AsciiToLower;
using nimbrel::text::EqualsIgnoreAsciiCase;
using nimbrel::text::StartsWithIgnoreAsciiCase;

bool IsSeparator(char c) { return c == ';' || c == ',' || c == ' ' || c == '\t'; }

std::vector<std::string_view> Entries(std::string_view list) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= list.size(); ++i) {
    if (i == list.size() || IsSeparator(list[i])) {
      if (i > start) out.push_back(list.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Whether `pattern` ("*" for any run, ASCII case ignored) matches all of
// `text`, by the table of prefixes: slow and plainly right.
bool Matches(std::string_view pattern, std::string_view text) {
  std::vector<char> row(text.size() + 1, 0), next(text.size() + 1);
  row[0] = 1;
  for (char p : pattern) {
    next[0] = p == '*' && row[0];
    for (size_t t = 1; t <= text.size(); ++t) {
      next[t] = p == '*' ? row[t] || next[t - 1] : row[t - 1] && AsciiToLower(p) == AsciiToLower(text[t - 1]);
    }
    row.swap(next);
  }
  return row[text.size()] != 0;
}

bool NamedInBypass(std::string_view bypass, std::string_view host, uint16_t port) {
  const std::string with_port = std::string(host) + ":" + std::to_string(port);
  for (std::string_view entry : Entries(bypass)) {
    if (EqualsIgnoreAsciiCase(entry, "<local>")) {
      if (host.find_first_of(".:") == std::string_view::npos) return true;
      continue;
    }
    if (StartsWithIgnoreAsciiCase(entry, "https://")) entry.remove_prefix(8);
    if (StartsWithIgnoreAsciiCase(entry, "http://")) entry.remove_prefix(7);
    if (Matches(entry, host) || Matches(entry, with_port)) return true;
  }
  return false;
}

// The entry a proxy URL was made from: "[https=][http://]<what the URL
// names>[/...]", where the URL may have had ":80" added.
bool MadeFrom(std::string_view url, std::string_view entry) {
  const size_t equals = entry.find('=');
  if (equals != std::string_view::npos) {
    if (!EqualsIgnoreAsciiCase(entry.substr(0, equals), "https")) return false;
    entry.remove_prefix(equals + 1);
  }
  if (StartsWithIgnoreAsciiCase(entry, "http://")) entry.remove_prefix(7);
  while (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
  url.remove_prefix(7);
  if (entry.empty()) return false;
  return url == entry || (url.size() == entry.size() + 3 && url.substr(0, entry.size()) == entry &&
                          url.substr(entry.size()) == ":80");
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view lines[4];
  for (std::string_view& line : lines) {
    const size_t end = rest.find('\n');
    line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  const std::string_view proxy = lines[0], bypass = lines[1], host = lines[2];
  uint32_t number = 0;
  for (char c : lines[3].substr(0, 9)) {
    if (c >= '0' && c <= '9') number = number * 10 + (c - '0');
  }
  const uint16_t port = static_cast<uint16_t>(number);

  const std::string direct = ChooseProxy(proxy, "", host, port);
  const std::string chosen = ChooseProxy(proxy, bypass, host, port);
  FUZZ_CHECK(chosen == (NamedInBypass(bypass, host, port) ? std::string() : direct));
  // The bypass list ignores case, so the host's case changes nothing.
  FUZZ_CHECK(ChooseProxy(proxy, bypass, Upper(host), port) == chosen);

  if (!direct.empty()) {
    FUZZ_CHECK(direct.compare(0, 7, "http://") == 0 && direct.size() > 7);
    for (unsigned char c : direct) FUZZ_CHECK(c > 0x20 && c != 0x7f);
    // The first entry that serves: no earlier one does, on its own.
    bool found = false;
    for (std::string_view entry : Entries(proxy)) {
      if (MadeFrom(direct, entry)) {
        FUZZ_CHECK(ChooseProxy(entry, "", host, port) == direct);
        found = true;
        break;
      }
      FUZZ_CHECK(ChooseProxy(entry, "", host, port).empty());
    }
    FUZZ_CHECK(found);
  } else {
    for (std::string_view entry : Entries(proxy)) FUZZ_CHECK(ChooseProxy(entry, "", host, port).empty());
  }
  return 0;
}
