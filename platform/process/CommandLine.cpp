/*
 * Turns one UTF-16 command line into a list of arguments in a single pass from left to right. The
 * program name is read first with its own simpler quoting, then a loop collects the other words
 * under the backslash and quote rules.
 */
#include "platform/process/CommandLine.h"

namespace nimbrel::platform {
namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

}  // namespace

std::vector<std::u16string> SplitCommandLine(std::u16string_view line) {
  std::vector<std::u16string> words;
  size_t i = 0;
  const size_t n = line.size();
  while (i < n && IsBlank(line[i])) ++i;
  if (i == n) return words;

  std::u16string program;
  for (bool quoted = false; i < n && (quoted || !IsBlank(line[i])); ++i) {
    if (line[i] == u'"') {
      quoted = !quoted;
    } else {
      program.push_back(line[i]);
    }
  }
  words.push_back(std::move(program));

  for (;;) {
    while (i < n && IsBlank(line[i])) ++i;
    if (i == n) break;
    std::u16string word;
    bool quoted = false;
    for (;;) {
      size_t backslashes = 0;
      while (i < n && line[i] == u'\\') {
        ++backslashes;
        ++i;
      }
      if (i < n && line[i] == u'"') {
        // Three backslashes and a quote give one backslash (3 / 2) and, as 3 is odd, a literal
        // quote; two give one backslash and toggle the grouping.
        word.append(backslashes / 2, u'\\');
        if (backslashes % 2 == 1) {
          word.push_back(u'"');
        } else if (quoted && i + 1 < n && line[i + 1] == u'"') {
          word.push_back(u'"');  // "" inside a group: a literal quote, still grouped
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
        continue;
      }
      word.append(backslashes, u'\\');
      // Inside an unclosed quote blanks do not end the word, so it runs to the end of the line.
      if (i == n || (!quoted && IsBlank(line[i]))) break;
      word.push_back(line[i++]);
    }
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace nimbrel::platform
