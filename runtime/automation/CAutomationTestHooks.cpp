/*
 * Binds a test library at run time, forwards status reports to it and runs named test commands on
 * its behalf. Load resolves the entry points once, during construction; the Write methods and
 * SetHtmlControl then pass their arguments straight through while the flag and the pointer allow.
 * In the other direction the library calls ExecuteTestCommand, which goes through Run to a handler
 * found in commands_. Run lists its call in running_ until the handler ends, and unregistering and
 * destruction wait on call_ended_ until no matching call from another thread is listed.
 */
#include "runtime/automation/CAutomationTestHooks.h"

#include <algorithm>

#include "platform/system/system.h"

namespace {

constexpr char16_t kLibraryTail[] = u"/plug_ins/Test_Tools/Nimbrel/x64/NimbrelTest.dll";
constexpr size_t kPathUnits = 520;  // path and its NUL

// Its address names the module that holds this code.
const char kModuleMarker = 0;

std::u16string ThisModulePath() {
  win::HMODULE self = nullptr;
  // Looking the module up by address works whatever its file is called. The reference count stays
  // unchanged, so the handle needs no FreeLibrary.
  if (!win::GetModuleHandleExW(win::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                   win::GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               &kModuleMarker, &self)) {
    return std::u16string();
  }
  char16_t buffer[kPathUnits];
  uint32_t n = win::GetModuleFileNameW(self, buffer, kPathUnits);
  // A cut path comes back with n equal to the buffer size, so 519 units is the longest path
  // accepted and 520 means truncation.
  if (n == 0 || n >= kPathUnits) return std::u16string();  // failed, or cut short
  return std::u16string(buffer, n);
}

// Cuts the text at its last separator; false when there is none.
bool CutAtLastSeparator(std::u16string* path) {
  size_t at = path->find_last_of(u"/\\");
  if (at == std::u16string::npos) return false;
  path->resize(at);
  return true;
}

// Null when the library lacks the export. The cast is unchecked, so Fn must match the export's
// real signature.
template <typename Fn>
Fn Export(win::HMODULE library, const char* name) {
  return reinterpret_cast<Fn>(win::GetProcAddress(library, name));
}

}  // namespace

CAutomationTestHooks* CAutomationTestHooks::GetInstance() {
  // The language runs this initialization once even when several threads arrive together; the
  // others wait until Load has finished.
  static CAutomationTestHooks hooks(ThisModulePath());
  return &hooks;
}

CAutomationTestHooks::CAutomationTestHooks(const std::u16string& module_path) { Load(module_path); }

CAutomationTestHooks::~CAutomationTestHooks() {
  automation_enabled_ = 0;
  public_link_enabled_ = 0;
  public_link_value_ = 0;
  internet_on_ = 1;
  ClearWriters();
  {
    // With the map emptied under the lock, a later Run finds no command and answers 3, so the list
    // of running calls can only shrink. The wait has to come before FreeLibrary because those
    // calls return into library code.
    std::unique_lock<std::mutex> lock(mutex_);
    commands_.clear();
    const std::thread::id self = std::this_thread::get_id();
    call_ended_.wait(lock, [&] {
      return std::none_of(running_.begin(), running_.end(), [&](const RunningCall& call) { return call.thread != self; });
    });
  }
  if (library_ != nullptr) win::FreeLibrary(library_);
  library_ = nullptr;
}

void CAutomationTestHooks::Load(const std::u16string& module_path) {
  std::u16string path = module_path;
  // The first cut drops the file name, the second its folder: "/app/bin/x.dll" becomes "/app/bin",
  // then "/app", and the tail is added to that.
  if (!CutAtLastSeparator(&path) || !CutAtLastSeparator(&path)) return;
  path += kLibraryTail;
  if (path.size() >= kPathUnits) return;
  library_ = win::LoadLibraryW(path.c_str());
  if (library_ == nullptr) return;

  uint16_t initialized = 0;
  if (auto initialize = Export<InitializeFn>(library_, "Initialize")) initialized = initialize();
  if (auto enabled = Export<FlagFn>(library_, "IsAutomationEnabled")) automation_enabled_ = enabled();
  if (auto public_link = Export<PublicLinkFn>(library_, "IsAutoTestGetPublicLinkEnabled")) {
    public_link_enabled_ = public_link(&public_link_value_);
  }
  if (auto internet = Export<FlagFn>(library_, "IsAutoTestInternetOn")) internet_on_ = internet();
  if (auto register_proc = Export<RegisterFn>(library_, "RegisterTestCommandExecuteProc")) {
    register_proc(&ExecuteTestCommand, this);
  } else {
    // Overrides what IsAutomationEnabled answered: without the registration export the library has
    // no way to run commands.
    automation_enabled_ = 0;
  }

  if (initialized != 0) {
    if (automation_enabled_ != 0) {
      write_login_status_ = Export<WriteLoginStatusFn>(library_, "WriteLoginStatusToAutomationTestResultXML");
      write_upload_status_ = Export<WriteUploadStatusFn>(library_, "WriteUploadStatusToAutomationTestResultXML");
      write_public_link_status_ =
          Export<WritePublicLinkStatusFn>(library_, "WritePublicLinkStatusToAutomationTestResultXML");
      write_error_log_ = Export<WriteTextFn>(library_, "WriteErrorLogToAutomationTestResultXML");
      write_upload_settings_ = Export<WriteUploadSettingsFn>(library_, "WriteUploadSettingsToAutomationTestResultXML");
      write_upload_reason_ = Export<WriteTextFn>(library_, "WriteUploadReasonToAutomationTestResultXML");
      set_html_control_ = Export<SetHtmlControlFn>(library_, "SetHtmlControl");
      // write_upload_reason_ is left out of this test on purpose of being optional: a library
      // without that export keeps automation on, and only WriteUploadReason does nothing.
      if (write_login_status_ == nullptr || write_upload_status_ == nullptr || write_public_link_status_ == nullptr ||
          write_error_log_ == nullptr || write_upload_settings_ == nullptr || set_html_control_ == nullptr) {
        automation_enabled_ = 0;
      }
    }
  }
  // The pointers lead into the library, so they are cleared before it is unloaded. Setting
  // library_ to null keeps the destructor from freeing it twice.
  if (automation_enabled_ == 0) {
    ClearWriters();
    win::FreeLibrary(library_);
    library_ = nullptr;
  }
}

