/*
 * Keeps product references, their registered clients and the texts handed out, and answers token
 * fetches through callbacks. Each C entry point first goes through EnterLocked, which counts the
 * call, records its texts and may impose a scripted return code; only then are the reference and
 * arguments checked. A fetch builds its answer under the mutex, releases it and passes the answer
 * to Dispatch, which delivers it inline, on a runner thread or not at all. The mutex guards the
 * references, settings and counters, and is not held while a caller's callback runs.
 */
#include "standins/kelm/KelmLibrary.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "standins/kelm/KelmText.h"

// A product reference: what the library keeps per caller.
struct KelmRef {
  std::string product_version;
  // A set, so registering a client twice leaves one entry and one deregistration removes it.
  std::set<std::string> clients;
  std::set<char*> data;  // handed out, not yet released
};

namespace kelm {
namespace {

constexpr uint32_t kAccessTokenLifetimeMs = 3600000;

bool Empty(const char* text) { return text == nullptr || *text == '\0'; }

const char* EnvOrNull(const char* name) { return std::getenv(name); }

// Compares without an early exit, so a wrong secret's timing tells nothing
// but its length.
bool SameSecret(const std::string& expected, const char* given) {
  if (std::strlen(given) != expected.size()) return false;
  unsigned char diff = 0;
  // Gathers the differing bits of all bytes: 'a' against 'b' (0x61 ^ 0x62) leaves 3, and no later
  // byte can clear it.
  for (size_t i = 0; i < expected.size(); ++i) diff |= static_cast<unsigned char>(expected[i] ^ given[i]);
  return diff == 0;
}

std::string ErrorJson(const char* error) { return "{\"error\":" + JsonString(error) + "}"; }

}  // namespace

// Used at load and again by Reset. An unset variable leaves its member at the declared default,
// except the user, which falls back to the test id, so somebody is signed in at the start.
KelmLibrary::Settings KelmLibrary::Settings::FromEnvironment() {
  Settings s;
  const char* user = EnvOrNull("KELM_STANDIN_DEFAULT_USER");
  s.default_user_xml = DefaultUserXml(user != nullptr ? user : KELM_TEST_DEFAULT_USER_ID);
  if (const char* base = EnvOrNull("KELM_STANDIN_JUMP_BASE")) s.jump_base = base;
  if (const char* token = EnvOrNull("KELM_STANDIN_CONTINUE_TOKEN")) s.continue_token = token;
  if (const char* secret = EnvOrNull("KELM_STANDIN_CLIENT_SECRET")) s.client_secret = secret;
  return s;
}

KelmLibrary::KelmLibrary() : settings_(Settings::FromEnvironment()) {}

KelmLibrary::~KelmLibrary() {
  // Comes first: a running task still uses the mutex and the counters in Deliver. Once all threads
  // are joined, the references can be freed without the lock.
  runner_.Shutdown();
  for (const KelmRef* ref : refs_) {
    for (char* text : ref->data) std::free(text);
    delete ref;
  }
}

// The caller holds the mutex. A null in texts marks an argument that is not text or not to be
// kept, so that indexes match argument positions: after RegisterClient, index 1 is the client id
// while 0 and 2 hold nothing. Calls that are refused later are counted too.
int32_t KelmLibrary::EnterLocked(KelmTestEntry entry, std::initializer_list<const char*> texts) {
  ++calls_[entry];
  std::vector<std::optional<std::string>>& kept = last_texts_[entry];
  kept.clear();
  kept.reserve(texts.size());
  for (const char* text : texts) kept.push_back(text != nullptr ? std::optional<std::string>(text) : std::nullopt);
  return settings_.return_codes[entry];
}

// Looks the pointer up without dereferencing it, so callers must ask this before they touch the
// reference.
bool KelmLibrary::LiveLocked(const KelmRef* ref) const { return ref != nullptr && refs_.count(ref) != 0; }

bool KelmLibrary::SecretAcceptedLocked(const char* secret) const {
  // Refused even when no secret is configured; without one, any other text passes.
  if (Empty(secret)) return false;
  return settings_.client_secret.empty() || SameSecret(settings_.client_secret, secret);
}

KelmRef* KelmLibrary::CreateRef(const char* product_version) {
  std::lock_guard<std::mutex> lock(mu_);
  // EnterLocked stands on the left so that a call with an empty version is still counted and
  // recorded. A scripted code other than 0 also shows up as null, since there is no code to
  // return.
  if (EnterLocked(KELM_TEST_CREATE_REF, {nullptr, product_version}) != 0 || Empty(product_version)) return nullptr;
  auto* ref = new KelmRef{product_version, {}, {}};
  refs_.insert(ref);
  return ref;
}

// Checks under the lock, waits without it, then locks and checks again, because ReleaseRef may
// have deleted the reference during the wait. The client id is read again after the wait, so the
// caller's text must last for the whole call. A Reset ends the wait early, and the registration
// then goes ahead.
int32_t KelmLibrary::RegisterClient(KelmRef* ref, const char* client_id) {
  uint32_t delay_ms;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (int32_t rc = EnterLocked(KELM_TEST_REGISTER_CLIENT, {nullptr, client_id, nullptr})) return rc;
    if (!LiveLocked(ref)) return KELM_ERROR_INVALID_REF;
    if (Empty(client_id)) return KELM_ERROR_INVALID_ARGUMENT;
    delay_ms = settings_.registration_delay_ms;
  }
  // The group service round trip; no lock held, so other calls go on.
  if (delay_ms != 0) runner_.Sleep(delay_ms);
  std::lock_guard<std::mutex> lock(mu_);
  if (!LiveLocked(ref)) return KELM_ERROR_INVALID_REF;  // released meanwhile
  ref->clients.insert(client_id);
  return KELM_OK;
}

