// Feeds arbitrary documents to CXMLParser. The first byte picks the encoding
// handed to the engine and the callback (if any) that throws; the rest is the
// document. The sanitizers catch memory faults, the checks below the broken
// promises: balanced callbacks, nothing after a failed callback, and a
// successful parse only of a whole, well-formed document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "fuzz/support/Check.h"
#include "runtime/bindings/CXMLParser.h"
#include "runtime/bindings/QIRBinding.h"

namespace {

class CheckingParser : public CXMLParser {
 public:
  CheckingParser(const char* encoding, int throw_at) : CXMLParser(encoding), throw_at_(throw_at) {}

  int depth = 0;
  int elements = 0;
  bool threw = false;

 protected:
  void StartElement(const char* name, const char** attributes) override {
    Event();
    FUZZ_CHECK(name != nullptr && attributes != nullptr);
    for (const char** a = attributes; *a != nullptr; a += 2) FUZZ_CHECK(a[1] != nullptr);
    ++depth;
    ++elements;
  }
  void EndElement(const char* name) override {
    Event();
    FUZZ_CHECK(name != nullptr && depth > 0);
    --depth;
  }
  void CharacterData(const char* text, int32_t length) override {
    Event();
    FUZZ_CHECK(text != nullptr && length > 0 && depth > 0);
    if (Text().size() < 4096) Text().append(text, static_cast<size_t>(length));
  }

 private:
  void Event() {
    FUZZ_CHECK(!threw);  // no callback after a failed one
    if (++events_ == throw_at_) {
      threw = true;
      throw std::runtime_error("fuzz");
    }
  }
  int throw_at_;
  int events_ = 0;
};

const char* const kEncodings[] = {nullptr, "UTF-8", "ISO-8859-1", "UTF-16", "US-ASCII", "bogus"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (QIRClientAttach(0, 0, 0, 0) == nullptr) std::abort();  // stand-ins missing next to the target
  // Holds one use of the XML library for the whole run, as a host's process
  // would, so that each input does not register and unregister the engine.
  static CheckingParser keeps_the_library_in_use(nullptr, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char* encoding = kEncodings[data[0] % 6];
  const int throw_at = data[0] >> 3;  // 0: no callback throws
  const std::string document(reinterpret_cast<const char*>(data + 1), size - 1);
  CheckingParser parser(encoding, throw_at);
  const bool ok = parser.Parse(document);
  if (parser.threw) FUZZ_CHECK(!ok);
  if (ok) FUZZ_CHECK(parser.depth == 0 && parser.elements > 0);
  return 0;
}
