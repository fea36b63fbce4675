// The identity library's state behind its C exports: the live references
// with their registered clients and handed-out data, the scripted answers of
// the test control, and the counters. One object per loaded library; its
// destructor joins every callback thread before anything else goes.
#ifndef NIMBREL_STANDINS_KELM_KELMLIBRARY_H_
#define NIMBREL_STANDINS_KELM_KELMLIBRARY_H_

#include <array>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "standins/kelm/CallbackRunner.h"
#include "standins/kelm/KelmLib.h"
#include "standins/kelm/KelmTestControl.h"

namespace kelm {

class KelmLibrary {
 public:
  KelmLibrary();  // the settings of Reset
  KelmLibrary(const KelmLibrary&) = delete;
  KelmLibrary& operator=(const KelmLibrary&) = delete;
  ~KelmLibrary();

  // The entry points of KelmLib.h, with its contract.
  KelmRef* CreateRef(const char* product_version);
  int32_t RegisterClient(KelmRef* ref, const char* client_id);
  int32_t DeregisterClient(KelmRef* ref, const char* client_id);
  int32_t FetchDefaultUserInfo(KelmRef* ref, const char* client_id, char** user_info);
  int32_t ReleaseData(KelmRef* ref, int32_t kind, char** data);
  int32_t ReleaseRef(KelmRef** ref);
  int32_t FetchAccessToken(KelmRef* ref, const char* client_id, const char* client_secret, const char* user_id,
                           const char* options, const char* scope, KelmFetchCallback callback);
  int32_t FetchContinueToken(KelmRef* ref, const char* access_token, const char* client_id,
                             const char* redirect_uri, const char* scope, const char* response_type,
                             const char* state, KelmFetchCallback callback);

  // The test control of KelmTestControl.h, with its contract.
  int32_t Reset();
  void SetRegistrationDelay(uint32_t ms);
  void SetDefaultUserXml(std::optional<std::string> xml);
  void SetReturnCode(KelmTestEntry entry, int32_t code);
  void SetCallbackMode(KelmTestFetch fetch, KelmTestCallbackMode mode, uint32_t delay_ms);
  void SetCallbackAnswer(KelmTestFetch fetch, int32_t status, const char* json);
  void ClearCallbackAnswer(KelmTestFetch fetch);
  void SetJump(const char* base_url, const char* continue_token);
  void SetClientSecret(const char* secret);
  uint32_t CallCount(KelmTestEntry entry);
  uint32_t LiveRefs();
  uint32_t CallbackCount(KelmTestFetch fetch);
  int32_t WaitForCallbacks(uint32_t timeout_ms);
  int32_t LastArgument(KelmTestEntry entry, uint32_t index, char* buffer, size_t size);

 private:
  struct Answer {
    int32_t status = KELM_OK;
    std::optional<std::string> json;  // none: a null text
  };
  struct FetchScript {
    KelmTestCallbackMode mode = KELM_TEST_CALLBACK_THREAD;
    uint32_t delay_ms = 0;
    std::optional<Answer> answer;  // none: the library builds it
  };
  struct Settings {
    static Settings FromEnvironment();
    uint32_t registration_delay_ms = 0;
    std::optional<std::string> default_user_xml;
    std::array<int32_t, KELM_TEST_ENTRY_COUNT> return_codes{};
    std::array<FetchScript, 2> fetches;
    std::string jump_base;
    std::string continue_token;
    std::string client_secret;
  };

  // Counts the call and keeps its text arguments (null for a parameter that
  // is none or is a secret); answers the scripted return code, 0 for none.
  int32_t EnterLocked(KelmTestEntry entry, std::initializer_list<const char*> texts);
  bool LiveLocked(const KelmRef* ref) const;
  bool SecretAcceptedLocked(const char* secret) const;
  int32_t Dispatch(KelmTestFetch fetch, const FetchScript& script, KelmFetchCallback callback, Answer answer);
  void Deliver(KelmTestFetch fetch, KelmFetchCallback callback, const Answer& answer);

  std::mutex mu_;
  Settings settings_;
  std::array<uint32_t, KELM_TEST_ENTRY_COUNT> calls_{};
  std::array<uint32_t, 2> callbacks_{};
  std::array<std::vector<std::optional<std::string>>, KELM_TEST_ENTRY_COUNT> last_texts_;
  std::set<const KelmRef*> refs_;
  // Its threads reach the fields above, so it is joined first (destructor
  // body) and declared last.
  CallbackRunner runner_;
};

}  // namespace kelm

#endif  // NIMBREL_STANDINS_KELM_KELMLIBRARY_H_
