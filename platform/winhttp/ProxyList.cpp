/*
 * Picks the proxy for one request from a session's two lists. ChooseProxy tries the bypass list
 * first, and the proxy list is read only when no bypass entry matches. Both lists are split into
 * views of the caller's text, so trimming an entry moves a view and changes nothing in the list.
 */
#include "platform/winhttp/ProxyList.h"

#include <vector>

#include "platform/text/ascii.h"
#include "platform/winhttp/HttpText.h"

namespace nimbrel::platform {
namespace {

using nimbrel::text::AsciiToLower;
using nimbrel::text::EqualsIgnoreAsciiCase;
using nimbrel::text::StartsWithIgnoreAsciiCase;

// '*' matches any run; everything else compares without ASCII case.
bool GlobMatch(std::string_view pattern, std::string_view text) {
  // `star` is the last '*' seen and `mark` the text position where its run ends. On a mismatch
  // that run grows by one character and matching resumes after the star. For "*ab" on "aab", 'b'
  // fails against the second 'a', so the run becomes "a" and the rest matches.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && AsciiToLower(pattern[p]) == AsciiToLower(text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::vector<std::string_view> SplitList(std::string_view list) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ';' || list[i] == ' ' || list[i] == '\t' || list[i] == ',')) ++i;
    size_t start = i;
    while (i < list.size() && !(list[i] == ';' || list[i] == ' ' || list[i] == '\t' || list[i] == ',')) ++i;
    // Separators in a row give no empty entry.
    if (i > start) out.push_back(list.substr(start, i - start));
  }
  return out;
}

// Without `prefix`, whatever the ASCII case of either.
void StripPrefix(std::string_view* s, std::string_view prefix) {
  if (StartsWithIgnoreAsciiCase(*s, prefix)) s->remove_prefix(prefix.size());
}

// The proxy of a WinHTTP list that serves https, as a curl proxy URL, or "".
std::string ProxyForHttps(std::string_view list) {
  for (std::string_view entry : SplitList(list)) {
    size_t eq = entry.find('=');
    if (eq != std::string_view::npos) {
      if (!EqualsIgnoreAsciiCase(entry.substr(0, eq), "https")) continue;
      entry.remove_prefix(eq + 1);
    }
    StripPrefix(&entry, "http://");
    while (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
    if (entry.empty() || HasBlankOrControl(entry)) continue;
    std::string url = "http://";
    url.append(entry);
    // A port after the host (or after a bracketed v6 address) is kept.
    size_t colon = entry.rfind(':');
    size_t bracket = entry.rfind(']');
    // A colon inside the brackets belongs to the address: "[::1]" gets ":80", while "[::1]:3128"
    // has its last colon after the bracket and stays as it is.
    if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) url += ":80";
    return url;
  }
  return std::string();
}

bool Bypassed(std::string_view bypass, std::string_view host, uint16_t port) {
  // Lets an entry name a port: "a.com:8443" bypasses that port only, "a.com" every port.
  const std::string with_port = std::string(host) + ":" + std::to_string(port);
  for (std::string_view entry : SplitList(bypass)) {
    if (EqualsIgnoreAsciiCase(entry, "<local>")) {
      // A colon marks a v6 address, which has no dot but is not a local name.
      if (host.find('.') == std::string_view::npos && host.find(':') == std::string_view::npos) return true;
      continue;
    }
    StripPrefix(&entry, "https://");
    StripPrefix(&entry, "http://");
    if (GlobMatch(entry, host) || GlobMatch(entry, with_port)) return true;
  }
  return false;
}

}  // namespace

std::string ChooseProxy(std::string_view proxy_list, std::string_view bypass_list, std::string_view host,
                        uint16_t port) {
  return Bypassed(bypass_list, host, port) ? std::string() : ProxyForHttps(proxy_list);
}

}  // namespace nimbrel::platform