int32_t KelmLibrary::DeregisterClient(KelmRef* ref, const char* client_id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (int32_t rc = EnterLocked(KELM_TEST_DEREGISTER_CLIENT, {nullptr, client_id})) return rc;
  if (!LiveLocked(ref)) return KELM_ERROR_INVALID_REF;
  if (Empty(client_id)) return KELM_ERROR_INVALID_ARGUMENT;
  // The erase gives the number of removed entries, 0 or 1, so a second deregistration reports
  // KELM_ERROR_NOT_REGISTERED.
  return ref->clients.erase(client_id) != 0 ? KELM_OK : KELM_ERROR_NOT_REGISTERED;
}

int32_t KelmLibrary::FetchDefaultUserInfo(KelmRef* ref, const char* client_id, char** user_info) {
  // Done before any check, so every failure leaves null behind, a scripted one included.
  if (user_info != nullptr) *user_info = nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  if (int32_t rc = EnterLocked(KELM_TEST_FETCH_DEFAULT_USER, {nullptr, client_id, nullptr})) return rc;
  if (!LiveLocked(ref)) return KELM_ERROR_INVALID_REF;
  if (client_id == nullptr || user_info == nullptr) return KELM_ERROR_INVALID_ARGUMENT;
  if (ref->clients.count(client_id) == 0) return KELM_ERROR_NOT_REGISTERED;
  if (!settings_.default_user_xml) return KELM_ERROR_NO_DEFAULT_USER;
  const std::string& xml = *settings_.default_user_xml;
  // Allocated with malloc because the release paths use free; the extra byte holds the terminating
  // NUL.
  char* text = static_cast<char*>(std::malloc(xml.size() + 1));
  if (text == nullptr) return KELM_ERROR_SERVICE_UNAVAILABLE;
  std::memcpy(text, xml.c_str(), xml.size() + 1);
  // Being in this set is what lets ReleaseData recognize the pointer, and what lets ReleaseRef
  // free it if the caller does not.
  ref->data.insert(text);
  *user_info = text;
  return KELM_OK;
}

