/*
 * Gathers character data, which may come in several pieces, in the parser's text buffer, emptied
 * at each element start. An ending "UserID" copies the buffer to the user id while the "UserData"
 * flag is set.
 */
#include "identity/CDeviceTokenPersonIdXMLParser.h"

#include <cstring>

void CDeviceTokenPersonIdXMLParser::StartElement(const char* name, const char** /*attributes*/) {
  Text().clear();
  if (name != nullptr && std::strcmp(name, "UserData") == 0) in_user_data_ = 1;
}

void CDeviceTokenPersonIdXMLParser::EndElement(const char* name) {
  if (name == nullptr) return;
  if (in_user_data_ != 0 && std::strcmp(name, "UserID") == 0) user_id_ = Text();
  if (std::strcmp(name, "UserData") == 0) in_user_data_ = 0;
}

void CDeviceTokenPersonIdXMLParser::CharacterData(const char* text, int32_t length) {
  if (text != nullptr && length > 0) Text().append(text, static_cast<size_t>(length));
}
