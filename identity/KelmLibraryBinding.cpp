/*
 * Loads a native library on demand, registers a client with it on a separate thread, and turns its
 * callback-driven token fetches into one blocking call. Load resolves the entry points and starts
 * the thread; a waiting Load or a later IsReady joins it and publishes the ready state, which the
 * fetches test first. FetchJumpUrl publishes a context and waits on its semaphore while the first
 * callback starts a second fetch, whose callback stores the URL and posts. The count of pending
 * callbacks holds back both a new sign-on and the freeing of the library.
 */
#include "identity/KelmLibraryBinding.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "identity/COrviaDataManager.h"
#include "identity/TokenEndpoint.h"
#include "platform/shell/shell.h"
#include "platform/sync/sync.h"
#include "platform/system/system.h"
#include "runtime/base/KQSemaphore.h"
#include "runtime/base/KQThread.h"
#include "runtime/json/JSONDocument.h"
#include "runtime/settings/RegistrySettings.h"

const char KelmLibraryBinding::kProductVersion[] = "V7{}FolinarRilo-12-Win-GM";
const char KelmLibraryBinding::kDefaultHelperClientId[] = "BrevantFolinar6";

namespace {

constexpr char16_t kLibraryPath[] = u"/Brevant/Ubexa/Kelpa/K7/x64/KelmLib.dll";
constexpr int32_t kDefaultUserInfoData = 3;

// Set on the loader thread, so that it never waits for itself.
thread_local bool tOnLoaderThread = false;

// Registered once the library is loaded, so that it runs at exit before the
// library's own exit handlers (registered earlier, while it loaded) have
// torn down what the reference lives in.
void UnloadAtExit() { KelmLibraryBinding::Instance().Unload(); }

// A missing export gives null, so an entry that LoadLocked does not insist on must be tested
// before each call.
template <typename Fn>
Fn Entry(win::HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(win::GetProcAddress(module, name));
}

// The client registration, run on the loader thread.
class RegistrationTask : public KQRunnable {
 public:
  explicit RegistrationTask(std::function<void()> work) : work_(std::move(work)) {}
  void run() override {
    tOnLoaderThread = true;
    work_();
    tOnLoaderThread = false;
  }

 private:
  std::function<void()> work_;
};

}  // namespace

struct KelmLibraryBinding::Loader {
  KQThread thread;
  win::HANDLE handle = nullptr;  // the thread's, kept by `thread` until it is joined

  explicit Loader(std::function<void()> work) : thread(new RegistrationTask(std::move(work)), 1) {}
};

// One sign-on's state, shared by the waiting thread and the callbacks.
struct KelmLibraryBinding::SignOnContext {
  SignOnContext(std::string client, std::string page)
      : client_id(std::move(client)), success_page(std::move(page)) {}

  KQSemaphore semaphore{0, 1};
  const std::string client_id;     // the program's own, copied at the start
  const std::string success_page;
  std::mutex mutex;                // guards the three below
  std::string jump_url;
  int32_t access_status = -1;
  uint32_t continue_result = 0xFFFFFFFF;
};

KelmLibraryBinding& KelmLibraryBinding::Instance() {
  // Never destroyed: a callback or the loader thread may outlive the static
  // destructors at exit.
  static KelmLibraryBinding* binding = new KelmLibraryBinding();
  return *binding;
}

KelmLibraryBinding::KelmLibraryBinding() = default;
KelmLibraryBinding::~KelmLibraryBinding() = default;

void KelmLibraryBinding::Load(uint16_t wait) {
  const State state = state_.load();
  if (state == kReady || state == kFailed) return;
  // Called before load_mutex_ is taken, so whatever the data manager does here runs outside that
  // lock.
  COrviaDataManager::GetInstance();
  std::lock_guard<std::mutex> lock(load_mutex_);
  // An exception on the way, such as a failed allocation, ends in the failed state, and later
  // calls return at the first test.
  try {
    LoadLocked(wait);
  } catch (...) {
    state_.store(kFailed);
  }
}

