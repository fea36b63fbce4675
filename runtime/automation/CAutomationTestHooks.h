// CAutomationTestHooks: the process-wide binding to the optional
// test-automation library NimbrelTest.dll. Construction looks for it at
// "<parent of the module's folder>/plug_ins/Test_Tools/Nimbrel/x64/", binds
// its exports and hands it the test-command callback. Without the library, or
// with automation off, every query answers its default and every forwarder
// does nothing; a forwarder also does nothing while its export is not bound.
//
// Flags and entry points are set during construction and only read after it.
// The command map is guarded by one mutex. A command's handler runs without
// that lock held; UnregisterTestCommand waits for running calls of the
// command on other threads, so an owner that unregisters in its destructor is
// never called afterwards.
#ifndef NIMBREL_RUNTIME_AUTOMATION_CAUTOMATIONTESTHOOKS_H_
#define NIMBREL_RUNTIME_AUTOMATION_CAUTOMATIONTESTHOOKS_H_

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/loader/loader.h"

class CAutomationTestHooks {
 public:
  using Results = std::map<std::string, std::string>;
  // A command's handler (other components supply it).
  using TestCommandHandler = uint16_t (*)(const std::string* name, uint64_t argument, Results* results,
                                          void* context);
  // What the library calls to run a command; `context` is the hooks object.
  using TestCommandCallback = uint64_t (*)(const std::string* name, uint64_t argument, Results* results,
                                           void* context);

  struct TestCommandEntry {
    TestCommandHandler handler = nullptr;  // may be null
    void* context = nullptr;
  };

  // Created on first use from the path of the module holding this code, and
  // destroyed at process exit.
  static CAutomationTestHooks* GetInstance();

  // Loads the library relative to `module_path`, the full path of the module
  // the library belongs beside (tests pass a path of their own). An empty
  // path, one with fewer than two separators, a library path over 519 units,
  // a missing library or missing exports: automation stays off.
  explicit CAutomationTestHooks(const std::u16string& module_path);
  // Clears flags, entry points and commands, waits for commands running on
  // other threads, and unloads the library.
  ~CAutomationTestHooks();
  CAutomationTestHooks(const CAutomationTestHooks&) = delete;
  CAutomationTestHooks& operator=(const CAutomationTestHooks&) = delete;

  uint16_t IsAutomationEnabled() const { return automation_enabled_; }
  // Writes the stored value through `value` (when not null); answers the flag.
  uint16_t IsAutoTestGetPublicLinkEnabled(uint32_t* value) const;
  // 1 without the library.
  uint16_t IsAutoTestInternetOn() const { return internet_on_; }

  // 1 after adding the command; 0 when the name is taken (the entry stays).
  int32_t RegisterTestCommand(const std::string& name, TestCommandHandler handler, void* context);
  // Removes the command when it was registered with this context, then waits
  // until no other thread is inside a call of it. 1 when removed, else 0.
  int32_t UnregisterTestCommand(const std::string& name, void* context);

  void WriteLoginStatus(uint16_t status, uint16_t value, const std::string& display_name);
  void WriteUploadStatus(uint32_t result, const void* file, const void* asset);
  void WritePublicLinkStatus(const uint32_t& result, const void* link, const void* asset);
  void WriteErrorLog(const void* text);
  void WriteUploadSettings(const void* text, uint32_t value);
  void WriteUploadReason(const void* text);
  void SetHtmlControl(void* control, uint32_t value, uint16_t flag);

  // The callback handed to the library. Null context, name or results: 1,
  // nothing done. Else the command's result: 3 when not registered, 4 without
  // a handler, the handler's answer otherwise (1 when it throws); the result
  // is also stored under "AutomationCmdResult" as signed 16-bit text.
  static uint64_t ExecuteTestCommand(const std::string* name, uint64_t argument, Results* results, void* context);

 private:
  using InitializeFn = uint16_t (*)();
  using FlagFn = uint16_t (*)();
  using PublicLinkFn = uint16_t (*)(uint32_t* value);
  using RegisterFn = void (*)(TestCommandCallback callback, void* context);
  using WriteLoginStatusFn = void (*)(uint16_t, uint16_t, const std::string*);
  using WriteUploadStatusFn = void (*)(uint32_t, const void*, const void*);
  using WritePublicLinkStatusFn = void (*)(uint32_t, const void*, const void*);
  using WriteTextFn = void (*)(const void*);
  using WriteUploadSettingsFn = void (*)(const void*, uint32_t);
  using SetHtmlControlFn = void (*)(void*, uint32_t, uint16_t);

  void Load(const std::u16string& module_path);
  void ClearWriters();
  uint16_t Run(const std::string& name, uint64_t argument, Results* results);

  uint16_t automation_enabled_ = 0;
  win::HMODULE library_ = nullptr;
  uint16_t public_link_enabled_ = 0;
  uint32_t public_link_value_ = 0;
  uint16_t internet_on_ = 1;
  WriteLoginStatusFn write_login_status_ = nullptr;
  WriteUploadStatusFn write_upload_status_ = nullptr;
  WritePublicLinkStatusFn write_public_link_status_ = nullptr;
  WriteTextFn write_error_log_ = nullptr;
  SetHtmlControlFn set_html_control_ = nullptr;
  WriteUploadSettingsFn write_upload_settings_ = nullptr;
  WriteTextFn write_upload_reason_ = nullptr;

  std::mutex mutex_;
  std::condition_variable call_ended_;
  std::map<std::string, TestCommandEntry> commands_;
  struct RunningCall {
    const std::string* name;  // the library's text, alive during the call
    void* context;
    std::thread::id thread;
  };
  std::vector<RunningCall> running_;
};

#endif  // NIMBREL_RUNTIME_AUTOMATION_CAUTOMATIONTESTHOOKS_H_
