// Reads the user id out of the identity library's default-user answer: the
// text of the last "UserID" element inside "UserData". An element of any
// name starting inside "UserID" clears the text collected so far.
#ifndef NIMBREL_IDENTITY_CDEVICETOKENPERSONIDXMLPARSER_H_
#define NIMBREL_IDENTITY_CDEVICETOKENPERSONIDXMLPARSER_H_

#include <cstdint>
#include <string>

#include "runtime/bindings/CXMLParser.h"

class CDeviceTokenPersonIdXMLParser : public CXMLParser {
 public:
  CDeviceTokenPersonIdXMLParser() : CXMLParser(nullptr) {}

  // Empty until Parse has met a "UserID" inside "UserData".
  const std::string& GetUserId() const { return user_id_; }

 protected:
  void StartElement(const char* name, const char** attributes) override;
  void EndElement(const char* name) override;
  void CharacterData(const char* text, int32_t length) override;

 private:
  uint16_t in_user_data_ = 0;
  std::string user_id_;
};

#endif  // NIMBREL_IDENTITY_CDEVICETOKENPERSONIDXMLPARSER_H_
