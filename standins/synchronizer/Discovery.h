// Where the synchronizer finds the maker's services, as the library does:
// the user's storage API base from the shared registry, then the discovery
// answer below it.
#ifndef NIMBREL_STANDINS_SYNCHRONIZER_DISCOVERY_H_
#define NIMBREL_STANDINS_SYNCHRONIZER_DISCOVERY_H_

#include <string>

#include "standins/synchronizer/ServicesClient.h"

namespace nimbrel::sync {

// The user's "Pellwick" "tMasterURL"; empty when there is none.
std::string StorageApiBase();

// The discovery answer's address under `key` ("upload", "workspace"): an
// https address ending in "/". Asked with `access_token`, or without one
// when it is empty. False with `*reason` otherwise.
bool DiscoverBase(const ServicesClient& client, const std::string& key, const std::string& access_token,
                  std::string* base, std::string* reason);

}  // namespace nimbrel::sync

#endif  // NIMBREL_STANDINS_SYNCHRONIZER_DISCOVERY_H_
