// The library's C exports: each forwards to the one KelmLibrary, a static
// whose destructor joins the callback threads when the library is unloaded.
// A variant build leaves out one entry point (KELM_WITHOUT_CREATE_REF,
// KELM_WITHOUT_REGISTER_CLIENT), as older releases of the library lack it.
#include <optional>
#include <string>

#include "standins/kelm/KelmLibrary.h"
#include "standins/kelm/KelmTestControl.h"
#include "standins/kelm/KelmText.h"

namespace {
// Its constructor reads the environment when the library is loaded. Variables changed later take
// effect only through KelmTest_reset.
kelm::KelmLibrary library;
}  // namespace

extern "C" {

#ifndef KELM_WITHOUT_CREATE_REF
// The product version is recorded and counted even when it is refused.
KelmRef* Kelm_createRefForProductVersion(void* /*reserved*/, const char* product_version) {
  return library.CreateRef(product_version);
}
#endif

#ifndef KELM_WITHOUT_REGISTER_CLIENT
// The flags are dropped here, so KelmTest_lastArgument cannot report them.
int32_t Kelm_registerClientToGroup(KelmRef* ref, const char* client_id, int32_t /*flags*/) {
  return library.RegisterClient(ref, client_id);
}
#endif

int32_t Kelm_deregisterClientFromGroup(KelmRef* ref, const char* client_id) {
  return library.DeregisterClient(ref, client_id);
}

int32_t Kelm_fetchDefaultUserInfoForClientId(KelmRef* ref, const char* client_id, char** user_info) {
  return library.FetchDefaultUserInfo(ref, client_id, user_info);
}

int32_t Kelm_releaseData(KelmRef* ref, int32_t kind, char** data) { return library.ReleaseData(ref, kind, data); }

int32_t Kelm_releaseRef(KelmRef** ref) { return library.ReleaseRef(ref); }

// The secret is used for the check but not recorded among the last arguments.
int32_t Kelm_fetchAccessToken(KelmRef* ref, const char* client_id, const char* client_secret, const char* user_id,
                              const char* options, const char* scope, KelmFetchCallback callback) {
  return library.FetchAccessToken(ref, client_id, client_secret, user_id, options, scope, callback);
}

int32_t Kelm_fetchContinueToken(KelmRef* ref, const char* access_token, const char* client_id,
                                const char* redirect_uri, const char* scope, const char* response_type,
                                const char* state, KelmFetchCallback callback) {
  return library.FetchContinueToken(ref, access_token, client_id, redirect_uri, scope, response_type, state,
                                    callback);
}

// Gives -1 and changes nothing when called on one of the callback threads. References stay alive
// across a reset.
int32_t KelmTest_reset(void) { return library.Reset(); }

void KelmTest_setRegistrationDelay(uint32_t ms) { library.SetRegistrationDelay(ms); }

// Null means that nobody is signed in: later fetches answer KELM_ERROR_NO_DEFAULT_USER.
void KelmTest_setDefaultUserId(const char* user_id) {
  library.SetDefaultUserXml(user_id != nullptr ? std::optional<std::string>(kelm::DefaultUserXml(user_id))
                                               : std::nullopt);
}

// The text is handed out as given, so a test can also supply XML that does not parse.
void KelmTest_setDefaultUserXml(const char* xml) {
  library.SetDefaultUserXml(xml != nullptr ? std::optional<std::string>(xml) : std::nullopt);
}

// A code other than 0 is returned before the entry point checks anything; 0 brings back the normal
// behaviour.
void KelmTest_setReturnCode(KelmTestEntry entry, int32_t code) { library.SetReturnCode(entry, code); }

// An unknown fetch or mode is ignored. The delay counts only in thread mode.
void KelmTest_setCallbackMode(KelmTestFetch fetch, KelmTestCallbackMode mode, uint32_t delay_ms) {
  library.SetCallbackMode(fetch, mode, delay_ms);
}

// A null json reaches the callback as null. For access tokens a refused secret still takes
// precedence over this answer.
void KelmTest_setCallbackAnswer(KelmTestFetch fetch, int32_t status, const char* json) {
  library.SetCallbackAnswer(fetch, status, json);
}

void KelmTest_clearCallbackAnswer(KelmTestFetch fetch) { library.ClearCallbackAnswer(fetch); }

// Both values are replaced together, so a null clears the earlier one.
void KelmTest_setJump(const char* base_url, const char* continue_token) {
  library.SetJump(base_url, continue_token);
}

// With null, any secret that is not empty is accepted.
void KelmTest_setClientSecret(const char* secret) { library.SetClientSecret(secret); }

uint32_t KelmTest_callCount(KelmTestEntry entry) { return library.CallCount(entry); }

uint32_t KelmTest_liveRefs(void) { return library.LiveRefs(); }

uint32_t KelmTest_callbackCount(KelmTestFetch fetch) { return library.CallbackCount(fetch); }

// Gives 0 once no callback thread is busy, and -1 on timeout or when called from such a thread.
int32_t KelmTest_waitForCallbacks(uint32_t timeout_ms) { return library.WaitForCallbacks(timeout_ms); }

// Returns the full length of the text, which may exceed what fitted into the buffer.
int32_t KelmTest_lastArgument(KelmTestEntry entry, uint32_t index, char* buffer, size_t size) {
  return library.LastArgument(entry, index, buffer, size);
}

}  // extern "C"
