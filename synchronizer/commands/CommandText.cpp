/*
 * Builds command texts and splits replies and notifications into key-value maps. Only values are
 * percent-encoded or decoded, and replies are not decoded at all. The parsers add to the map they
 * are given, so entries already there stay unless a key comes again.
 */
#include "synchronizer/commands/CommandText.h"

#include "runtime/uri/UrlCodec.h"
#include "synchronizer/channel/CMessage.h"

bool BuildCommandText(const std::string& command, const CommandParameters& parameters, std::string* text) {
  std::string out = command;
  char separator = '?';
  for (const auto& [key, value] : parameters) {
    uint64_t needed = 0;
    // The first call yields the exact size and the second must fill exactly that much. `*text` is
    // assigned only after the last pair, so a failure leaves it untouched.
    UrlEncodeQueryValue(value.data(), value.size(), nullptr, &needed);  // measures only
    std::string encoded(needed, '\0');
    uint64_t length = needed;
    if (UrlEncodeQueryValue(value.data(), value.size(), encoded.data(), &length) != kUrlCodecDone ||
        length != needed) {
      return false;
    }
    out.push_back(separator);
    separator = '&';
    out.append(key).push_back('=');
    out.append(encoded);
  }
  *text = std::move(out);
  return true;
}

void ParseCommandReply(std::string_view text, CommandReply* reply) {
  size_t at = 0;
  bool more = true;
  while (more) {
    std::string_view token;
    size_t end = text.find('&', at);
    // "a=1;b=2&c=3" gives a = "1;b=2" and c = "3", because an "&" still follows the ";".
    // "a=1&b=2;c=3" gives three pairs.
    if (end == std::string_view::npos) end = text.find(';', at);
    if (end == std::string_view::npos) {
      token = text.substr(at);
      more = false;
    } else {
      token = text.substr(at, end - at);
      at = end + 1;
    }
    const size_t equals = token.find('=');
    if (equals == std::string_view::npos) continue;
    (*reply)[std::string(token.substr(0, equals))] = std::string(token.substr(equals + 1));
  }
}

void ParseNotificationText(std::string_view payload, NotificationPairs* pairs) {
  const size_t question = payload.find('?');
  if (question == std::string_view::npos) return;
  std::string_view rest = payload.substr(question + 1);
  for (;;) {
    const size_t end = rest.find('&');
    const std::string_view pair = rest.substr(0, end);
    // Splitting at the last "=" makes "a=b=c" the key "a=b" with the value "c", unlike
    // ParseCommandReply, which splits at the first.
    const size_t equals = pair.rfind('=');
    if (equals != std::string_view::npos) {
      const std::string_view raw = pair.substr(equals + 1);
      const UrlDecodedValue decoded = UrlDecodeAlloc(raw.data(), raw.size());
      (*pairs)[std::string(pair.substr(0, equals))] = decoded ? std::string(decoded.view()) : std::string();
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

void ParseNotificationText(const CMessage& message, NotificationPairs* pairs) {
  ParseNotificationText(message.text(), pairs);
}

bool ParseDecimalInt32(std::string_view text, int32_t* value) {
  size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  int64_t number = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    number = number * 10 + (text[at] - '0');
    // Checking after each digit keeps the 64-bit number from overflowing on long input. The limit
    // is one above INT32_MAX so that "-2147483648" passes; "2147483648" without the minus is
    // refused after the sign is applied.
    if (number > int64_t{INT32_MAX} + 1) return false;
  }
  if (negative) number = -number;
  if (number > INT32_MAX) return false;
  *value = static_cast<int32_t>(number);
  return true;
}
