// The send API's 403 that refuses to share a file, as the public link, the
// invitation and the parcel read it.
#ifndef NIMBREL_BRIDGE_SHARINGREFUSAL_H_
#define NIMBREL_BRIDGE_SHARINGREFUSAL_H_

#include <cstdint>

class JSONDocument;

// The send result of a 403 answer: kSendBadArgument when its "[error][code]"
// says the file's type cannot be shared ("UnsupportedSharingMimeType") or the
// user may not share ("SharingRestrictions", which also sets the data
// manager's sharing-restricted flag); kSendFailed for any other.
uint32_t SharingRefusalResult(const JSONDocument& answer);

#endif  // NIMBREL_BRIDGE_SHARINGREFUSAL_H_
