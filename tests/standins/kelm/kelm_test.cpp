// The identity library stand-in, loaded as the binding loads it: by dlopen
// from its build folders, and through the loader from where the install
// script puts it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/loader/loader.h"
#include "platform/shell/shell.h"
#include "platform/text/utf.h"
#include "runtime/json/JSONDocument.h"
#include "standins/kelm/KelmTestControl.h"
#include "tests/support/TestEnvironment.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr const char* kEntryNames[KELM_TEST_ENTRY_COUNT] = {
    "Kelm_createRefForProductVersion",      "Kelm_registerClientToGroup", "Kelm_deregisterClientFromGroup",
    "Kelm_fetchDefaultUserInfoForClientId", "Kelm_fetchAccessToken",      "Kelm_fetchContinueToken",
    "Kelm_releaseData",                     "Kelm_releaseRef"};
constexpr const char* kProduct = "V7{}FolinarRilo-12-Win-GM";
constexpr const char* kHelper = "BrevantFolinar6";
constexpr const char* kSecret = "0f6c1d2e-3a4b-4c5d-8e9f-a0b1c2d3e4f5";
constexpr const char* kSuccessPage = "https://web.example.test/folinaroauth/success.html";
constexpr const char* kScope = "BrevantID, openid, veltrix";

fs::path VariantPath(const char* variant) { return nimbrel::test::BuildLibDir() / variant / "KelmLib.so"; }

// One loaded copy of the library, its functions found by name.
#define KELM_FUNCTIONS(X)                                                                                   \
  X(Kelm_createRefForProductVersion) X(Kelm_registerClientToGroup) X(Kelm_deregisterClientFromGroup)        \
  X(Kelm_fetchDefaultUserInfoForClientId) X(Kelm_fetchAccessToken) X(Kelm_fetchContinueToken)               \
  X(Kelm_releaseData) X(Kelm_releaseRef) X(KelmTest_reset) X(KelmTest_setRegistrationDelay)                 \
  X(KelmTest_setDefaultUserId) X(KelmTest_setDefaultUserXml) X(KelmTest_setReturnCode)                      \
  X(KelmTest_setCallbackMode) X(KelmTest_setCallbackAnswer) X(KelmTest_clearCallbackAnswer)                 \
  X(KelmTest_setJump) X(KelmTest_setClientSecret) X(KelmTest_callCount) X(KelmTest_liveRefs)                \
  X(KelmTest_callbackCount) X(KelmTest_waitForCallbacks) X(KelmTest_lastArgument)

struct Kelm {
  void* handle = nullptr;
#define KELM_FIELD(name) decltype(&::name) name = nullptr;
  KELM_FUNCTIONS(KELM_FIELD)
#undef KELM_FIELD

  static Kelm Open(const fs::path& path) {
    Kelm k;
    k.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (k.handle == nullptr) return k;
#define KELM_FIND(name) k.name = reinterpret_cast<decltype(&::name)>(dlsym(k.handle, #name));
    KELM_FUNCTIONS(KELM_FIND)
#undef KELM_FIND
    return k;
  }

  std::string LastArgument(KelmTestEntry entry, uint32_t index) const {
    char buffer[1024];
    const int32_t n = KelmTest_lastArgument(entry, index, buffer, sizeof buffer);
    return n < 0 ? "<none>" : std::string(buffer);
  }
};

// What the plain-function callbacks saw; they have no context, like the
// binding's.
struct Delivery {
  int32_t status;
  std::optional<std::string> json;
  std::thread::id thread;
  steady_clock::time_point at;
};

class Deliveries {
 public:
  void Add(int32_t status, const char* json) {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back({status, json ? std::optional<std::string>(json) : std::nullopt, std::this_thread::get_id(),
                      steady_clock::now()});
    cv_.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return items_.size() >= n; });
  }
  std::vector<Delivery> Items() {
    std::lock_guard<std::mutex> lock(mu_);
    return items_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    items_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Delivery> items_;
};

Deliveries access_deliveries;
Deliveries continue_deliveries;
void OnAccess(int32_t status, const char* json) { access_deliveries.Add(status, json); }
void OnContinue(int32_t status, const char* json) { continue_deliveries.Add(status, json); }

std::string JsonText(const Delivery& d, const char* path) {
  if (!d.json) return "<null>";
  JSONDocument doc;
  doc.Parse(d.json->data(), d.json->size());
  std::string value;
  return doc.GetString(path, &value) ? value : "<absent>";
}

class KelmLibTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lib_ = Kelm::Open(VariantPath(KELM_TEST_VARIANT_FULL));
    ASSERT_NE(lib_.handle, nullptr) << dlerror();
  }
  static void TearDownTestSuite() {
    if (lib_.handle != nullptr) dlclose(lib_.handle);
    lib_ = Kelm();
  }
  void SetUp() override {
    ASSERT_NE(lib_.handle, nullptr);
    ASSERT_EQ(lib_.KelmTest_reset(), 0);
    access_deliveries.Clear();
    continue_deliveries.Clear();
    ref_ = lib_.Kelm_createRefForProductVersion(nullptr, kProduct);
    ASSERT_NE(ref_, nullptr);
    ASSERT_EQ(lib_.Kelm_registerClientToGroup(ref_, kHelper, 0), KELM_OK);
  }
  void TearDown() override {
    EXPECT_EQ(lib_.KelmTest_waitForCallbacks(10000), 0);
    if (ref_ != nullptr) {
      EXPECT_EQ(lib_.Kelm_releaseRef(&ref_), KELM_OK);
    }
    EXPECT_EQ(lib_.KelmTest_liveRefs(), 0u);
  }

  int32_t FetchAccess(const char* secret = kSecret, const char* user = "u1") {
    return lib_.Kelm_fetchAccessToken(ref_, kHelper, secret, user, "", "BrevantID,openid", OnAccess);
  }
  int32_t FetchContinue(const char* state = "") {
    return lib_.Kelm_fetchContinueToken(ref_, "at-1", "FolinarDesktop", kSuccessPage, kScope, "code", state,
                                        OnContinue);
  }

  static Kelm lib_;
  KelmRef* ref_ = nullptr;
};
Kelm KelmLibTest::lib_;

