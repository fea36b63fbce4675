/*
 * Connects a C parser engine to virtual C++ callbacks. The constructor initialises the library,
 * takes the needed procedures from the table and registers this object as user data; Parse() then
 * drives the static handlers, which cast that pointer back and call the overrides. handler_failed_
 * links the two sides: a handler sets it when an override throws, and Parse() reads it at the end.
 */
#include "runtime/bindings/CXMLParser.h"

#include <climits>

#include "runtime/bindings/CQEX8ExpatHelper.h"
#include "runtime/bindings/QIRBinding.h"

CXMLParser::CXMLParser(const char* encoding) : library_(QIR_T_NMT::GetCoreLibraryHandle()) {
  if (!library_.initialised()) return;
  // This may throw. library_ is already built by then, so its destructor still terminates the
  // library, though ~CXMLParser does not run.
  const CQEX8ExpatHelper::Table* table = CQEX8ExpatHelper::GetTable();
  if (table == nullptr) return;
  auto create = table->Get<QEX8ParserCreateProc>(CQEX8ExpatHelper::kParserCreate);
  auto set_user_data = table->Get<QEX8SetUserDataProc>(CQEX8ExpatHelper::kSetUserData);
  auto set_element_handler = table->Get<QEX8SetElementHandlerProc>(CQEX8ExpatHelper::kSetElementHandler);
  auto set_character_data_handler =
      table->Get<QEX8SetCharacterDataHandlerProc>(CQEX8ExpatHelper::kSetCharacterDataHandler);
  parse_ = table->Get<QEX8ParseProc>(CQEX8ExpatHelper::kParse);
  parser_free_ = table->Get<QEX8ParserFreeProc>(CQEX8ExpatHelper::kParserFree);
  stop_ = table->Get<QEX8SetUserHandlerErrorProc>(CQEX8ExpatHelper::kSetUserHandlerError);
  // A refill failing on another thread may have emptied a slot meanwhile.
  if (create == nullptr || set_user_data == nullptr || set_element_handler == nullptr ||
      set_character_data_handler == nullptr || parse_ == nullptr || parser_free_ == nullptr || stop_ == nullptr) {
    // parser_ is still null here, and that alone makes Parse() answer false and the destructor
    // free nothing, even if parse_ and the others were set.
    return;
  }
  parser_ = create(encoding);
  if (parser_ == nullptr) return;
  set_user_data(parser_, this);
  set_element_handler(parser_, &StartElementHandler, &EndElementHandler);
  set_character_data_handler(parser_, &CharacterDataHandler);
}

CXMLParser::~CXMLParser() {
  // Runs before the members are destroyed, so the parser is freed while library_ still holds the
  // XML library initialised.
  if (parser_ != nullptr && parser_free_ != nullptr) parser_free_(parser_);
}

bool CXMLParser::Parse(const std::string& document) {
  if (parser_ == nullptr || parse_ == nullptr) return false;
  // The engine takes the length as an int; a larger size would not survive the cast below.
  if (document.size() > static_cast<size_t>(INT_MAX)) return false;
  const int done = parse_(parser_, document.data(), static_cast<int>(document.size()), 1);
  return done != 0 && !handler_failed_;
}

void CXMLParser::HandlerFailed() {
  // Never cleared, so after one failure the handlers stay silent and later Parse() calls answer
  // false as well.
  handler_failed_ = true;
  if (stop_ != nullptr) stop_(parser_);
}

// The engine is C: nothing may unwind through it.
void CXMLParser::StartElementHandler(void* user_data, const char* name, const char** attributes) {
  auto* self = static_cast<CXMLParser*>(user_data);
  if (self->handler_failed_) return;
  try {
    self->StartElement(name, attributes);
  } catch (...) {
    self->HandlerFailed();
  }
}

void CXMLParser::EndElementHandler(void* user_data, const char* name) {
  auto* self = static_cast<CXMLParser*>(user_data);
  if (self->handler_failed_) return;
  try {
    self->EndElement(name);
  } catch (...) {
    self->HandlerFailed();
  }
}

void CXMLParser::CharacterDataHandler(void* user_data, const char* text, int length) {
  auto* self = static_cast<CXMLParser*>(user_data);
  if (self->handler_failed_) return;
  try {
    self->CharacterData(text, length);
  } catch (...) {
    self->HandlerFailed();
  }
}
