/*
 * Text builders for JSON, XML, URL query values and random tokens. The functions keep no state
 * between calls, and each returns a new string. The escapers work byte by byte, and DefaultUserXml
 * sends its id through XmlEscape before placing it in the document.
 */
#include "standins/kelm/KelmText.h"

#include <cstdio>
#include <random>

namespace kelm {
namespace {
constexpr char kHex[] = "0123456789abcdef";
}  // namespace

std::string JsonString(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  // Unsigned, so that a byte of 0x80 or more is not negative and taken for a control character
  // below; UTF-8 sequences pass through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escape[7];
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string XmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string PercentEncode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // High half first: a space, 0x20, becomes %20.
      out.push_back('%');
      out.push_back("0123456789ABCDEF"[c >> 4]);
      out.push_back("0123456789ABCDEF"[c & 15]);
    }
  }
  return out;
}

std::string RandomHex(size_t bytes) {
  std::random_device device;
  std::string out;
  out.reserve(bytes * 2);
  for (size_t i = 0; i < bytes; ++i) {
    // Only the low eight bits of a draw count, so 16 bytes give 32 digits.
    const unsigned b = device() & 0xFF;
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string DefaultUserXml(const std::string& user_id) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<DeviceTokenInfo version=\"1\"><UserData><UserID>" +
         XmlEscape(user_id) + "</UserID></UserData></DeviceTokenInfo>\n";
}

}  // namespace kelm
