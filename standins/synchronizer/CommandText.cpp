/*
 * Splits command texts into a name and parameters and joins pairs into replies, with the percent
 * codec both need. ParseCommand cuts at the separators first and decodes each value afterwards, so
 * an escaped "&" or "=" inside a value does not split it; keys are left as sent.
 */
#include "standins/synchronizer/CommandText.h"

#include <cctype>

namespace nimbrel::sync {
namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

bool PercentDecode(const std::string& text, std::string* out) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    // Two characters must follow the "%": "%41" gives 4 * 16 + 1 = 65, an "A", while "%4" is
    // malformed.
    if (i + 2 >= text.size()) return false;
    const int hi = Hex(text[i + 1]), lo = Hex(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    decoded += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  *out = std::move(decoded);
  return true;
}

std::string PercentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // unsigned char keeps bytes from 0x80 up from turning negative, which isalnum and the table
  // index could not take.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Command ParseCommand(const std::string& text) {
  Command command;
  const size_t query = text.find('?');
  command.name = text.substr(0, query);
  if (query == std::string::npos) return command;
  size_t at = query + 1;
  // `at` may equal the size, as in "name?", where the pair is empty and skipped; the next `at`
  // lies past the end and stops the loop.
  while (at <= text.size()) {
    size_t end = text.find('&', at);
    if (end == std::string::npos) end = text.size();
    const std::string pair = text.substr(at, end - at);
    at = end + 1;
    if (pair.empty()) continue;
    // The first "=" divides, so "a=b=c" gives "a" the value "b=c".
    const size_t equals = pair.find('=');
    const std::string key = pair.substr(0, equals);
    std::string value = equals == std::string::npos ? std::string() : pair.substr(equals + 1);
    std::string decoded;
    if (PercentDecode(value, &decoded)) value = std::move(decoded);
    command.params[key] = std::move(value);
  }
  return command;
}

std::string JoinPairs(const std::string& head, const std::vector<std::pair<std::string, std::string>>& pairs,
                      bool encode) {
  std::string text = head;
  for (size_t i = 0; i < pairs.size(); ++i) {
    text += i == 0 ? "?" : "&";
    text += pairs[i].first + "=" + (encode ? PercentEncode(pairs[i].second) : pairs[i].second);
  }
  return text;
}

bool IsSecretParam(const std::string& key, const std::string& value) {
  // rfind from position 0 tests the start alone, so "bearer " further inside a value does not
  // count.
  return Lower(key).find("token") != std::string::npos || Lower(value).rfind("bearer ", 0) == 0;
}

}  // namespace nimbrel::sync