void KelmLibraryBinding::LoadLocked(uint16_t wait) {
  // Tested again under the lock: another caller may have finished the load while this one waited
  // for the mutex.
  const State state = state_.load();
  if (state == kReady || state == kFailed) return;
  if (state == kLoading) {
    // Waits without moving the state; IsReady does that.
    if (loader_ != nullptr && wait != 0) WaitForLoader(loader_.get(), kLoaderWaitMs);
    return;
  }

  // Read before anything is loaded: while the user's registry cannot be
  // read the state stays none and the next caller tries again, instead of
  // registering with a guessed client for the rest of the process.
  std::string helper_client_id, helper_client_secret;
  if (!ReadRegistryUtf8Or(u"Kelm", u"tFolinHelperClientID", kDefaultHelperClientId, &helper_client_id) ||
      !ReadRegistryUtf8Or(u"Kelm", u"tFolinHelperClientSecret", "", &helper_client_secret)) {
    win::OutputDebugStringW(u"KelmLibraryBinding::Load: the user's registry cannot be read");
    return;
  }

  char16_t* folder = nullptr;
  if (win::SUCCEEDED(win::SHGetKnownFolderPath(win::FOLDERID_ProgramFilesCommonX86, 0, nullptr, &folder)) &&
      folder != nullptr) {
    // kLibraryPath starts with its own separator, so it joins the folder directly. The shell
    // allocated the folder text, which is freed as soon as it has been copied.
    const std::u16string path = std::u16string(folder) + kLibraryPath;
    win::CoTaskMemFree(folder);
    module_ = win::LoadLibraryW(path.c_str());
    if (module_ != nullptr) std::atexit(&UnloadAtExit);
  }
  // A failed folder lookup and a failed LoadLibraryW both leave module_ null and end here.
  if (module_ == nullptr) {
    win::OutputDebugStringA("Installation Problem: KelmLib not found. Folinar services will not work.");
    state_.store(kFailed);
    return;
  }
  create_ref_ = Entry<CreateRefFn>(module_, "Kelm_createRefForProductVersion");
  register_client_ = Entry<RegisterClientFn>(module_, "Kelm_registerClientToGroup");
  deregister_client_ = Entry<DeregisterClientFn>(module_, "Kelm_deregisterClientFromGroup");
  fetch_default_user_ = Entry<FetchDefaultUserFn>(module_, "Kelm_fetchDefaultUserInfoForClientId");
  fetch_access_token_ = Entry<FetchAccessTokenFn>(module_, "Kelm_fetchAccessToken");
  fetch_continue_token_ = Entry<FetchContinueTokenFn>(module_, "Kelm_fetchContinueToken");
  release_data_ = Entry<ReleaseDataFn>(module_, "Kelm_releaseData");
  release_ref_ = Entry<ReleaseRefFn>(module_, "Kelm_releaseRef");
  // Nothing can be registered without these two. Any other entry may be missing, and then just the
  // calls that need it fail or skip their step. The module stays loaded until Unload.
  if (create_ref_ == nullptr || register_client_ == nullptr) {
    state_.store(kFailed);
    return;
  }

  // These members are filled before the thread starts, because RegisterClient reads them there
  // without a lock.
  helper_client_id_ = std::move(helper_client_id);
  helper_client_secret_ = std::move(helper_client_secret);
  product_version_ = kProductVersion;

  // Capturing `this` is possible because Instance never destroys the object, even when the thread
  // runs on during exit.
  loader_ = std::make_unique<Loader>([this] { RegisterClient(); });
  loader_->handle = loader_->thread.start();
  if (loader_->handle == nullptr) {
    loader_.reset();
    state_.store(kFailed);
    return;
  }
  state_.store(kLoading);
  // With a wait of 0, or after a time-out, the state stays loading and IsReady makes the move
  // later. tryJoin comes before the reset, so the record is freed only once its thread has been
  // joined.
  if (wait != 0 && WaitForLoader(loader_.get(), kLoaderWaitMs) && loader_->thread.tryJoin()) {
    loader_.reset();
    state_.store(kReady);
  }
}

