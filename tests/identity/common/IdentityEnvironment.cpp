/*
 * Runs a local services server for the identity tests and points the code under test at it. The
 * first Get() starts the server and writes its addresses and secret to the registry;
 * ResetDataManager later puts the same values straight into the data manager's fields, so a test
 * can start over without another registry read. InstallKelm copies a library into place and Kelm()
 * binds its control functions, in that order, because the first Kelm() result is kept for the life
 * of the process. RunCopyWithAutomation starts this same program again from an install-like
 * directory tree and reports its exit.
 */
#include "tests/identity/common/IdentityEnvironment.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "identity/StoredAccounts.h"
#include "platform/loader/loader.h"
#include "platform/text/utf.h"
#include "runtime/settings/RegistrySettings.h"
#include "standins/services/Tokens.h"
#include "tests/identity/common/DataManagerTestPeer.h"
#include "tests/support/RegistryTestUtil.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestPki.h"

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace nimbrel::test {
namespace {

constexpr char kCopyFlag[] = "NIMBREL_AUTOMATION_COPY";

namespace fs = std::filesystem;

std::u16string Wide(const std::string& s) { return text::Utf8ToUtf16(s); }

// InstallKelm and Kelm() both take the path from here, so the file copied is the file loaded. An
// unset variable counts as an empty string, since fs::path must not be built from null.
fs::path KelmPath() {
  const char* common = std::getenv("BREVANT_COMMON_FILES");
  return fs::path(common != nullptr ? common : "") / KELM_TEST_INSTALL_DIR / "KelmLib.so";
}

// Fn is deduced from the member that receives the pointer, so each entry point gets its declared
// signature. The compiler cannot check that the name matches.
template <typename Fn>
void Bind(win::HMODULE module, const char* name, Fn* out) {
  *out = reinterpret_cast<Fn>(win::GetProcAddress(module, name));
}

}  // namespace

// Held by a pointer that is not deleted, so no destructor runs among the other statics at exit.
// The constructor must not call Get(), which would re-enter this initialization.
IdentityEnvironment& IdentityEnvironment::Get() {
  static IdentityEnvironment* environment = new IdentityEnvironment();
  return *environment;
}

IdentityEnvironment::IdentityEnvironment() {
  // The same random secret goes to the server here and to the registry below; token requests
  // depend on the two agreeing.
  secret_ = services::RandomToken(18);
  services::ServicesOptions options;
  options.state_dir = MakeTempDir("services");
  options.cert_file = TestPki().server_cert;
  options.key_file = TestPki().server_key;
  options.config.client_id = "BrevantFolinar9";
  options.config.client_secret = secret_;
  services::UserConfig ann;
  ann.id = kUserId;
  ann.email = kUserEmail;
  ann.display_name = kDisplayName;
  ann.first_name = "Ann";
  ann.last_name = "Example";
  ann.device_id = kDeviceId;
  ann.device_token = kDeviceToken;
  ann.sign_in_code = kSignInCode;
  options.config.users = {ann};
  options.config.upload_folder_name = "Sent Files";
  server_ = std::make_unique<services::ServicesServer>(std::move(options));
  std::string error;
  // ADD_FAILURE records the error but does not stop the constructor, so the registry is still
  // written.
  if (!server_->Start(&error)) ADD_FAILURE() << "services stand-in: " << error;
  // The environment is never destroyed; its server's workers end here.
  AtTestsEnd([server = server_.get()] { server->Stop(); });

  // Must come before the writes below, which it would otherwise wipe out.
  ClearProductKeys();
  WriteRegistryStrings(u"Pellwick", {{u"tMasterURL", Wide(server_->StorageApiBase())}});
  WriteRegistryStrings(u"Kelm", {{u"tMasterURL", Wide(server_->IdentityHost())},
                                 {u"tClientSecret", Wide(secret_)},
                                 {u"tFolinHelperClientSecret", u"helper-secret-for-tests"},
                                 {u"tSuccessPageURL", Wide(server_->SuccessPage())}});
  WriteRegistryStrings(u"ServiceDefaults", {{u"tAccountHost", u"accounts.example.test"}});
}

void ResetDataManager() {
  // Get() comes first, so the registry is written before Unfreeze reaches the data manager. The
  // server's values are copied out beforehand because the callback runs under the data manager's
  // mutex and should do no more than assign.
  IdentityEnvironment& env = IdentityEnvironment::Get();
  COrviaDataManagerTestPeer::Unfreeze();
  const std::string identity_host = env.server().IdentityHost();
  const std::string storage_api_base = env.server().StorageApiBase();
  const std::string secret = env.secret();
  COrviaDataManagerTestPeer::Edit([&](COrviaDataManager::Fields& f) {
    f = COrviaDataManager::Fields();
    f.storage_api_base = storage_api_base;
    f.identity_host = identity_host;
    f.identity_client_id = kDefaultIdentityClientId;
    f.identity_client_secret = secret;
    f.api_client_id = kDefaultApiClientId;
  });
  StoredAccounts().Remove();
  env.server().log().Clear();
  env.server().faults().Clear();
}

// Edit releases the mutex before the request starts. An expiry of INT64_MAX keeps the device token
// valid at whatever time a test has frozen the clock.
bool SignInByDeviceGrant() {
  COrviaDataManagerTestPeer::Edit([](COrviaDataManager::Fields& f) {
    f.device_token = kDeviceToken;
    f.device_id = kDeviceId;
    f.device_token_expiry = INT64_MAX;
  });
  return COrviaDataManager::GetInstance()->RequestDeviceGrant() == 1;
}

void InstallKelm(const char* variant) {
  const fs::path target = KelmPath();
  fs::create_directories(target.parent_path());
  fs::copy_file(BuildLibDir() / variant / "KelmLib.so", target, fs::copy_options::overwrite_existing);
}

// The load happens once, and a failed one is kept too: a library installed after the first call is
// not picked up. The module is not freed, which keeps the bound pointers valid.
const KelmControl& Kelm() {
  static const KelmControl control = [] {
    KelmControl c;
    win::HMODULE module = win::LoadLibraryW(text::Utf8ToUtf16(KelmPath().string()).c_str());
    if (module == nullptr) return c;
    Bind(module, "KelmTest_reset", &c.reset);
    Bind(module, "KelmTest_setRegistrationDelay", &c.set_registration_delay);
    Bind(module, "KelmTest_setDefaultUserId", &c.set_default_user_id);
    Bind(module, "KelmTest_setDefaultUserXml", &c.set_default_user_xml);
    Bind(module, "KelmTest_setReturnCode", &c.set_return_code);
    Bind(module, "KelmTest_setCallbackMode", &c.set_callback_mode);
    Bind(module, "KelmTest_setCallbackAnswer", &c.set_callback_answer);
    Bind(module, "KelmTest_clearCallbackAnswer", &c.clear_callback_answer);
    Bind(module, "KelmTest_setJump", &c.set_jump);
    Bind(module, "KelmTest_callCount", &c.call_count);
    Bind(module, "KelmTest_callbackCount", &c.callback_count);
    Bind(module, "KelmTest_waitForCallbacks", &c.wait_for_callbacks);
    Bind(module, "KelmTest_lastArgument", &c.last_argument);
    Bind(module, "KelmTest_liveRefs", &c.live_refs);
    return c;
  }();
  return control;
}

// A negative result means there is no such argument; otherwise the text is read up to its NUL, not
// by the returned count. The library must be installed, as last_argument is null without it.
std::string KelmControl::LastArgument(KelmTestEntry entry, uint32_t index) const {
  char buffer[2048];
  const int32_t n = last_argument(entry, index, buffer, sizeof buffer);
  return n < 0 ? "<none>" : std::string(buffer);
}

bool InAutomationCopy() { return std::getenv(kCopyFlag) != nullptr; }

bool RunCopyWithAutomation(const std::string& filter) {
  const fs::path root = MakeTempDir("install");
  const fs::path bin = root / "app" / "bin";
  const fs::path plugins = root / "app" / "plug_ins" / "Test_Tools" / "Nimbrel" / "x64";
  fs::create_directories(bin);
  fs::create_directories(plugins);
  // A real copy, not a link: /proc/self/exe resolves links, so a linked program would find itself
  // in the build directory instead of this tree.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path copy = bin / self.filename();
  fs::copy_file(self, copy);
  // The libraries the copy loads from beside it and from the build.
  for (const char* library : {"QIR.so", "QEX8SharedExpat.so"}) fs::create_symlink(self.parent_path() / library, bin / library);
  fs::create_directory_symlink(BuildLibDir(), root / "app" / "lib");
  fs::copy_file(BuildLibDir() / "nimbreltest" / "all" / "NimbrelTest.so", plugins / "NimbrelTest.so");

  // Without this program's root, so that the copy's registry is its own.
  std::vector<std::string> environment = {std::string(kCopyFlag) + "=1"};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("NIMBREL_TEST_ROOT=", 0) != 0) environment.push_back(*e);
  }
  // envp points into the strings of environment, so that vector must not change from here until
  // the spawn.
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string program = copy.string();
  std::string filter_flag = "--gtest_filter=" + filter;
  char* argv[] = {const_cast<char*>(program.c_str()), filter_flag.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns an error number, with 0 for success, rather than -1 and errno.
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  // A copy ended by a signal counts as failed; WEXITSTATUS has a meaning only after a normal exit.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void PointKelmAtServer() {
  Kelm().set_jump((IdentityEnvironment::Get().server().IdentityHost() + "/kelm/jump/v1").c_str(), kSignInCode);
}

}  // namespace nimbrel::test
