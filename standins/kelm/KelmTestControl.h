/* The test control of the identity library stand-in: C functions that a test
 * reaches with dlsym on the loaded KelmLib.so, to script the library's
 * answers and read what it was asked. Settings take effect for calls that
 * start after them. Every function is safe from any thread, also from
 * inside a callback; on a callback thread of the library, KelmTest_reset and
 * KelmTest_waitForCallbacks refuse, as they would wait for themselves.
 *
 * Defaults (also after KelmTest_reset): no registration delay; the default
 * user is KELM_TEST_DEFAULT_USER_ID; every entry point does its normal work;
 * both fetches call back on a thread of their own without delay, with the
 * answers KelmLib.h describes; any non-empty client secret is accepted; no
 * identity service (continue-token fetches call back with
 * KELM_ERROR_SERVICE_UNAVAILABLE).
 * KelmTest_reset reads four environment variables first, so that a program
 * that cannot reach this control (the demo's host) still gets a working
 * library: KELM_STANDIN_DEFAULT_USER, KELM_STANDIN_JUMP_BASE,
 * KELM_STANDIN_CONTINUE_TOKEN, KELM_STANDIN_CLIENT_SECRET, each as its
 * setter below; the library starts with these settings when it is loaded.
 *
 * Builds: lib/kelm/<variant>/KelmLib.so below the build folder, one folder
 * per variant (KELM_TEST_VARIANT_*). The binding loads it from
 * <common files>/KELM_TEST_INSTALL_DIR/KelmLib.so; install-kelm.sh, next to
 * this header, copies a build there. */
#ifndef NIMBREL_STANDINS_KELM_KELMTESTCONTROL_H_
#define NIMBREL_STANDINS_KELM_KELMTESTCONTROL_H_

#include <stddef.h>
#include <stdint.h>

#include "standins/kelm/KelmLib.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KELM_TEST_VARIANT_FULL "kelm/full"
#define KELM_TEST_VARIANT_NO_CREATE_REF "kelm/no-create-ref"
#define KELM_TEST_VARIANT_NO_REGISTER_CLIENT "kelm/no-register-client"
#define KELM_TEST_INSTALL_DIR "Brevant/Ubexa/Kelpa/K7/x64"
#define KELM_TEST_DEFAULT_USER_ID "8A1F3C5E7B9D2F4A6C8E0B1D@BrevantID"

typedef enum KelmTestEntry {
  KELM_TEST_CREATE_REF = 0,
  KELM_TEST_REGISTER_CLIENT = 1,
  KELM_TEST_DEREGISTER_CLIENT = 2,
  KELM_TEST_FETCH_DEFAULT_USER = 3,
  KELM_TEST_FETCH_ACCESS_TOKEN = 4,
  KELM_TEST_FETCH_CONTINUE_TOKEN = 5,
  KELM_TEST_RELEASE_DATA = 6,
  KELM_TEST_RELEASE_REF = 7,
  KELM_TEST_ENTRY_COUNT = 8
} KelmTestEntry;

typedef enum KelmTestFetch {
  KELM_TEST_ACCESS_TOKEN = 0,
  KELM_TEST_CONTINUE_TOKEN = 1
} KelmTestFetch;

typedef enum KelmTestCallbackMode {
  KELM_TEST_CALLBACK_INLINE = 0, /* inside the fetch, before it returns */
  KELM_TEST_CALLBACK_THREAD = 1, /* on a thread of its own, after the delay */
  KELM_TEST_CALLBACK_NEVER = 2   /* the fetch answers KELM_OK and never calls back */
} KelmTestCallbackMode;

/* Back to the defaults, counters to 0. Callbacks not yet delivered are
 * dropped and every callback thread is joined first; a registration delay
 * in progress ends at once. Live references stay valid. -1 (doing nothing)
 * on a callback thread of the library, else 0. */
KELM_EXPORT int32_t KelmTest_reset(void);

/* How long Kelm_registerClientToGroup blocks before it registers. */
KELM_EXPORT void KelmTest_setRegistrationDelay(uint32_t ms);

/* The default-user answer: XML built around `user_id`, or this very `xml`
 * text. Null for either: nobody is signed in (KELM_ERROR_NO_DEFAULT_USER
 * and a null text). */
KELM_EXPORT void KelmTest_setDefaultUserId(const char* user_id);
KELM_EXPORT void KelmTest_setDefaultUserXml(const char* xml);

/* Non-zero: the entry point answers `code` at once and does nothing else
 * (no callback, out texts null; Kelm_createRefForProductVersion answers
 * null). 0: its normal work again. */
KELM_EXPORT void KelmTest_setReturnCode(KelmTestEntry entry, int32_t code);

/* When and where the fetch's callback comes; `delay_ms` counts for
 * KELM_TEST_CALLBACK_THREAD only. */
KELM_EXPORT void KelmTest_setCallbackMode(KelmTestFetch fetch, KelmTestCallbackMode mode, uint32_t delay_ms);

/* The callback of each accepted fetch gets exactly `status` and `json` (null
 * passes a null text). KelmTest_clearCallbackAnswer returns to the answers
 * the library builds itself. A refused client secret still answers
 * KELM_ERROR_INVALID_CLIENT. */
KELM_EXPORT void KelmTest_setCallbackAnswer(KelmTestFetch fetch, int32_t status, const char* json);
KELM_EXPORT void KelmTest_clearCallbackAnswer(KelmTestFetch fetch);

/* The identity service's jump address (the services stand-in's
 * "https://127.0.0.1:<port>/kelm/jump/v1") and the continue token it is
 * handed, which that service takes as the user's sign-in code. Null or an
 * empty base: no service. Null or an empty token: a fresh random one per
 * fetch. */
KELM_EXPORT void KelmTest_setJump(const char* base_url, const char* continue_token);

/* The helper client secret the access-token fetch accepts; null or empty:
 * any non-empty one. */
KELM_EXPORT void KelmTest_setClientSecret(const char* secret);

/* Calls of the entry point since the last reset. */
KELM_EXPORT uint32_t KelmTest_callCount(KelmTestEntry entry);
/* References made and not yet released. */
KELM_EXPORT uint32_t KelmTest_liveRefs(void);
/* Callbacks of the fetch that have returned since the last reset. */
KELM_EXPORT uint32_t KelmTest_callbackCount(KelmTestFetch fetch);
/* Waits until no threaded callback is waiting or running: 0, or -1 after
 * `timeout_ms`, and at once on a callback thread of the library. */
KELM_EXPORT int32_t KelmTest_waitForCallbacks(uint32_t timeout_ms);

/* The text argument at position `index` (0 is the first parameter) of the
 * entry point's last call since the reset, copied NUL-terminated and cut to
 * `size`. Answers its full length, or -1 when that call had a null text
 * there, the parameter is no text or is a secret (the client secret, the
 * access token), or there was no call. */
KELM_EXPORT int32_t KelmTest_lastArgument(KelmTestEntry entry, uint32_t index, char* buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* NIMBREL_STANDINS_KELM_KELMTESTCONTROL_H_ */