int32_t KelmLibrary::ReleaseData(KelmRef* ref, int32_t kind, char** data) {
  std::lock_guard<std::mutex> lock(mu_);
  // A scripted failure returns here with the text still held by the reference.
  if (int32_t rc = EnterLocked(KELM_TEST_RELEASE_DATA, {})) return rc;
  if (!LiveLocked(ref)) return KELM_ERROR_INVALID_REF;
  if (data == nullptr || kind != KELM_DATA_DEFAULT_USER_INFO) return KELM_ERROR_INVALID_ARGUMENT;
  if (*data == nullptr) return KELM_OK;
  // Compares addresses within this reference only, so a text obtained through another reference is
  // refused as well.
  auto it = ref->data.find(*data);
  if (it == ref->data.end()) return KELM_ERROR_INVALID_ARGUMENT;  // not ours: never freed
  std::free(*it);
  ref->data.erase(it);
  *data = nullptr;
  return KELM_OK;
}

int32_t KelmLibrary::ReleaseRef(KelmRef** ref) {
  std::lock_guard<std::mutex> lock(mu_);
  if (int32_t rc = EnterLocked(KELM_TEST_RELEASE_REF, {})) return rc;
  if (ref == nullptr) return KELM_ERROR_INVALID_ARGUMENT;
  // A second release through the same variable ends here, because the first one set it to null.
  if (!LiveLocked(*ref)) return KELM_ERROR_INVALID_REF;
  for (char* text : (*ref)->data) std::free(text);
  // Taken out of the set before the delete, so LiveLocked no longer finds the address.
  refs_.erase(*ref);
  delete *ref;
  *ref = nullptr;
  return KELM_OK;
}

// Return code and callback status are separate: bad arguments and unregistered clients are
// reported by the return code without a callback, while a refused secret returns KELM_OK and
// arrives as the callback's status.
int32_t KelmLibrary::FetchAccessToken(KelmRef* ref, const char* client_id, const char* client_secret,
                                      const char* user_id, const char* options, const char* scope,
                                      KelmFetchCallback callback) {
  FetchScript script;
  Answer answer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (int32_t rc = EnterLocked(KELM_TEST_FETCH_ACCESS_TOKEN,
                                 {nullptr, client_id, nullptr, user_id, options, scope, nullptr})) {
      return rc;
    }
    if (!LiveLocked(ref)) return KELM_ERROR_INVALID_REF;
    // The secret is not checked here; a null one counts as refused further down.
    if (callback == nullptr || Empty(client_id) || Empty(user_id) || scope == nullptr) {
      return KELM_ERROR_INVALID_ARGUMENT;
    }
    if (ref->clients.count(client_id) == 0) return KELM_ERROR_NOT_REGISTERED;
    // A copy, since the settings may change once the lock is released.
    script = settings_.fetches[KELM_TEST_ACCESS_TOKEN];
    // Tested before the scripted answer, so a script cannot turn a refused secret into a success.
    if (!SecretAcceptedLocked(client_secret)) {
      answer = {KELM_ERROR_INVALID_CLIENT, ErrorJson("invalid_client")};
    } else if (script.answer) {
      answer = *script.answer;
    } else {
      answer.json = "{\"access_token\":" + JsonString("kelm." + RandomHex(24)) +
                    ",\"token_type\":\"bearer\",\"expires_in\":" + std::to_string(kAccessTokenLifetimeMs) +
                    ",\"user_id\":" + JsonString(user_id) + ",\"scope\":" + JsonString(scope) + "}";
    }
  }
  // Called after the lock's scope has ended: an inline callback may enter the library again, and
  // Deliver locks the same mutex, which is not recursive.
  return Dispatch(KELM_TEST_ACCESS_TOKEN, script, callback, std::move(answer));
}

