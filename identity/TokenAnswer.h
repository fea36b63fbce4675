// TokenAnswer: one token-endpoint answer read into the fields it sets, by
// the rules of the grant that asked for it. Reading never touches the data
// manager: the caller commits the fields only when the grant succeeded, so a
// refused or garbled answer leaves the live tokens as they were.
//
// Times are signed 64-bit milliseconds since 1970. An expiry is now plus a
// lifetime, saturating at INT64_MAX; a negative lifetime counts as 0.
//
// An access token is renewed once its expiry lies less than
// kAccessTokenMarginMs ahead. A lifetime that would leave less than one
// margin of use (zero, negative, missing or short) counts as
// kShortestAccessLifetimeMs, so that one token serves at least one margin
// and a service that hands out such lifetimes gets one renewal per margin,
// not one per request.
#ifndef NIMBREL_IDENTITY_TOKENANSWER_H_
#define NIMBREL_IDENTITY_TOKENANSWER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class TokenAnswer {
 public:
  enum Grant : uint8_t { kRefreshGrant, kDeviceGrant, kAuthorizationCodeGrant };

  static constexpr int64_t kAccessTokenMarginMs = 10000;
  static constexpr int64_t kShortestAccessLifetimeMs = 2 * kAccessTokenMarginMs;

  // Reads the body of a 200 answer. `held_refresh_token` is the refresh token
  // held when the grant was sent; the refresh and code grants keep it when
  // the answer brings none. True when the grant succeeded: an access token
  // and a refresh token (the answer's or the held one). A malformed body sets nothing; a body that is no JSON object
  // reads as an object without keys. Either fails.
  bool Read(Grant grant, std::string_view body, int64_t now, std::string_view held_refresh_token);

  // A refresh token's expiry from its JWT payload (the text between its
  // first and second "."): base64url or standard Base64, padded or not, a
  // JSON object whose "expires_in" is a string of decimal digits (an
  // optional "-" first) that fits 64 bits. now + that many milliseconds, or
  // 0 for anything else, for a value of 0 and for a negative one.
  static int64_t PayloadExpiry(std::string_view token, int64_t now);

  // An expiry as the stored account keeps it ("%lld" text): decimal digits
  // with an optional "-", within 64 bits; 0 for anything else and for a
  // negative value.
  static int64_t ParseExpiryText(std::string_view text);

  // now + ms, saturating; a negative ms counts as 0.
  static int64_t ExpiryAfter(int64_t now, int64_t ms);

  // Always set by Read.
  std::string access_token;
  int64_t access_token_expiry = 0;
  int64_t refresh_token_expiry = 0;
  // Unset: the data manager keeps its value. The user e-mail takes a copy of
  // the token e-mail whenever that is set.
  std::optional<std::string> refresh_token;
  std::optional<std::string> display_name;
  std::optional<std::string> first_name;
  std::optional<std::string> token_email;
  std::optional<std::string> token_user_id;
};

#endif  // NIMBREL_IDENTITY_TOKENANSWER_H_
