// The texts of the synchronizer's command protocol: the command sent, the
// reply's pairs and a notification's pairs. Plain functions on bytes; safe
// from any thread.
#ifndef NIMBREL_SYNCHRONIZER_COMMANDS_COMMANDTEXT_H_
#define NIMBREL_SYNCHRONIZER_COMMANDS_COMMANDTEXT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

class CMessage;

// Key to value, in no significant order.
using CommandParameters = std::unordered_map<std::string, std::string>;
using CommandReply = std::unordered_map<std::string, std::string>;
using NotificationPairs = std::unordered_map<std::string, std::string>;

// The command name; with parameters, then "?" and the pairs joined by "&",
// each key as given, "=" and the value percent-encoded as a query value, so
// no value can add a pair or end the text. False when a value cannot be
// encoded: such a command is not sent.
bool BuildCommandText(const std::string& command, const CommandParameters& parameters, std::string* text);

// The pairs of a reply, from the text after its first "?". A token ends at
// the next "&"; only when no "&" follows, at the next ";". The key is the
// text before the token's first "=" (possibly empty), the value the rest,
// not decoded. Tokens without "=" are skipped; a later key replaces an
// earlier one.
void ParseCommandReply(std::string_view text, CommandReply* reply);

// The pairs of a notification: the text after its first "?" (none without
// one), pairs split at "&", each key up to the pair's last "=", each value
// percent-decoded strictly ("+" stays; a malformed or cut escape makes it
// empty). Pairs without "=" are skipped; a later key replaces an earlier one.
void ParseNotificationText(std::string_view payload, NotificationPairs* pairs);
// The same on a received message's text (up to its NUL).
void ParseNotificationText(const CMessage& message, NotificationPairs* pairs);

// A number as C's atoi reads it (leading blanks, a sign, the leading
// digits; 0 when there are none), but false instead of an undefined result
// when it does not fit in 32 bits.
bool ParseDecimalInt32(std::string_view text, int32_t* value);

#endif  // NIMBREL_SYNCHRONIZER_COMMANDS_COMMANDTEXT_H_