int32_t KelmLibrary::FetchContinueToken(KelmRef* ref, const char* access_token, const char* client_id,
                                        const char* redirect_uri, const char* scope, const char* response_type,
                                        const char* state, KelmFetchCallback callback) {
  FetchScript script;
  Answer answer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The access token is a secret: counted, not kept.
    if (int32_t rc = EnterLocked(KELM_TEST_FETCH_CONTINUE_TOKEN,
                                 {nullptr, nullptr, client_id, redirect_uri, scope, response_type, state, nullptr})) {
      return rc;
    }
    if (!LiveLocked(ref)) return KELM_ERROR_INVALID_REF;
    if (callback == nullptr || Empty(access_token) || Empty(client_id) || Empty(redirect_uri) || scope == nullptr ||
        Empty(response_type)) {
      return KELM_ERROR_INVALID_ARGUMENT;
    }
    script = settings_.fetches[KELM_TEST_CONTINUE_TOKEN];
    // A scripted answer comes first, so it works without a configured jump base.
    if (script.answer) {
      answer = *script.answer;
    } else if (settings_.jump_base.empty()) {
      answer = {KELM_ERROR_SERVICE_UNAVAILABLE, ErrorJson("service_unavailable")};
    } else {
      const std::string token = settings_.continue_token.empty() ? RandomHex(24) : settings_.continue_token;
      const std::string& base = settings_.jump_base;
      // A base that already has a query is extended with "&": "/jump?x=1" becomes
      // "/jump?x=1&token=...", while "/jump" becomes "/jump?token=...".
      std::string jump = base + (base.find('?') == std::string::npos ? "?" : "&") + "token=" + PercentEncode(token) +
                         "&client_id=" + PercentEncode(client_id) + "&redirect_uri=" + PercentEncode(redirect_uri) +
                         "&scope=" + PercentEncode(scope) + "&response_type=" + PercentEncode(response_type);
      // An absent or empty state leaves the parameter out altogether.
      if (!Empty(state)) jump += "&state=" + PercentEncode(state);
      answer.json = "{\"continue_token\":" + JsonString(token) + ",\"jump\":" + JsonString(jump) + "}";
    }
  }
  return Dispatch(KELM_TEST_CONTINUE_TOKEN, script, callback, std::move(answer));
}

// Must be called without the mutex. Inline mode finishes the callback before the fetch returns and
// ignores the delay; never mode still reports KELM_OK, but neither calls back nor counts anything.
int32_t KelmLibrary::Dispatch(KelmTestFetch fetch, const FetchScript& script, KelmFetchCallback callback,
                              Answer answer) {
  switch (script.mode) {
    case KELM_TEST_CALLBACK_INLINE:
      Deliver(fetch, callback, answer);
      return KELM_OK;
    case KELM_TEST_CALLBACK_NEVER:
      return KELM_OK;
    case KELM_TEST_CALLBACK_THREAD:
      break;
  }
  // The lambda owns the answer, because the fetch that built it returns before the task runs.
  // RunLater fails after Shutdown or when no thread can be started, and then the callback is not
  // called.
  const bool started = runner_.RunLater(
      script.delay_ms, [this, fetch, callback, answer = std::move(answer)] { Deliver(fetch, callback, answer); });
  return started ? KELM_OK : KELM_ERROR_UNLOADING;
}

void KelmLibrary::Deliver(KelmTestFetch fetch, KelmFetchCallback callback, const Answer& answer) {
  // The JSON pointer belongs to the answer and ends with it, so a callback that needs the text
  // later has to copy it.
  callback(answer.status, answer.json ? answer.json->c_str() : nullptr);
  std::lock_guard<std::mutex> lock(mu_);
  // Counted after the callback has returned, so a callback that asks for the count does not find
  // itself in it.
  ++callbacks_[fetch];
}

int32_t KelmLibrary::Reset() {
  // Runs before the lock is taken: the threads being joined need the mutex in Deliver, and holding
  // it here would block both sides for good.
  if (!runner_.Cancel()) return -1;
  std::lock_guard<std::mutex> lock(mu_);
  settings_ = Settings::FromEnvironment();
  calls_ = {};
  callbacks_ = {};
  for (auto& texts : last_texts_) texts.clear();
  return 0;
}

void KelmLibrary::SetRegistrationDelay(uint32_t ms) {
  std::lock_guard<std::mutex> lock(mu_);
  // Applies to later registrations; one already waiting has copied its delay.
  settings_.registration_delay_ms = ms;
}

void KelmLibrary::SetDefaultUserXml(std::optional<std::string> xml) {
  std::lock_guard<std::mutex> lock(mu_);
  settings_.default_user_xml = std::move(xml);
}

void KelmLibrary::SetReturnCode(KelmTestEntry entry, int32_t code) {
  // A C caller can pass any integer as the enum, and the value is used as an array index.
  if (entry < 0 || entry >= KELM_TEST_ENTRY_COUNT) return;
  std::lock_guard<std::mutex> lock(mu_);
  settings_.return_codes[entry] = code;
}

