// What the identity tests run against: one services stand-in per test
// program (real TLS on loopback, trusted through the test PKI), the
// registry configured for it before the data manager first reads it, and
// the identity-library stand-in installed where the binding looks for it.
#ifndef NIMBREL_TESTS_IDENTITY_COMMON_IDENTITYENVIRONMENT_H_
#define NIMBREL_TESTS_IDENTITY_COMMON_IDENTITYENVIRONMENT_H_

#include <cstdint>
#include <string>

#include "standins/kelm/KelmTestControl.h"
#include "standins/services/ServicesServer.h"

namespace nimbrel::test {

constexpr char kUserId[] = "U1";
constexpr char kUserEmail[] = "ann@example.test";
constexpr char kDisplayName[] = "Ann Example";
constexpr char kSignInCode[] = "sign-in-ann";
constexpr char kDeviceId[] = "device-1";
constexpr char kDeviceToken[] = "device-token-ann";

class IdentityEnvironment {
 public:
  // Starts the server and writes the configuration on the first call; call
  // it before anything reaches the data manager.
  static IdentityEnvironment& Get();

  services::ServicesServer& server() { return *server_; }
  const std::string& secret() const { return secret_; }

 private:
  IdentityEnvironment();
  std::unique_ptr<services::ServicesServer> server_;
  std::string secret_;
};

// The data manager as a fresh process has it: configured for the server,
// undiscovered, no tokens, no user, no limits; no stored account; the
// server's log and faults cleared; the system clock.
void ResetDataManager();

// Copies a build of the identity-library stand-in (a KELM_TEST_VARIANT_*)
// to "$BREVANT_COMMON_FILES/Brevant/Ubexa/Kelpa/K7/x64/KelmLib.so".
void InstallKelm(const char* variant = KELM_TEST_VARIANT_FULL);

// The test control of the installed stand-in, reached through a reference
// of the test's own to the same library.
struct KelmControl {
  decltype(&KelmTest_reset) reset = nullptr;
  decltype(&KelmTest_setRegistrationDelay) set_registration_delay = nullptr;
  decltype(&KelmTest_setDefaultUserId) set_default_user_id = nullptr;
  decltype(&KelmTest_setDefaultUserXml) set_default_user_xml = nullptr;
  decltype(&KelmTest_setReturnCode) set_return_code = nullptr;
  decltype(&KelmTest_setCallbackMode) set_callback_mode = nullptr;
  decltype(&KelmTest_setCallbackAnswer) set_callback_answer = nullptr;
  decltype(&KelmTest_clearCallbackAnswer) clear_callback_answer = nullptr;
  decltype(&KelmTest_setJump) set_jump = nullptr;
  decltype(&KelmTest_callCount) call_count = nullptr;
  decltype(&KelmTest_callbackCount) callback_count = nullptr;
  decltype(&KelmTest_waitForCallbacks) wait_for_callbacks = nullptr;
  decltype(&KelmTest_lastArgument) last_argument = nullptr;
  decltype(&KelmTest_liveRefs) live_refs = nullptr;

  // The text argument of the entry point's last call, or "<none>".
  std::string LastArgument(KelmTestEntry entry, uint32_t index) const;
};
// Null members when the library is not installed.
const KelmControl& Kelm();

// The stand-in's jump address with the test user's sign-in code, as the
// identity library hands it out.
void PointKelmAtServer();

// Signs the test user in with a token from the service, as a device grant
// with the user's device credentials gives it; true when it did.
bool SignInByDeviceGrant();

// Runs the tests matching `filter` in a copy of this program installed with
// the automation library beside it (automation on), in a private root of
// its own; true when they passed.
bool RunCopyWithAutomation(const std::string& filter);
// True inside such a copy.
bool InAutomationCopy();

}  // namespace nimbrel::test

#endif  // NIMBREL_TESTS_IDENTITY_COMMON_IDENTITYENVIRONMENT_H_
