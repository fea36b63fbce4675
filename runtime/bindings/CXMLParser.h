// CXMLParser: the SAX-style base over the maker's XML engine. A derived class
// overrides the three callbacks and calls Parse once with the whole document;
// the callbacks run synchronously inside Parse, on the calling thread, in
// document order. Character data of one text node may arrive in several calls.
//
// Construction takes one use of the XML library (CQEX8LibraryInit) and makes
// the engine parser through the engine's table (CQEX8ExpatHelper). Without the
// core library, the XML library or the table the object is still made, with
// no engine parser, and Parse answers false. Once the core binding is in its
// throwing phase, a procedure missing from the table throws
// QIR_T_NMT::CQIRError out of the constructor. The procedures the object
// calls later are the ones it took at construction.
//
// An exception out of a callback is caught, stops the parse, and makes Parse
// answer false; no further callback follows it. External entities are never
// loaded.
#ifndef NIMBREL_RUNTIME_BINDINGS_CXMLPARSER_H_
#define NIMBREL_RUNTIME_BINDINGS_CXMLPARSER_H_

#include <cstdint>
#include <string>

#include "runtime/bindings/CQEX8LibraryInit.h"
#include "runtime/bindings/QIRTypes.h"

class CXMLParser {
 public:
  // `encoding`: the document's encoding name, null for the engine's default.
  explicit CXMLParser(const char* encoding);
  virtual ~CXMLParser();
  CXMLParser(const CXMLParser&) = delete;
  CXMLParser& operator=(const CXMLParser&) = delete;

  // The whole document as one final chunk. True when the engine accepts it
  // and no callback failed; false without an engine parser, for a document
  // over INT_MAX bytes, or a rejected one (the callbacks may have run for its
  // first part).
  bool Parse(const std::string& document);

 protected:
  // `attributes`: NUL-terminated array of alternating names and values.
  virtual void StartElement(const char* name, const char** attributes) = 0;
  virtual void EndElement(const char* name) = 0;
  // `text` is not NUL-terminated.
  virtual void CharacterData(const char* text, int32_t length) = 0;

  // Collected character data; empty at construction.
  std::string& Text() { return text_; }
  const std::string& Text() const { return text_; }

 private:
  static void StartElementHandler(void* user_data, const char* name, const char** attributes);
  static void EndElementHandler(void* user_data, const char* name);
  static void CharacterDataHandler(void* user_data, const char* text, int length);
  // A callback threw: stop the engine and fail the parse.
  void HandlerFailed();

  QEX8Parser parser_ = nullptr;
  std::string text_;
  CQEX8LibraryInit library_;
  QEX8ParseProc parse_ = nullptr;
  QEX8ParserFreeProc parser_free_ = nullptr;
  QEX8SetUserHandlerErrorProc stop_ = nullptr;
  bool handler_failed_ = false;
};

#endif  // NIMBREL_RUNTIME_BINDINGS_CXMLPARSER_H_
