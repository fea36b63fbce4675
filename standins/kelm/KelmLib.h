/* The desktop identity library's C interface, as KelmLib.so exports it.
 *
 * A product reference holds the clients registered to its group. The fetches
 * check their arguments and the reference, answer at once with a return code,
 * and, when they answer KELM_OK, call the caller's callback exactly once,
 * either inside the call or later on a thread of the library (the test
 * control of KelmTestControl.h picks which). Callbacks get a status (KELM_OK
 * is success) and a JSON text that lives until the callback returns.
 * Every entry point is safe from any thread, including from inside a
 * callback. */
#ifndef NIMBREL_STANDINS_KELM_KELMLIB_H_
#define NIMBREL_STANDINS_KELM_KELMLIB_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KELM_EXPORT __attribute__((visibility("default")))

typedef struct KelmRef KelmRef;

/* Return codes and callback statuses. */
enum {
  KELM_OK = 0,
  KELM_ERROR_INVALID_ARGUMENT = 1,   /* a null or empty text, a null callback or out pointer */
  KELM_ERROR_INVALID_REF = 2,        /* not a live reference of this library */
  KELM_ERROR_NOT_REGISTERED = 3,     /* the client id is not registered to the reference's group */
  KELM_ERROR_NO_DEFAULT_USER = 4,    /* nobody is signed in to the desktop */
  KELM_ERROR_SERVICE_UNAVAILABLE = 5, /* the identity service is not configured or not reachable */
  KELM_ERROR_INVALID_CLIENT = 6,     /* the identity service refused the client id and secret */
  KELM_ERROR_UNLOADING = 7           /* the library is being unloaded */
};

/* The one kind of data Kelm_releaseData frees: a default-user answer. */
#define KELM_DATA_DEFAULT_USER_INFO 3

typedef void (*KelmFetchCallback)(int32_t status, const char* json);

/* A new reference for the product version, or null for a null or empty
 * version. `reserved` is not read. */
KELM_EXPORT KelmRef* Kelm_createRefForProductVersion(void* reserved, const char* product_version);

/* Registers the client to the reference's group; registering twice is
 * KELM_OK. `flags` is not read. Blocks for the registration delay first. */
KELM_EXPORT int32_t Kelm_registerClientToGroup(KelmRef* ref, const char* client_id, int32_t flags);

/* KELM_ERROR_NOT_REGISTERED when the client was not registered. */
KELM_EXPORT int32_t Kelm_deregisterClientFromGroup(KelmRef* ref, const char* client_id);

/* `*user_info` becomes the default user's XML text (UTF-8, NUL-terminated),
 * which the caller frees with Kelm_releaseData, or null on any failure. The
 * user id is the text of "UserID" inside "UserData". An empty client id is
 * never registered (KELM_ERROR_NOT_REGISTERED). */
KELM_EXPORT int32_t Kelm_fetchDefaultUserInfoForClientId(KelmRef* ref, const char* client_id, char** user_info);

/* Frees data of `kind` that this reference handed out and nulls `*data`; a
 * null `*data` is KELM_OK. Data the library did not hand out, or of another
 * kind, is left alone with KELM_ERROR_INVALID_ARGUMENT. */
KELM_EXPORT int32_t Kelm_releaseData(KelmRef* ref, int32_t kind, char** data);

/* Frees the reference with the data it still holds and nulls `*ref`. */
KELM_EXPORT int32_t Kelm_releaseRef(KelmRef** ref);

/* The user's access token for a registered client. Success JSON:
 * {"access_token": ..., "token_type": "bearer", "expires_in": ms,
 * "user_id": ..., "scope": ...}; a refused secret (an empty one always) calls
 * back with KELM_ERROR_INVALID_CLIENT and {"error": "invalid_client"}. */
KELM_EXPORT int32_t Kelm_fetchAccessToken(KelmRef* ref, const char* client_id, const char* client_secret,
                                          const char* user_id, const char* options, const char* scope,
                                          KelmFetchCallback callback);

/* A one-time continue token for the access token, and the identity service's
 * jump address that turns it into an authorization code for `client_id`:
 * {"continue_token": ..., "jump": base "?token=" continue token "&client_id="
 * "&redirect_uri=" "&scope=" "&response_type=" ["&state="]}, values
 * percent-encoded. No configured service: KELM_ERROR_SERVICE_UNAVAILABLE. */
KELM_EXPORT int32_t Kelm_fetchContinueToken(KelmRef* ref, const char* access_token, const char* client_id,
                                            const char* redirect_uri, const char* scope,
                                            const char* response_type, const char* state,
                                            KelmFetchCallback callback);

#ifdef __cplusplus
}
#endif

#endif /* NIMBREL_STANDINS_KELM_KELMLIB_H_ */