void CAutomationTestHooks::ClearWriters() {
  write_login_status_ = nullptr;
  write_upload_status_ = nullptr;
  write_public_link_status_ = nullptr;
  write_error_log_ = nullptr;
  set_html_control_ = nullptr;
  write_upload_settings_ = nullptr;
  write_upload_reason_ = nullptr;
}

uint16_t CAutomationTestHooks::IsAutoTestGetPublicLinkEnabled(uint32_t* value) const {
  if (value != nullptr) *value = public_link_value_;
  return public_link_enabled_;
}

int32_t CAutomationTestHooks::RegisterTestCommand(const std::string& name, TestCommandHandler handler,
                                                  void* context) {
  std::lock_guard<std::mutex> lock(mutex_);
  // emplace never overwrites, so the first registration of a name wins. A null handler is accepted
  // here and shows up only when Run answers 4.
  return commands_.emplace(name, TestCommandEntry{handler, context}).second ? 1 : 0;
}

int32_t CAutomationTestHooks::UnregisterTestCommand(const std::string& name, void* context) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = commands_.find(name);
  // The context acts as proof of ownership: a caller with another context gets 0 at once and
  // leaves the entry alone.
  if (it == commands_.end() || it->second.context != context) return 0;
  commands_.erase(it);
  // A call from this very thread (a handler unregistering itself) is not
  // waited for: it cannot end while we wait.
  const std::thread::id self = std::this_thread::get_id();
  // The wait releases the mutex, which Run needs to take its entry off the list. Names are
  // compared by text because each call brings its own string object.
  call_ended_.wait(lock, [&] {
    return std::none_of(running_.begin(), running_.end(), [&](const RunningCall& call) {
      return call.context == context && *call.name == name && call.thread != self;
    });
  });
  return 1;
}

void CAutomationTestHooks::WriteLoginStatus(uint16_t status, uint16_t value, const std::string& display_name) {
  // Both tests matter: when Initialize is missing or answers 0, the flag can be nonzero while the
  // pointer is still null.
  if (automation_enabled_ != 0 && write_login_status_ != nullptr) write_login_status_(status, value, &display_name);
}

void CAutomationTestHooks::WriteUploadStatus(uint32_t result, const void* file, const void* asset) {
  if (automation_enabled_ != 0 && write_upload_status_ != nullptr) write_upload_status_(result, file, asset);
}

void CAutomationTestHooks::WritePublicLinkStatus(const uint32_t& result, const void* link, const void* asset) {
  if (automation_enabled_ != 0 && write_public_link_status_ != nullptr) {
    write_public_link_status_(result, link, asset);
  }
}

void CAutomationTestHooks::WriteErrorLog(const void* text) {
  if (automation_enabled_ != 0 && write_error_log_ != nullptr) write_error_log_(text);
}

void CAutomationTestHooks::WriteUploadSettings(const void* text, uint32_t value) {
  if (automation_enabled_ != 0 && write_upload_settings_ != nullptr) write_upload_settings_(text, value);
}

void CAutomationTestHooks::WriteUploadReason(const void* text) {
  if (automation_enabled_ != 0 && write_upload_reason_ != nullptr) write_upload_reason_(text);
}

void CAutomationTestHooks::SetHtmlControl(void* control, uint32_t value, uint16_t flag) {
  if (automation_enabled_ != 0 && set_html_control_ != nullptr) set_html_control_(control, value, flag);
}

uint64_t CAutomationTestHooks::ExecuteTestCommand(const std::string* name, uint64_t argument, Results* results,
                                                  void* context) {
  if (context == nullptr || name == nullptr || results == nullptr) return 1;
  // The text form is signed while the return value is not: a handler answering 65535 stores "-1"
  // and returns 65535.
  const uint16_t result = static_cast<CAutomationTestHooks*>(context)->Run(*name, argument, results);
  (*results)["AutomationCmdResult"] = std::to_string(static_cast<int16_t>(result));
  return result;
}

uint16_t CAutomationTestHooks::Run(const std::string& name, uint64_t argument, Results* results) {
  TestCommandEntry entry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = commands_.find(name);
    if (it == commands_.end()) return 3;
    if (it->second.handler == nullptr) return 4;
    // Copying the entry and listing the call under one lock leaves no gap: an unregistering thread
    // either removes the command before it is found or sees the call and waits. The copy also
    // outlives the erased map node.
    entry = it->second;
    running_.push_back(RunningCall{&name, entry.context, std::this_thread::get_id()});
  }
  uint16_t result = 1;
  try {
    // Runs without the mutex, which is not recursive, so a handler can register or unregister
    // commands without deadlocking.
    result = entry.handler(&name, argument, results, entry.context);
  } catch (...) {
    result = 1;  // nothing may unwind into the library
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = running_.begin(); it != running_.end(); ++it) {
      // Matches the address of the name, not its text, so another call of the same command on a
      // different string keeps its own entry.
      if (it->name == &name && it->thread == std::this_thread::get_id()) {
        running_.erase(it);
        break;
      }
    }
  }
  call_ended_.notify_all();
  return result;
}