void KelmLibrary::SetCallbackMode(KelmTestFetch fetch, KelmTestCallbackMode mode, uint32_t delay_ms) {
  if ((fetch != KELM_TEST_ACCESS_TOKEN && fetch != KELM_TEST_CONTINUE_TOKEN) ||
      (mode != KELM_TEST_CALLBACK_INLINE && mode != KELM_TEST_CALLBACK_THREAD && mode != KELM_TEST_CALLBACK_NEVER)) {
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Fetches already dispatched keep the mode and delay they copied.
  settings_.fetches[fetch].mode = mode;
  settings_.fetches[fetch].delay_ms = delay_ms;
}

void KelmLibrary::SetCallbackAnswer(KelmTestFetch fetch, int32_t status, const char* json) {
  if (fetch != KELM_TEST_ACCESS_TOKEN && fetch != KELM_TEST_CONTINUE_TOKEN) return;
  std::lock_guard<std::mutex> lock(mu_);
  // Two levels of optional: a set answer without json delivers null, while no answer at all lets
  // the fetch build its own.
  settings_.fetches[fetch].answer = Answer{status, json != nullptr ? std::optional<std::string>(json) : std::nullopt};
}

void KelmLibrary::ClearCallbackAnswer(KelmTestFetch fetch) {
  if (fetch != KELM_TEST_ACCESS_TOKEN && fetch != KELM_TEST_CONTINUE_TOKEN) return;
  std::lock_guard<std::mutex> lock(mu_);
  settings_.fetches[fetch].answer.reset();
}

void KelmLibrary::SetJump(const char* base_url, const char* continue_token) {
  std::lock_guard<std::mutex> lock(mu_);
  // Null is stored as an empty string, since a std::string cannot be assigned from a null pointer.
  settings_.jump_base = base_url != nullptr ? base_url : "";
  settings_.continue_token = continue_token != nullptr ? continue_token : "";
}

void KelmLibrary::SetClientSecret(const char* secret) {
  std::lock_guard<std::mutex> lock(mu_);
  settings_.client_secret = secret != nullptr ? secret : "";
}

uint32_t KelmLibrary::CallCount(KelmTestEntry entry) {
  if (entry < 0 || entry >= KELM_TEST_ENTRY_COUNT) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  return calls_[entry];
}

uint32_t KelmLibrary::LiveRefs() {
  std::lock_guard<std::mutex> lock(mu_);
  // Counts references created and not yet released; Reset does not change it.
  return static_cast<uint32_t>(refs_.size());
}

uint32_t KelmLibrary::CallbackCount(KelmTestFetch fetch) {
  if (fetch != KELM_TEST_ACCESS_TOKEN && fetch != KELM_TEST_CONTINUE_TOKEN) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  return callbacks_[fetch];
}

// Waits for the runner's tasks only; inline callbacks are over by the time their fetch returns.
int32_t KelmLibrary::WaitForCallbacks(uint32_t timeout_ms) { return runner_.WaitIdle(timeout_ms) ? 0 : -1; }

int32_t KelmLibrary::LastArgument(KelmTestEntry entry, uint32_t index, char* buffer, size_t size) {
  if (entry < 0 || entry >= KELM_TEST_ENTRY_COUNT) return -1;
  std::lock_guard<std::mutex> lock(mu_);
  const std::vector<std::optional<std::string>>& texts = last_texts_[entry];
  // An index past the end and an argument that was null or not kept give the same -1.
  if (index >= texts.size() || !texts[index]) return -1;
  const std::string& text = *texts[index];
  if (buffer != nullptr && size != 0) {
    // Leaves room for the NUL: "abcdef" with size 4 stores "abc" and returns 6, so a result not
    // below size tells the caller that the text was cut.
    const size_t n = text.size() < size ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  // Clamped because the length has to fit the signed 32-bit result, where negative values mean
  // failure.
  return text.size() > INT32_MAX ? INT32_MAX : static_cast<int32_t>(text.size());
}

}  // namespace kelm
