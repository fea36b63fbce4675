// The page the identity service sends the browser to once the user has
// signed in ("Kelm" "tSuccessPageURL", on the maker's web host). Single
// sign-on hands it to the identity library, and the browser sign-out takes
// every page that begins with it as the end of the sign-in, so it must
// never be empty or point anywhere but that one page.
#ifndef NIMBREL_IDENTITY_SUCCESSPAGE_H_
#define NIMBREL_IDENTITY_SUCCESSPAGE_H_

#include <string>

// True for an absolute https URL that URI accepts, with a host, the path
// "/folinaroauth/success.html" exactly as written (no dot segments or
// escapes that normalise to it), and no query or fragment.
bool IsValidSuccessPageUrl(const std::string& url);

// The configured success page when IsValidSuccessPageUrl holds for it;
// empty when the value is absent, unreadable or anything else.
std::string CheckedSuccessPageUrl();

#endif  // NIMBREL_IDENTITY_SUCCESSPAGE_H_