// Runs without load_mutex_, which a waiting Load may be holding; the reference is therefore handed
// over through an atomic. A null reference skips the registration, and the registration's status
// is not kept, so the ready state means that this work has ended, not that it succeeded.
void KelmLibraryBinding::RegisterClient() {
  void* reference = nullptr;
  if (create_ref_ != nullptr && !product_version_.empty()) {
    reference = create_ref_(nullptr, product_version_.c_str());
  }
  reference_.store(reference);
  if (reference != nullptr && !helper_client_id_.empty()) register_client_(reference, helper_client_id_.c_str(), 0);
}

// Only WAIT_TIMEOUT counts as still running; a wait that fails also gives true, which is why
// LoadLocked asks tryJoin as well before it frees the record.
bool KelmLibraryBinding::WaitForLoader(Loader* loader, uint32_t timeout_ms) {
  if (tOnLoaderThread) return false;
  if (loader == nullptr || loader->handle == nullptr) return true;
  return win::WaitForSingleObject(loader->handle, timeout_ms) != win::WAIT_TIMEOUT;
}

uint16_t KelmLibraryBinding::IsReady() {
  if (state_.load() == kReady) return 1;
  if (state_.load() != kLoading) return 0;
  // A caller inside Load holds the lock while it waits: not ready yet.
  std::unique_lock<std::mutex> lock(load_mutex_, std::try_to_lock);
  // The state and loader_ are tested again under the lock, since another caller may have joined
  // the thread and freed the record after the first test.
  if (lock.owns_lock() && state_.load() == kLoading && loader_ != nullptr && loader_->thread.tryJoin()) {
    loader_.reset();
    state_.store(kReady);
  }
  // Read afresh, so a caller that did not get the lock still answers 1 if its holder has just
  // finished.
  return state_.load() == kReady ? 1 : 0;
}

// The order matters: the loader thread must be joined and no callback owed before the reference
// goes, and the reference must go before the module, because release_ref_ points into it. The
// entry pointers are cleared last, as they dangle after FreeLibrary.
void KelmLibraryBinding::Unload() {
  std::lock_guard<std::mutex> lock(load_mutex_);
  if (pinned_) return;
  if (loader_ != nullptr && !loader_->thread.tryJoin()) {
    // Still registering inside the library: it stays loaded for good, and
    // the record (whose task the thread runs) is never freed.
    loader_.release();
    pinned_ = true;
    return;
  }
  loader_.reset();
  if (pending_callbacks_.load() > 0) return;  // the library still owes a callback
  // The exchange empties reference_ before the release, so a later load of it cannot return a
  // released reference.
  void* reference = reference_.exchange(nullptr);
  if (reference != nullptr && release_ref_ != nullptr) release_ref_(&reference);
  if (module_ != nullptr) win::FreeLibrary(module_);
  module_ = nullptr;
  create_ref_ = nullptr;
  register_client_ = nullptr;
  deregister_client_ = nullptr;
  fetch_default_user_ = nullptr;
  fetch_access_token_ = nullptr;
  fetch_continue_token_ = nullptr;
  release_data_ = nullptr;
  release_ref_ = nullptr;
  state_.store(kNone);
}

// The result follows the text, not the status: a nonzero status that comes with a text still
// copies it and gives true.
bool KelmLibraryBinding::FetchDefaultUserInfo(std::string* xml) {
  if (xml == nullptr || IsReady() == 0 || fetch_default_user_ == nullptr) return false;
  void* reference = reference_.load();
  char* text = nullptr;
  const int32_t status = fetch_default_user_(reference, helper_client_id_.c_str(), &text);
  char line[64];
  std::snprintf(line, sizeof line, "%s %ld", "defaultuserinfo=", static_cast<long>(status));
  win::OutputDebugStringA(line);
  const bool have = text != nullptr;
  if (have) xml->assign(text);
  if (release_data_ != nullptr) release_data_(reference, kDefaultUserInfoData, &text);
  return have;
}

// The shared copy keeps the context alive for a callback even if FetchJumpUrl times out and drops
// its own references meanwhile.
std::shared_ptr<KelmLibraryBinding::SignOnContext> KelmLibraryBinding::CurrentContext() {
  std::lock_guard<std::mutex> lock(context_mutex_);
  return current_;
}

