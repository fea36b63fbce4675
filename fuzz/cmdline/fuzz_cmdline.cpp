// Splits arbitrary text (read as UTF-8) as a Windows command line, and checks
// the round trip argv -> command line -> argv twice: for the words the split
// gave, and for words cut from the input at its NUL bytes. The quoting is the
// one a Windows parent uses so that the C runtime gives its child back the
// same argv; the program name, whose quotes only group, cannot hold a quote.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support/Check.h"
#include "platform/process/CommandLine.h"
#include "platform/text/utf.h"

namespace {

using nimbrel::platform::SplitCommandLine;

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

bool NeedsQuotes(const std::u16string& word) {
  if (word.empty()) return true;
  for (char16_t c : word) {
    if (IsBlank(c) || c == u'"') return true;
  }
  return false;
}

// Backslashes are doubled only where a quote follows them: before a quote
// of the word and before the closing quote.
void AppendArgument(const std::u16string& word, std::u16string* line) {
  if (!NeedsQuotes(word)) {
    *line += word;
    return;
  }
  line->push_back(u'"');
  size_t backslashes = 0;
  for (char16_t c : word) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == u'"') {
      line->append(2 * backslashes + 1, u'\\');
    } else {
      line->append(backslashes, u'\\');
    }
    backslashes = 0;
    line->push_back(c);
  }
  line->append(2 * backslashes, u'\\');
  line->push_back(u'"');
}

std::u16string Join(const std::vector<std::u16string>& argv) {
  std::u16string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) {
      line.push_back(u' ');
      AppendArgument(argv[i], &line);
    } else if (NeedsQuotes(argv[0])) {
      line += u"\"" + argv[0] + u"\"";
    } else {
      line += argv[0];
    }
  }
  return line;
}

void CheckRoundTrip(const std::vector<std::u16string>& argv) {
  FUZZ_CHECK(SplitCommandLine(Join(argv)) == argv);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::u16string line = nimbrel::text::Utf8ToUtf16(bytes);
  const std::vector<std::u16string> words = SplitCommandLine(line);
  bool all_blank = true;
  for (char16_t c : line) all_blank = all_blank && IsBlank(c);
  FUZZ_CHECK(words.empty() == all_blank);
  if (!words.empty()) {
    FUZZ_CHECK(words[0].find(u'"') == std::u16string::npos);
    CheckRoundTrip(words);
  }

  std::vector<std::u16string> argv;
  for (size_t from = 0;;) {
    const size_t nul = bytes.find('\0', from);
    argv.push_back(nimbrel::text::Utf8ToUtf16(bytes.substr(from, nul - from)));
    if (nul == std::string_view::npos) break;
    from = nul + 1;
  }
  std::u16string program;
  for (char16_t c : argv[0]) {
    if (c != u'"') program.push_back(c);
  }
  argv[0] = program;
  CheckRoundTrip(argv);
  return 0;
}
