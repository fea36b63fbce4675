// The text forms the library's answers are made of.
#ifndef NIMBREL_STANDINS_KELM_KELMTEXT_H_
#define NIMBREL_STANDINS_KELM_KELMTEXT_H_

#include <string>

namespace kelm {

// `text` as a quoted JSON string.
std::string JsonString(const std::string& text);
// `text` as XML character data.
std::string XmlEscape(const std::string& text);
// `text` for a URL query value: everything but the unreserved characters
// percent-encoded.
std::string PercentEncode(const std::string& text);
// `bytes` random bytes as lower-case hexadecimal.
std::string RandomHex(size_t bytes);

// The default-user answer for `user_id`.
std::string DefaultUserXml(const std::string& user_id);

}  // namespace kelm

#endif  // NIMBREL_STANDINS_KELM_KELMTEXT_H_
