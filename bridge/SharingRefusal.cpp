/*
 * Turns the error code in a 403 answer into a send result, recording a sharing restriction on the
 * way.
 */
#include "bridge/SharingRefusal.h"

#include <string>

#include "identity/COrviaDataManager.h"
#include "include/IServerBridge.h"
#include "runtime/json/JSONDocument.h"

uint32_t SharingRefusalResult(const JSONDocument& answer) {
  std::string error;
  if (!answer.GetString("[error][code]", &error)) error.clear();
  if (error == "UnsupportedSharingMimeType") return kSendBadArgument;
  if (error == "SharingRestrictions") {
    // Without a data manager the flag is skipped, but the result is the same.
    if (COrviaDataManager* dm = COrviaDataManager::GetInstance()) dm->SetSharingRestricted(1);
    return kSendBadArgument;
  }
  return kSendFailed;
}