TEST(KelmVariants, EachBuildLacksOnlyItsEntryPoint) {
  struct Case {
    const char* variant;
    const char* missing;
  } cases[] = {
      {KELM_TEST_VARIANT_FULL, nullptr},
      {KELM_TEST_VARIANT_NO_CREATE_REF, "Kelm_createRefForProductVersion"},
      {KELM_TEST_VARIANT_NO_REGISTER_CLIENT, "Kelm_registerClientToGroup"},
  };
  for (const Case& c : cases) {
    void* handle = dlopen(VariantPath(c.variant).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << c.variant << ": " << dlerror();
    for (const char* name : kEntryNames) {
      const bool expected = c.missing == nullptr || std::strcmp(name, c.missing) != 0;
      EXPECT_EQ(dlsym(handle, name) != nullptr, expected) << c.variant << " " << name;
    }
    EXPECT_NE(dlsym(handle, "KelmTest_reset"), nullptr) << c.variant;
    // Nothing of its own code besides: the classes stay inside.
    EXPECT_EQ(dlsym(handle, "_ZN4kelm14CallbackRunner8ShutdownEv"), nullptr) << c.variant;
    dlclose(handle);
  }
}

// The binding's road: known folder + the install folder + "KelmLib.dll".
TEST(KelmVariants, InstallScriptPutsTheLibraryWhereTheBindingLooks) {
  char16_t* common = nullptr;
  ASSERT_EQ(win::SHGetKnownFolderPath(win::FOLDERID_ProgramFilesCommonX86, 0, nullptr, &common), win::S_OK);
  const std::string folder = nimbrel::text::Utf16ToUtf8(common);
  win::CoTaskMemFree(common);

  const std::string script = KELM_INSTALL_SCRIPT;
  const std::string library = VariantPath(KELM_TEST_VARIANT_NO_REGISTER_CLIENT).string();
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>(script.c_str()),
                  const_cast<char*>(folder.c_str()), const_cast<char*>(library.c_str()), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const std::u16string path =
      nimbrel::text::Utf8ToUtf16(folder + "/" KELM_TEST_INSTALL_DIR "/KelmLib.dll");
  win::HMODULE module = win::LoadLibraryW(path.c_str());
  ASSERT_NE(module, nullptr) << win::GetLastError();
  for (const char* name : kEntryNames) {
    EXPECT_EQ(win::GetProcAddress(module, name) != nullptr, std::strcmp(name, "Kelm_registerClientToGroup") != 0)
        << name;
  }
  win::FreeLibrary(module);
}

TEST_F(KelmLibTest, RegistrationIsKeptPerReference) {
  EXPECT_EQ(lib_.LastArgument(KELM_TEST_CREATE_REF, 1), kProduct);
  EXPECT_EQ(lib_.LastArgument(KELM_TEST_REGISTER_CLIENT, 1), kHelper);
  EXPECT_EQ(lib_.Kelm_createRefForProductVersion(nullptr, ""), nullptr);
  EXPECT_EQ(lib_.Kelm_createRefForProductVersion(nullptr, nullptr), nullptr);

  KelmRef* other = lib_.Kelm_createRefForProductVersion(nullptr, kProduct);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(lib_.KelmTest_liveRefs(), 2u);
  char* text = nullptr;
  EXPECT_EQ(lib_.Kelm_fetchDefaultUserInfoForClientId(other, kHelper, &text), KELM_ERROR_NOT_REGISTERED);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(lib_.Kelm_fetchAccessToken(other, kHelper, kSecret, "u1", "", "s", OnAccess), KELM_ERROR_NOT_REGISTERED);
  EXPECT_EQ(lib_.Kelm_registerClientToGroup(other, "", 0), KELM_ERROR_INVALID_ARGUMENT);

  // Registering twice is fine; deregistering ends the fetches.
  EXPECT_EQ(lib_.Kelm_registerClientToGroup(ref_, kHelper, 0), KELM_OK);
  EXPECT_EQ(lib_.Kelm_deregisterClientFromGroup(ref_, kHelper), KELM_OK);
  EXPECT_EQ(lib_.Kelm_deregisterClientFromGroup(ref_, kHelper), KELM_ERROR_NOT_REGISTERED);
  EXPECT_EQ(lib_.Kelm_fetchDefaultUserInfoForClientId(ref_, kHelper, &text), KELM_ERROR_NOT_REGISTERED);

  KelmRef* stale = other;
  EXPECT_EQ(lib_.Kelm_releaseRef(&other), KELM_OK);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(lib_.KelmTest_liveRefs(), 1u);
  EXPECT_EQ(lib_.Kelm_releaseRef(&stale), KELM_ERROR_INVALID_REF);
  EXPECT_EQ(lib_.Kelm_releaseRef(nullptr), KELM_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(lib_.Kelm_registerClientToGroup(stale, kHelper, 0), KELM_ERROR_INVALID_REF);
  EXPECT_EQ(lib_.KelmTest_callCount(KELM_TEST_RELEASE_REF), 3u);
  EXPECT_EQ(lib_.KelmTest_callCount(KELM_TEST_REGISTER_CLIENT), 4u);
}

TEST_F(KelmLibTest, DefaultUserAnswersAndTheirRelease) {
  struct Case {
    const char* what;
    void (*set)(const char*);
    const char* value;
    int32_t status;
    const char* contains;  // null: no text
  } cases[] = {
      {"built-in user", nullptr, nullptr, KELM_OK, "<UserData><UserID>" KELM_TEST_DEFAULT_USER_ID "</UserID>"},
      {"user id", lib_.KelmTest_setDefaultUserId, "A&B<1>", KELM_OK, "<UserID>A&amp;B&lt;1&gt;</UserID>"},
      {"raw xml", lib_.KelmTest_setDefaultUserXml, "<UserID>outside</UserID>", KELM_OK, "<UserID>outside</UserID>"},
      {"nobody, by id", lib_.KelmTest_setDefaultUserId, nullptr, KELM_ERROR_NO_DEFAULT_USER, nullptr},
      {"nobody, by xml", lib_.KelmTest_setDefaultUserXml, nullptr, KELM_ERROR_NO_DEFAULT_USER, nullptr},
  };
  for (const Case& c : cases) {
    if (c.set != nullptr) c.set(c.value);
    char* text = reinterpret_cast<char*>(&text);  // must be overwritten
    EXPECT_EQ(lib_.Kelm_fetchDefaultUserInfoForClientId(ref_, kHelper, &text), c.status) << c.what;
    if (c.contains == nullptr) {
      EXPECT_EQ(text, nullptr) << c.what;
    } else {
      ASSERT_NE(text, nullptr) << c.what;
      EXPECT_NE(std::string(text).find(c.contains), std::string::npos) << c.what << ": " << text;
    }
    EXPECT_EQ(lib_.Kelm_releaseData(ref_, KELM_DATA_DEFAULT_USER_INFO, &text), KELM_OK) << c.what;
    EXPECT_EQ(text, nullptr) << c.what;
  }

  // Only its own data, of its own kind, through its own reference.
  lib_.KelmTest_setDefaultUserId("u1");
  char* text = nullptr;
  ASSERT_EQ(lib_.Kelm_fetchDefaultUserInfoForClientId(ref_, kHelper, &text), KELM_OK);
  char foreign[] = "not the library's";
  char* not_ours = foreign;
  KelmRef* other = lib_.Kelm_createRefForProductVersion(nullptr, kProduct);
  EXPECT_EQ(lib_.Kelm_releaseData(ref_, 2, &text), KELM_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(lib_.Kelm_releaseData(ref_, KELM_DATA_DEFAULT_USER_INFO, &not_ours), KELM_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(not_ours, foreign);
  EXPECT_EQ(lib_.Kelm_releaseData(other, KELM_DATA_DEFAULT_USER_INFO, &text), KELM_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(lib_.Kelm_releaseData(ref_, KELM_DATA_DEFAULT_USER_INFO, nullptr), KELM_ERROR_INVALID_ARGUMENT);
  EXPECT_NE(text, nullptr);  // still held: it goes with its reference (the leak checker watches)
  EXPECT_EQ(lib_.Kelm_releaseRef(&other), KELM_OK);

  char* none = reinterpret_cast<char*>(&none);
  EXPECT_EQ(lib_.Kelm_fetchDefaultUserInfoForClientId(ref_, nullptr, &none), KELM_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(lib_.KelmTest_lastArgument(KELM_TEST_FETCH_DEFAULT_USER, 1, nullptr, 0), -1);
}

TEST_F(KelmLibTest, ScriptedReturnCodeStopsTheEntryPointBeforeAnyWork) {
  lib_.KelmTest_setCallbackMode(KELM_TEST_ACCESS_TOKEN, KELM_TEST_CALLBACK_INLINE, 0);
  lib_.KelmTest_setCallbackMode(KELM_TEST_CONTINUE_TOKEN, KELM_TEST_CALLBACK_INLINE, 0);
  lib_.KelmTest_setJump("https://127.0.0.1:1/kelm/jump/v1", "c1");
  // Each entry point once with its scripted code, once without.
  auto call = [&](KelmTestEntry entry) -> int32_t {
    char* text = nullptr;
    KelmRef* spare = nullptr;
    int32_t rc = 0;
    switch (entry) {
      case KELM_TEST_CREATE_REF:
        spare = lib_.Kelm_createRefForProductVersion(nullptr, kProduct);
        rc = spare != nullptr ? KELM_OK : 77;
        if (spare != nullptr) lib_.Kelm_releaseRef(&spare);
        return rc;
      case KELM_TEST_REGISTER_CLIENT: return lib_.Kelm_registerClientToGroup(ref_, "second", 0);
      case KELM_TEST_DEREGISTER_CLIENT: return lib_.Kelm_deregisterClientFromGroup(ref_, "second");
      case KELM_TEST_FETCH_DEFAULT_USER:
        rc = lib_.Kelm_fetchDefaultUserInfoForClientId(ref_, kHelper, &text);
        if (rc != KELM_OK) {
          EXPECT_EQ(text, nullptr);
        }
        lib_.Kelm_releaseData(ref_, KELM_DATA_DEFAULT_USER_INFO, &text);
        return rc;
      case KELM_TEST_FETCH_ACCESS_TOKEN: return FetchAccess();
      case KELM_TEST_FETCH_CONTINUE_TOKEN: return FetchContinue();
      case KELM_TEST_RELEASE_DATA: return lib_.Kelm_releaseData(ref_, KELM_DATA_DEFAULT_USER_INFO, &text);
      case KELM_TEST_RELEASE_REF:
        spare = lib_.Kelm_createRefForProductVersion(nullptr, kProduct);
        rc = lib_.Kelm_releaseRef(&spare);
        if (rc != KELM_OK) {  // still live: released without the script
          EXPECT_NE(spare, nullptr);
          lib_.KelmTest_setReturnCode(KELM_TEST_RELEASE_REF, 0);
          EXPECT_EQ(lib_.Kelm_releaseRef(&spare), KELM_OK);
        }
        return rc;
      case KELM_TEST_ENTRY_COUNT: break;
    }
    return -1;
  };
  for (int e = 0; e < KELM_TEST_ENTRY_COUNT; ++e) {
    const auto entry = static_cast<KelmTestEntry>(e);
    const uint32_t refs = lib_.KelmTest_liveRefs();
    lib_.KelmTest_setReturnCode(entry, 77);
    EXPECT_EQ(call(entry), 77) << kEntryNames[e];
    lib_.KelmTest_setReturnCode(entry, 0);
    EXPECT_EQ(call(entry), KELM_OK) << kEntryNames[e];
    EXPECT_EQ(lib_.KelmTest_liveRefs(), refs) << kEntryNames[e];
  }
  // The scripted fetches called nothing back; the normal ones did.
  EXPECT_EQ(lib_.KelmTest_callbackCount(KELM_TEST_ACCESS_TOKEN), 1u);
  EXPECT_EQ(lib_.KelmTest_callbackCount(KELM_TEST_CONTINUE_TOKEN), 1u);
}

TEST_F(KelmLibTest, FetchArgumentsAreCheckedBeforeTheFetchStarts) {
  KelmRef* released = lib_.Kelm_createRefForProductVersion(nullptr, kProduct);
  KelmRef* stale = released;
  lib_.Kelm_releaseRef(&released);
  struct Case {
    const char* what;
    int32_t rc;
    int32_t expected;
  } cases[] = {
      {"stale ref", lib_.Kelm_fetchAccessToken(stale, kHelper, kSecret, "u1", "", "s", OnAccess),
       KELM_ERROR_INVALID_REF},
      {"no callback", lib_.Kelm_fetchAccessToken(ref_, kHelper, kSecret, "u1", "", "s", nullptr),
       KELM_ERROR_INVALID_ARGUMENT},
      {"empty user", lib_.Kelm_fetchAccessToken(ref_, kHelper, kSecret, "", "", "s", OnAccess),
       KELM_ERROR_INVALID_ARGUMENT},
      {"empty client", lib_.Kelm_fetchAccessToken(ref_, "", kSecret, "u1", "", "s", OnAccess),
       KELM_ERROR_INVALID_ARGUMENT},
      {"unregistered client", lib_.Kelm_fetchAccessToken(ref_, "other", kSecret, "u1", "", "s", OnAccess),
       KELM_ERROR_NOT_REGISTERED},
      {"continue, stale ref", lib_.Kelm_fetchContinueToken(stale, "at", "c", kSuccessPage, "s", "code", "", OnContinue),
       KELM_ERROR_INVALID_REF},
      {"continue, no token", lib_.Kelm_fetchContinueToken(ref_, "", "c", kSuccessPage, "s", "code", "", OnContinue),
       KELM_ERROR_INVALID_ARGUMENT},
      {"continue, no redirect", lib_.Kelm_fetchContinueToken(ref_, "at", "c", nullptr, "s", "code", "", OnContinue),
       KELM_ERROR_INVALID_ARGUMENT},
      {"continue, no callback", lib_.Kelm_fetchContinueToken(ref_, "at", "c", kSuccessPage, "s", "code", "", nullptr),
       KELM_ERROR_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) EXPECT_EQ(c.rc, c.expected) << c.what;
  EXPECT_EQ(lib_.KelmTest_waitForCallbacks(10000), 0);
  EXPECT_EQ(lib_.KelmTest_callbackCount(KELM_TEST_ACCESS_TOKEN), 0u);
  EXPECT_EQ(lib_.KelmTest_callbackCount(KELM_TEST_CONTINUE_TOKEN), 0u);
}

TEST_F(KelmLibTest, AccessTokenAnswers) {
  lib_.KelmTest_setCallbackMode(KELM_TEST_ACCESS_TOKEN, KELM_TEST_CALLBACK_INLINE, 0);
  ASSERT_EQ(FetchAccess(kSecret, "user-7"), KELM_OK);
  ASSERT_EQ(access_deliveries.Items().size(), 1u);
  const Delivery built = access_deliveries.Items()[0];
  EXPECT_EQ(built.status, KELM_OK);
  EXPECT_EQ(JsonText(built, "[user_id]"), "user-7");
  EXPECT_EQ(JsonText(built, "[scope]"), "BrevantID,openid");
  EXPECT_EQ(JsonText(built, "[token_type]"), "bearer");
  EXPECT_EQ(JsonText(built, "[access_token]").rfind("kelm.", 0), 0u) << *built.json;
  EXPECT_EQ(lib_.LastArgument(KELM_TEST_FETCH_ACCESS_TOKEN, 3), "user-7");
  EXPECT_EQ(lib_.LastArgument(KELM_TEST_FETCH_ACCESS_TOKEN, 4), "");
  EXPECT_EQ(lib_.LastArgument(KELM_TEST_FETCH_ACCESS_TOKEN, 2), "<none>");  // the secret is not kept

  struct Case {
    const char* what;
    const char* expected_secret;
    const char* given;
    int32_t status;
  } secrets[] = {
      {"any secret", nullptr, "whatever", KELM_OK},
      {"no secret", nullptr, "", KELM_ERROR_INVALID_CLIENT},
      {"null secret", nullptr, nullptr, KELM_ERROR_INVALID_CLIENT},
      {"the right one", kSecret, kSecret, KELM_OK},
      {"a wrong one", kSecret, "0f6c1d2e-3a4b-4c5d-8e9f-a0b1c2d3e4f6", KELM_ERROR_INVALID_CLIENT},
      {"a prefix", kSecret, "0f6c1d2e", KELM_ERROR_INVALID_CLIENT},
  };
  for (const Case& c : secrets) {
    access_deliveries.Clear();
    lib_.KelmTest_setClientSecret(c.expected_secret);
    EXPECT_EQ(FetchAccess(c.given), KELM_OK) << c.what;
    ASSERT_EQ(access_deliveries.Items().size(), 1u) << c.what;
    const Delivery d = access_deliveries.Items()[0];
    EXPECT_EQ(d.status, c.status) << c.what;
    EXPECT_EQ(JsonText(d, "[error]"), c.status == KELM_OK ? "<absent>" : "invalid_client") << c.what;
  }

  // A scripted answer goes out as it stands, a null text too.
  lib_.KelmTest_setClientSecret(nullptr);
  access_deliveries.Clear();
  lib_.KelmTest_setCallbackAnswer(KELM_TEST_ACCESS_TOKEN, 0, "{\"token\":1}");
  FetchAccess();
  lib_.KelmTest_setCallbackAnswer(KELM_TEST_ACCESS_TOKEN, 42, nullptr);
  FetchAccess();
  FetchAccess("");  // a refused secret wins over the script
  lib_.KelmTest_clearCallbackAnswer(KELM_TEST_ACCESS_TOKEN);
  FetchAccess();
  const std::vector<Delivery> items = access_deliveries.Items();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].status, 0);
  EXPECT_EQ(items[0].json, std::optional<std::string>("{\"token\":1}"));
  EXPECT_EQ(items[1].status, 42);
  EXPECT_FALSE(items[1].json.has_value());
  EXPECT_EQ(items[2].status, KELM_ERROR_INVALID_CLIENT);
  EXPECT_EQ(items[3].status, KELM_OK);
  EXPECT_NE(JsonText(items[3], "[access_token]"), JsonText(built, "[access_token]"));
}

TEST_F(KelmLibTest, ContinueTokenAnswerCarriesTheJumpAddress) {
  lib_.KelmTest_setCallbackMode(KELM_TEST_CONTINUE_TOKEN, KELM_TEST_CALLBACK_INLINE, 0);
  const std::string tail =
      "&client_id=FolinarDesktop&redirect_uri=https%3A%2F%2Fweb.example.test%2Ffolinaroauth%2Fsuccess.html"
      "&scope=BrevantID%2C%20openid%2C%20veltrix&response_type=code";
  struct Case {
    const char* what;
    const char* base;
    const char* token;
    const char* state;
    int32_t status;
    std::string jump;  // "*": a fresh token
  } cases[] = {
      {"no service", nullptr, nullptr, "", KELM_ERROR_SERVICE_UNAVAILABLE, "<absent>"},
      {"service", "https://127.0.0.1:4443/kelm/jump/v1", "sign in&1", "",
       KELM_OK, "https://127.0.0.1:4443/kelm/jump/v1?token=sign%20in%261" + tail},
      {"base with a query, and a state", "https://127.0.0.1:4443/j?x=1", "c1", "st",
       KELM_OK, "https://127.0.0.1:4443/j?x=1&token=c1" + tail + "&state=st"},
      {"fresh token", "https://127.0.0.1:4443/kelm/jump/v1", nullptr, nullptr, KELM_OK, "*"},
  };
  for (const Case& c : cases) {
    continue_deliveries.Clear();
    lib_.KelmTest_setJump(c.base, c.token);
    ASSERT_EQ(FetchContinue(c.state), KELM_OK) << c.what;
    ASSERT_EQ(continue_deliveries.Items().size(), 1u) << c.what;
    const Delivery d = continue_deliveries.Items()[0];
    EXPECT_EQ(d.status, c.status) << c.what;
    if (c.jump == "*") {
      const std::string token = JsonText(d, "[continue_token]");
      EXPECT_EQ(token.size(), 48u) << c.what;
      EXPECT_EQ(JsonText(d, "[jump]"), std::string(c.base) + "?token=" + token + tail) << c.what;
    } else {
      EXPECT_EQ(JsonText(d, "[jump]"), c.jump) << c.what;
    }
  }
  EXPECT_EQ(lib_.LastArgument(KELM_TEST_FETCH_CONTINUE_TOKEN, 1), "<none>");  // the access token is not kept
  EXPECT_EQ(lib_.LastArgument(KELM_TEST_FETCH_CONTINUE_TOKEN, 3), kSuccessPage);
  EXPECT_EQ(lib_.LastArgument(KELM_TEST_FETCH_CONTINUE_TOKEN, 6), "<none>");  // null state
  // A cut copy still answers the full length.
  char small[5];
  EXPECT_EQ(lib_.KelmTest_lastArgument(KELM_TEST_FETCH_CONTINUE_TOKEN, 2, small, sizeof small), 14);
  EXPECT_STREQ(small, "Foli");
}

TEST_F(KelmLibTest, CallbackModes) {
  struct Case {
    const char* what;
    KelmTestCallbackMode mode;
    uint32_t delay_ms;
  } cases[] = {
      {"inline", KELM_TEST_CALLBACK_INLINE, 0},
      {"own thread", KELM_TEST_CALLBACK_THREAD, 0},
      {"own thread, later", KELM_TEST_CALLBACK_THREAD, 150},
      {"never", KELM_TEST_CALLBACK_NEVER, 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(lib_.KelmTest_reset(), 0);
    lib_.KelmTest_setJump("https://127.0.0.1:4443/kelm/jump/v1", "c1");
    access_deliveries.Clear();
    continue_deliveries.Clear();
    lib_.KelmTest_setCallbackMode(KELM_TEST_ACCESS_TOKEN, c.mode, c.delay_ms);
    lib_.KelmTest_setCallbackMode(KELM_TEST_CONTINUE_TOKEN, c.mode, c.delay_ms);
    const auto start = steady_clock::now();
    ASSERT_EQ(FetchAccess(), KELM_OK) << c.what;
    ASSERT_EQ(FetchContinue(), KELM_OK) << c.what;
    const size_t at_return = access_deliveries.Items().size() + continue_deliveries.Items().size();
    ASSERT_EQ(lib_.KelmTest_waitForCallbacks(10000), 0) << c.what;
    const uint32_t expected = c.mode == KELM_TEST_CALLBACK_NEVER ? 0 : 1;
    EXPECT_EQ(lib_.KelmTest_callbackCount(KELM_TEST_ACCESS_TOKEN), expected) << c.what;
    EXPECT_EQ(lib_.KelmTest_callbackCount(KELM_TEST_CONTINUE_TOKEN), expected) << c.what;
    if (c.mode == KELM_TEST_CALLBACK_NEVER) {
      EXPECT_EQ(access_deliveries.Items().size() + continue_deliveries.Items().size(), 0u);
      continue;
    }
    if (c.mode == KELM_TEST_CALLBACK_INLINE) {
      EXPECT_EQ(at_return, 2u);
    }
    for (Deliveries* deliveries : {&access_deliveries, &continue_deliveries}) {
      ASSERT_EQ(deliveries->Items().size(), 1u) << c.what;
      const Delivery d = deliveries->Items()[0];
      EXPECT_EQ(d.status, KELM_OK) << c.what;
      EXPECT_EQ(d.thread == std::this_thread::get_id(), c.mode == KELM_TEST_CALLBACK_INLINE) << c.what;
      EXPECT_GE(d.at - start, milliseconds(c.delay_ms)) << c.what;
    }
  }
}

// The binding's single sign-on: the access-token callback starts the
// continue-token fetch from inside itself, and the wait ends exactly once.
struct SignOn {
  const Kelm* lib = nullptr;
  KelmRef* ref = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  int wakes = 0;
  std::string jump;
} sign_on;

void SignOnDone(std::string jump) {
  std::lock_guard<std::mutex> lock(sign_on.mu);
  sign_on.jump = std::move(jump);
  ++sign_on.wakes;
  sign_on.cv.notify_all();
}

void OnSignOnContinue(int32_t status, const char* json) {
  std::string jump;
  if (status == 0 && json != nullptr) {
    JSONDocument doc;
    doc.Parse(json, std::strlen(json));
    doc.GetString("[jump]", &jump);
  }
  SignOnDone(jump);
}

void OnSignOnAccess(int32_t status, const char* json) {
  std::string token;
  if (status == 0 && json != nullptr) {
    JSONDocument doc;
    doc.Parse(json, std::strlen(json));
    doc.GetString("[access_token]", &token);
  }
  if (!token.empty() && sign_on.lib->Kelm_fetchContinueToken(sign_on.ref, token.c_str(), "FolinarDesktop",
                                                              kSuccessPage, kScope, "code", "",
                                                              OnSignOnContinue) == KELM_OK) {
    return;
  }
  SignOnDone("");
}

TEST_F(KelmLibTest, SignOnChainsTheFetchesFromInsideTheCallbacks) {
  struct Case {
    KelmTestCallbackMode access;
    KelmTestCallbackMode next;
    bool scripted_failure;
  } cases[] = {
      {KELM_TEST_CALLBACK_INLINE, KELM_TEST_CALLBACK_INLINE, false},
      {KELM_TEST_CALLBACK_THREAD, KELM_TEST_CALLBACK_THREAD, false},
      {KELM_TEST_CALLBACK_THREAD, KELM_TEST_CALLBACK_INLINE, false},
      {KELM_TEST_CALLBACK_INLINE, KELM_TEST_CALLBACK_THREAD, false},
      {KELM_TEST_CALLBACK_THREAD, KELM_TEST_CALLBACK_THREAD, true},
  };
  sign_on.lib = &lib_;
  sign_on.ref = ref_;
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.access) + "/" + std::to_string(c.next);
    ASSERT_EQ(lib_.KelmTest_reset(), 0);
    lib_.KelmTest_setJump("https://127.0.0.1:4443/kelm/jump/v1", "c9");
    lib_.KelmTest_setCallbackMode(KELM_TEST_ACCESS_TOKEN, c.access, 10);
    lib_.KelmTest_setCallbackMode(KELM_TEST_CONTINUE_TOKEN, c.next, 10);
    if (c.scripted_failure) lib_.KelmTest_setCallbackAnswer(KELM_TEST_CONTINUE_TOKEN, 5, "{}");
    {
      std::lock_guard<std::mutex> lock(sign_on.mu);
      sign_on.wakes = 0;
      sign_on.jump.clear();
    }
    ASSERT_EQ(lib_.Kelm_fetchAccessToken(ref_, kHelper, kSecret, "u1", "", "BrevantID,openid", OnSignOnAccess),
              KELM_OK);
    {
      std::unique_lock<std::mutex> lock(sign_on.mu);
      ASSERT_TRUE(sign_on.cv.wait_for(lock, std::chrono::seconds(10), [] { return sign_on.wakes > 0; })) << what;
    }
    ASSERT_EQ(lib_.KelmTest_waitForCallbacks(10000), 0);
    std::lock_guard<std::mutex> lock(sign_on.mu);
    EXPECT_EQ(sign_on.wakes, 1) << what;
    if (c.scripted_failure) {
      EXPECT_EQ(sign_on.jump, "") << what;
    } else {
      EXPECT_EQ(sign_on.jump.rfind("https://127.0.0.1:4443/kelm/jump/v1?token=c9&client_id=FolinarDesktop&", 0), 0u)
          << what << ": " << sign_on.jump;
    }
    EXPECT_EQ(lib_.KelmTest_callbackCount(KELM_TEST_CONTINUE_TOKEN), 1u) << what;
  }
}

TEST_F(KelmLibTest, RegistrationDelayBlocksTheCallerAndResetEndsIt) {
  KelmRef* ref = lib_.Kelm_createRefForProductVersion(nullptr, kProduct);
  lib_.KelmTest_setRegistrationDelay(150);
  auto start = steady_clock::now();
  EXPECT_EQ(lib_.Kelm_registerClientToGroup(ref, "slow", 0), KELM_OK);
  EXPECT_GE(steady_clock::now() - start, milliseconds(150));

  // A loader thread stuck in registration; other calls go on meanwhile.
  lib_.KelmTest_setRegistrationDelay(60000);
  std::atomic<int32_t> rc{-1};
  start = steady_clock::now();
  std::thread loader([&] { rc = lib_.Kelm_registerClientToGroup(ref, "stuck", 0); });
  while (lib_.KelmTest_callCount(KELM_TEST_REGISTER_CLIENT) < 3) std::this_thread::sleep_for(milliseconds(1));
  char* text = nullptr;
  EXPECT_EQ(lib_.Kelm_fetchDefaultUserInfoForClientId(ref, "slow", &text), KELM_OK);
  EXPECT_EQ(lib_.Kelm_releaseData(ref, KELM_DATA_DEFAULT_USER_INFO, &text), KELM_OK);
  EXPECT_EQ(lib_.Kelm_fetchDefaultUserInfoForClientId(ref, "stuck", &text), KELM_ERROR_NOT_REGISTERED);
  ASSERT_EQ(lib_.KelmTest_reset(), 0);
  loader.join();
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(rc.load(), KELM_OK);
  EXPECT_EQ(lib_.Kelm_fetchDefaultUserInfoForClientId(ref, "stuck", &text), KELM_OK);
  EXPECT_EQ(lib_.Kelm_releaseRef(&ref), KELM_OK);  // with the text still held
}

const Kelm* reentrant_lib = nullptr;
std::atomic<int32_t> reset_inside{0};
std::atomic<int32_t> wait_inside{0};
void OnAccessTriesReset(int32_t, const char*) {
  reset_inside = reentrant_lib->KelmTest_reset();
  wait_inside = reentrant_lib->KelmTest_waitForCallbacks(0);
}

TEST_F(KelmLibTest, ResetDropsWaitingCallbacksButNotFromInsideOne) {
  lib_.KelmTest_setCallbackMode(KELM_TEST_ACCESS_TOKEN, KELM_TEST_CALLBACK_THREAD, 60000);
  ASSERT_EQ(FetchAccess(), KELM_OK);
  ASSERT_EQ(FetchAccess(), KELM_OK);
  EXPECT_EQ(lib_.KelmTest_waitForCallbacks(20), -1);
  const auto start = steady_clock::now();
  ASSERT_EQ(lib_.KelmTest_reset(), 0);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(lib_.KelmTest_waitForCallbacks(0), 0);
  EXPECT_TRUE(access_deliveries.Items().empty());
  EXPECT_EQ(lib_.KelmTest_callCount(KELM_TEST_FETCH_ACCESS_TOKEN), 0u);

  reentrant_lib = &lib_;
  reset_inside = 0;
  wait_inside = 0;
  ASSERT_EQ(lib_.Kelm_fetchAccessToken(ref_, kHelper, kSecret, "u1", "", "s", OnAccessTriesReset), KELM_OK);
  ASSERT_EQ(lib_.KelmTest_waitForCallbacks(10000), 0);
  EXPECT_EQ(reset_inside.load(), -1);
  EXPECT_EQ(wait_inside.load(), -1);
  EXPECT_EQ(lib_.KelmTest_callbackCount(KELM_TEST_ACCESS_TOKEN), 1u);  // the reset did not happen
}

// Unloading joins a callback that runs and drops those still waiting.
std::mutex slow_mu;
std::condition_variable slow_cv;
bool slow_started = false;
std::atomic<bool> slow_finished{false};
std::atomic<int> slow_calls{0};
void OnSlowAccess(int32_t, const char*) {
  ++slow_calls;
  {
    std::lock_guard<std::mutex> lock(slow_mu);
    slow_started = true;
  }
  slow_cv.notify_all();
  std::this_thread::sleep_for(milliseconds(200));
  slow_finished = true;
}

TEST(KelmUnload, JoinsTheRunningCallbackAndDropsWaitingOnes) {
  {
    std::lock_guard<std::mutex> lock(slow_mu);
    slow_started = false;
  }
  slow_finished = false;
  slow_calls = 0;
  // A copy of its own, so that dlclose really unloads it.
  const fs::path copy = nimbrel::test::MakeTempDir("kelm") / "KelmLib.so";
  fs::copy_file(VariantPath(KELM_TEST_VARIANT_FULL), copy);
  Kelm lib = Kelm::Open(copy);
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  KelmRef* ref = lib.Kelm_createRefForProductVersion(nullptr, kProduct);
  ASSERT_EQ(lib.Kelm_registerClientToGroup(ref, kHelper, 0), KELM_OK);
  char* held = nullptr;  // never released: the unload frees it
  ASSERT_EQ(lib.Kelm_fetchDefaultUserInfoForClientId(ref, kHelper, &held), KELM_OK);

  lib.KelmTest_setCallbackMode(KELM_TEST_ACCESS_TOKEN, KELM_TEST_CALLBACK_THREAD, 0);
  ASSERT_EQ(lib.Kelm_fetchAccessToken(ref, kHelper, kSecret, "u1", "", "s", OnSlowAccess), KELM_OK);
  lib.KelmTest_setCallbackMode(KELM_TEST_ACCESS_TOKEN, KELM_TEST_CALLBACK_THREAD, 60000);
  ASSERT_EQ(lib.Kelm_fetchAccessToken(ref, kHelper, kSecret, "u1", "", "s", OnSlowAccess), KELM_OK);
  {
    std::unique_lock<std::mutex> lock(slow_mu);
    ASSERT_TRUE(slow_cv.wait_for(lock, std::chrono::seconds(10), [] { return slow_started; }));
  }
  const auto start = steady_clock::now();
  EXPECT_EQ(dlclose(lib.handle), 0);
  EXPECT_TRUE(slow_finished.load());
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(30));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(slow_calls.load(), 1);
  EXPECT_EQ(dlopen(copy.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);  // really gone
}

}  // namespace
