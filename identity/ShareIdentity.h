// The signed-in user's names as other programs of the product read them:
// "ShareIdentity" "tEmail", "tFullName" and "tFirstName" below the product's
// settings root.
#ifndef NIMBREL_IDENTITY_SHAREIDENTITY_H_
#define NIMBREL_IDENTITY_SHAREIDENTITY_H_

#include <cstdint>
#include <string>

// Writes the three texts (empty ones too, which is how a sign-out clears
// them). Non-zero when every write succeeded.
uint16_t WriteShareIdentity(const std::u16string& email, const std::u16string& full_name,
                            const std::u16string& first_name);

#endif  // NIMBREL_IDENTITY_SHAREIDENTITY_H_
