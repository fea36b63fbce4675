/*
 * Gathers the three texts in a map keyed by prefixed value name and hands it to the registry
 * writer in one call, whose result is returned unchanged.
 */
#include "identity/ShareIdentity.h"

#include <map>

#include "runtime/settings/RegistrySettings.h"

uint16_t WriteShareIdentity(const std::u16string& email, const std::u16string& full_name,
                            const std::u16string& first_name) {
  const std::map<std::u16string, std::u16string> values = {
      {u"tEmail", email}, {u"tFullName", full_name}, {u"tFirstName", first_name}};
  return WriteRegistryStrings(u"ShareIdentity", values);
}
