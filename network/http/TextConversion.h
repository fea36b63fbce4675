// UTF-8 <-> UTF-16 for the HTTP layer (code page 65001, no flags; empty in,
// empty out; invalid input becomes U+FFFD).
#ifndef NIMBREL_NETWORK_HTTP_TEXTCONVERSION_H_
#define NIMBREL_NETWORK_HTTP_TEXTCONVERSION_H_

#include <string>

namespace nuvra::network {

std::u16string Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::u16string& text);

}  // namespace nuvra::network

#endif  // NIMBREL_NETWORK_HTTP_TEXTCONVERSION_H_
