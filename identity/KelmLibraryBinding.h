// KelmLibraryBinding: the desktop identity library KelmLib.dll, loaded at
// run time from "<common files>/Brevant/Ubexa/Kelpa/K7/x64/". Process-wide,
// reached through Instance().
//
// States: none -> loading (library loaded, the loader thread registers the
// helper client) -> ready once that thread has ended; failed, for good, when
// the library or one of its first two entry points is missing. Loading is
// serialised: two callers at state none make one load, and a caller that
// finds the loader running waits for it up to 100 s.
//
// Single sign-on: each FetchJumpUrl makes a reference-counted context that
// the library's callbacks (which carry no context of their own) find as the
// current one; a callback that arrives after its sign-on gave up finds none
// and touches nothing. No new sign-on starts while the library still owes
// a callback to an earlier one, so a late callback can never be taken for
// the next sign-on's. The callbacks take no lock of the data manager.
//
// Unload, at exit, runs before the library's own exit handlers, and leaves
// the library loaded while the loader thread or a callback may still run in
// it.
#ifndef NIMBREL_IDENTITY_KELMLIBRARYBINDING_H_
#define NIMBREL_IDENTITY_KELMLIBRARYBINDING_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/loader/loader.h"

class KelmLibraryBinding {
 public:
  enum State : uint32_t { kNone = 0, kLoading = 1, kReady = 2, kFailed = 3 };
  static constexpr uint32_t kLoaderWaitMs = 100000;
  static const char kProductVersion[];       // "V7{}FolinarRilo-12-Win-GM"
  static const char kDefaultHelperClientId[];  // "BrevantFolinar6"

  // The loader thread and its record; defined in the .cpp.
  struct Loader;

  static KelmLibraryBinding& Instance();

  // Loads on first use. With `wait`, also waits up to kLoaderWaitMs for the
  // loader thread. The helper client id and secret are read once, here:
  // "Kelm" "tFolinHelperClientID" (when the value reads, even empty; else
  // "BrevantFolinar6") and "Kelm" "tFolinHelperClientSecret" (no default).
  // While the registry cannot be read nothing is loaded and the state stays
  // none.
  void Load(uint16_t wait);
  // 1 when ready; moves loading to ready once the loader thread has ended.
  uint16_t IsReady();
  State GetState() const { return state_.load(); }
  // False on the loader thread itself; otherwise true unless the wait for
  // the loader thread timed out.
  bool WaitForLoader(Loader* loader, uint32_t timeout_ms);
  // Releases the reference and frees the library; state none again.
  void Unload();

  // The default user's XML, copied before the library's text is released;
  // false without a text (also while not ready). The status goes to the
  // debugger output.
  bool FetchDefaultUserInfo(std::string* xml);

  // The access-token fetch for `user_id`, then the continue-token fetch for
  // the program's `client_id` and `success_page`, waiting up to
  // `timeout_ms` for their callbacks. The jump URL, or empty on any failure
  // or time-out.
  std::string FetchJumpUrl(const std::string& user_id, const std::string& client_id,
                           const std::string& success_page, uint32_t timeout_ms);

  KelmLibraryBinding(const KelmLibraryBinding&) = delete;
  KelmLibraryBinding& operator=(const KelmLibraryBinding&) = delete;

 private:
  struct SignOnContext;
  using CreateRefFn = void* (*)(void*, const char*);
  using RegisterClientFn = int32_t (*)(void*, const char*, int32_t);
  using DeregisterClientFn = int32_t (*)(void*, const char*);
  using FetchDefaultUserFn = int32_t (*)(void*, const char*, char**);
  using ReleaseDataFn = int32_t (*)(void*, int32_t, char**);
  using ReleaseRefFn = int32_t (*)(void**);
  using FetchCallback = void (*)(int32_t status, const char* json);
  using FetchAccessTokenFn = int32_t (*)(void*, const char*, const char*, const char*, const char*, const char*,
                                         FetchCallback);
  using FetchContinueTokenFn = int32_t (*)(void*, const char*, const char*, const char*, const char*, const char*,
                                           const char*, FetchCallback);

  KelmLibraryBinding();
  ~KelmLibraryBinding();

  void LoadLocked(uint16_t wait);
  // The loader thread's work: the product reference, then the registration.
  void RegisterClient();
  std::shared_ptr<SignOnContext> CurrentContext();
  static void AccessTokenCallback(int32_t status, const char* json);
  static void ContinueTokenCallback(int32_t status, const char* json);

  CreateRefFn create_ref_ = nullptr;
  RegisterClientFn register_client_ = nullptr;
  DeregisterClientFn deregister_client_ = nullptr;
  FetchDefaultUserFn fetch_default_user_ = nullptr;
  FetchAccessTokenFn fetch_access_token_ = nullptr;
  FetchContinueTokenFn fetch_continue_token_ = nullptr;
  ReleaseDataFn release_data_ = nullptr;
  ReleaseRefFn release_ref_ = nullptr;

  std::atomic<void*> reference_{nullptr};
  std::atomic<State> state_{kNone};
  std::unique_ptr<Loader> loader_;
  win::HMODULE module_ = nullptr;
  bool pinned_ = false;  // a loader thread outlived an unload: never freed
  std::string helper_client_id_;
  std::string helper_client_secret_;
  std::string product_version_;

  // Guards the state changes, the loader record and the module.
  std::mutex load_mutex_;
  // Guards current_ only; callbacks hold it just to copy the pointer.
  std::mutex context_mutex_;
  std::shared_ptr<SignOnContext> current_;
  // Callbacks the library owes: one for each fetch it accepted.
  std::atomic<int32_t> pending_callbacks_{0};
};

#endif  // NIMBREL_IDENTITY_KELMLIBRARYBINDING_H_