std::string KelmLibraryBinding::FetchJumpUrl(const std::string& user_id, const std::string& client_id,
                                             const std::string& success_page, uint32_t timeout_ms) {
  if (IsReady() == 0 || fetch_access_token_ == nullptr) return std::string();
  if (pending_callbacks_.load() > 0) return std::string();
  auto context = std::make_shared<SignOnContext>(client_id, success_page);
  {
    std::lock_guard<std::mutex> lock(context_mutex_);
    current_ = context;
  }
  // Counted before the call, because the library may run the callback before the call returns;
  // counted afterwards, such a callback would take the count from 0 to -1.
  pending_callbacks_.fetch_add(1);
  const int32_t started = fetch_access_token_(reference_.load(), helper_client_id_.c_str(),
                                              helper_client_secret_.c_str(), user_id.c_str(), "",
                                              "BrevantID,openid", &AccessTokenCallback);
  // A refused fetch owes no callback, so the count is taken back. The post makes the wait below
  // return at once instead of sitting out timeout_ms.
  if (started != 0) {
    pending_callbacks_.fetch_sub(1);
    context->semaphore.post();
  }
  const uint32_t waited = context->semaphore.wait(timeout_ms);
  {
    // Cleared after a time-out too, so that a late callback finds no context and just lowers the
    // count.
    std::lock_guard<std::mutex> lock(context_mutex_);
    current_.reset();
  }
  // A post also comes when a step failed; jump_url was then never set and the empty text is
  // returned.
  if (waited != 0) return std::string();
  std::lock_guard<std::mutex> lock(context->mutex);
  return context->jump_url;
}

// First step of the chain: takes the token out of the JSON and starts the second fetch with the
// client id and page held in the context. Any failure falls through to the post, which wakes the
// waiting thread.
void KelmLibraryBinding::AccessTokenCallback(int32_t status, const char* json) {
  KelmLibraryBinding& self = Instance();
  if (std::shared_ptr<SignOnContext> context = self.CurrentContext()) {
    bool continue_started = false;
    {
      // The lock ends before the next fetch starts, because ContinueTokenCallback takes the same
      // mutex and could run inside that call.
      std::lock_guard<std::mutex> lock(context->mutex);
      context->access_status = status;
    }
    std::string token;
    if (status == 0 && json != nullptr) {
      JSONDocument doc;
      doc.Parse(json, std::strlen(json));
      if (!doc.HasParseError() && doc.GetString("[access_token]", &token) && self.fetch_continue_token_ != nullptr) {
        // Raised while this callback is still counted. FetchJumpUrl made the count 1, this makes
        // it 2, the end of this callback leaves 1 and the end of the next leaves 0, so it does not
        // touch 0 between the two steps.
        self.pending_callbacks_.fetch_add(1);
        const int32_t result = self.fetch_continue_token_(self.reference_.load(), token.c_str(),
                                                          context->client_id.c_str(), context->success_page.c_str(),
                                                          kTokenScopeList, "code", "", &ContinueTokenCallback);
        if (result == 0) {
          continue_started = true;
        } else {
          self.pending_callbacks_.fetch_sub(1);
        }
        std::lock_guard<std::mutex> lock(context->mutex);
        context->continue_result = static_cast<uint32_t>(result);
      }
    }
    // Exactly one release per sign-on: here, unless the continue-token
    // callback will give it.
    if (!continue_started) context->semaphore.post();
  }
  // Lowered last, and also when no context was found: at 0 Unload may free the library and a new
  // sign-on may start.
  self.pending_callbacks_.fetch_sub(1);
}

// Last step of the chain. It posts whether or not a URL was read, so a failure costs the waiting
// thread no full time-out.
void KelmLibraryBinding::ContinueTokenCallback(int32_t status, const char* json) {
  KelmLibraryBinding& self = Instance();
  if (std::shared_ptr<SignOnContext> context = self.CurrentContext()) {
    if (status == 0 && json != nullptr) {
      JSONDocument doc;
      doc.Parse(json, std::strlen(json));
      std::string jump;
      if (!doc.HasParseError() && doc.GetString("[jump]", &jump)) {
        // Stored before the post, so the woken thread finds the URL in place.
        std::lock_guard<std::mutex> lock(context->mutex);
        context->jump_url = std::move(jump);
      }
    }
    context->semaphore.post();
  }
  self.pending_callbacks_.fetch_sub(1);
}
