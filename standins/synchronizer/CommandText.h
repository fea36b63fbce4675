// The texts of the pipe protocol as the synchronizer sees them: a command is
// its name, optionally "?" and key=value pairs joined by "&" with
// percent-encoded values; a reply and a notification are a head, "?" and
// such pairs. The stand-in's own small codec, not the library's.
#ifndef NIMBREL_STANDINS_SYNCHRONIZER_COMMANDTEXT_H_
#define NIMBREL_STANDINS_SYNCHRONIZER_COMMANDTEXT_H_

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace nimbrel::sync {

using Params = std::map<std::string, std::string>;

struct Command {
  std::string name;
  Params params;  // values decoded once; a later key replaces an earlier one
};

// Splits a command text. A pair without "=" is a key with an empty value; a
// malformed escape keeps the value as sent.
Command ParseCommand(const std::string& text);

// "%XX" escapes decoded; false (and `*out` untouched) for a malformed one.
bool PercentDecode(const std::string& text, std::string* out);
// Every byte but ALPHA, DIGIT and "-._~" as "%XX".
std::string PercentEncode(const std::string& text);

// head + "?" + key=value pairs joined by "&" (values encoded when
// `encode`), or the head alone without pairs.
std::string JoinPairs(const std::string& head, const std::vector<std::pair<std::string, std::string>>& pairs,
                      bool encode);

// True for a value that must never be written down: a parameter whose name
// holds "token" (ASCII case ignored) or a value that is a bearer
// authorization.
bool IsSecretParam(const std::string& key, const std::string& value);

}  // namespace nimbrel::sync

#endif  // NIMBREL_STANDINS_SYNCHRONIZER_COMMANDTEXT_H_
