// Input: one byte choosing the grant (its value mod 3), then the answer
// body, copied into a heap block of its exact size so that a read past its
// end is caught. The body is also read as a refresh token.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "identity/TokenAnswer.h"

namespace {

constexpr int64_t kNow = 1700000000000;

void CheckExpiry(int64_t expiry) {
  // 0, or never before now.
  if (expiry != 0 && expiry < kNow) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto grant = static_cast<TokenAnswer::Grant>(data[0] % 3);
  const size_t body_size = size - 1;
  std::unique_ptr<char[]> body(new char[body_size]);
  std::memcpy(body.get(), data + 1, body_size);
  const std::string_view text(body.get(), body_size);

  TokenAnswer answer;
  const bool ok = answer.Read(grant, text, kNow, "held");
  if (ok && (answer.access_token.empty() || answer.access_token_expiry == 0)) __builtin_trap();
  if (answer.access_token_expiry != 0 && answer.access_token_expiry < kNow) __builtin_trap();
  CheckExpiry(answer.refresh_token_expiry);
  // The device grant never keeps the held refresh token.
  if (grant == TokenAnswer::kDeviceGrant && ok && (!answer.refresh_token || answer.refresh_token->empty())) {
    __builtin_trap();
  }
  if (answer.refresh_token && TokenAnswer::PayloadExpiry(*answer.refresh_token, kNow) != answer.refresh_token_expiry) {
    __builtin_trap();
  }
  CheckExpiry(TokenAnswer::PayloadExpiry(text, kNow));
  return 0;
}
