// Stand-in of the test-automation library NimbrelTest.dll. Built in variants
// (see CMakeLists.txt) that lack one export or refuse initialisation. It
// records every report it gets and runs test commands through the callback
// the program registered when a test asks it to.
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "runtime/automation/CAutomationTestHooks.h"
#include "standins/nimbreltest/NimbrelTestControl.h"

#define NIMBRELTEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Shared by the exports and guarded by its mutex. The flag values here hold until
// NimbrelTest_SetFlags replaces all four. callback and context belong together and are written and
// read under one lock, so that two registrations cannot get mixed.
struct State {
  std::mutex mutex;
  uint16_t automation = 1;
  uint16_t public_link = 0;
  uint32_t public_link_value = 0;
  uint16_t internet = 1;
  CAutomationTestHooks::TestCommandCallback callback = nullptr;
  void* context = nullptr;
  std::string log;
};
State g_state;

// Takes the mutex itself, and std::mutex is not recursive, so the caller must not hold it. Text
// and newline go in under one lock, which keeps the records of parallel calls apart.
void Log(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_state.mutex);
  g_state.log += line;
  g_state.log += '\n';
}

// Gives the address as a decimal number and never reads through the pointer, so a made-up value
// will do: address 0x10 is logged as 16.
std::string Word(const void* value) { return std::to_string(reinterpret_cast<uintptr_t>(value)); }

}  // namespace

NIMBRELTEST_EXPORT uint16_t Initialize() {
#ifdef NIMBRELTEST_INITIALIZE_ZERO
  return 0;
#else
  return 1;
#endif
}

NIMBRELTEST_EXPORT uint16_t IsAutomationEnabled() {
  std::lock_guard<std::mutex> lock(g_state.mutex);
  return g_state.automation;
}

NIMBRELTEST_EXPORT uint16_t IsAutoTestGetPublicLinkEnabled(uint32_t* value) {
  std::lock_guard<std::mutex> lock(g_state.mutex);
  // The value goes out even when the flag answered is 0; a null pointer skips only this write.
  if (value != nullptr) *value = g_state.public_link_value;
  return g_state.public_link;
}

NIMBRELTEST_EXPORT uint16_t IsAutoTestInternetOn() {
  std::lock_guard<std::mutex> lock(g_state.mutex);
  return g_state.internet;
}

#ifndef NIMBRELTEST_NO_REGISTER
NIMBRELTEST_EXPORT void RegisterTestCommandExecuteProc(CAutomationTestHooks::TestCommandCallback callback,
                                                       void* context) {
  std::lock_guard<std::mutex> lock(g_state.mutex);
  // A later registration replaces the earlier one, and a null callback leaves nothing registered.
  g_state.callback = callback;
  g_state.context = context;
}
#endif

NIMBRELTEST_EXPORT void WriteLoginStatusToAutomationTestResultXML(uint16_t status, uint16_t value,
                                                                  const std::string* display_name) {
  // Unlike the pointers logged through Word, display_name is read, so it must be null or point to
  // a live string.
  Log("WriteLoginStatus " + std::to_string(status) + " " + std::to_string(value) + " " +
      (display_name != nullptr ? *display_name : std::string("(null)")));
}

NIMBRELTEST_EXPORT void WriteUploadStatusToAutomationTestResultXML(uint32_t result, const void* file,
                                                                   const void* asset) {
  Log("WriteUploadStatus " + std::to_string(result) + " " + Word(file) + " " + Word(asset));
}

NIMBRELTEST_EXPORT void WritePublicLinkStatusToAutomationTestResultXML(uint32_t result, const void* link,
                                                                       const void* asset) {
  Log("WritePublicLinkStatus " + std::to_string(result) + " " + Word(link) + " " + Word(asset));
}

NIMBRELTEST_EXPORT void WriteErrorLogToAutomationTestResultXML(const void* text) { Log("WriteErrorLog " + Word(text)); }

NIMBRELTEST_EXPORT void WriteUploadSettingsToAutomationTestResultXML(const void* text, uint32_t value) {
  Log("WriteUploadSettings " + Word(text) + " " + std::to_string(value));
}

#ifndef NIMBRELTEST_NO_UPLOAD_REASON
NIMBRELTEST_EXPORT void WriteUploadReasonToAutomationTestResultXML(const void* text) {
  Log("WriteUploadReason " + Word(text));
}
#endif

#ifndef NIMBRELTEST_NO_SET_HTML_CONTROL
NIMBRELTEST_EXPORT void SetHtmlControl(void* control, uint32_t value, uint16_t flag) {
  Log("SetHtmlControl " + Word(control) + " " + std::to_string(value) + " " + std::to_string(flag));
}
#endif

// --- test control
NIMBRELTEST_EXPORT void NimbrelTest_SetFlags(uint16_t automation, uint16_t public_link, uint32_t public_link_value,
                                             uint16_t internet) {
  // One lock for all four, so that IsAutoTestGetPublicLinkEnabled cannot pair a new flag with an
  // old value.
  std::lock_guard<std::mutex> lock(g_state.mutex);
  g_state.automation = automation;
  g_state.public_link = public_link;
  g_state.public_link_value = public_link_value;
  g_state.internet = internet;
}

NIMBRELTEST_EXPORT uint64_t NimbrelTest_Execute(const char* name, uint64_t argument,
                                                std::map<std::string, std::string>* results) {
  CAutomationTestHooks::TestCommandCallback callback;
  void* context;
  {
    // Copies the pair and releases the mutex before the call, because a callback that uses an
    // export taking this mutex would otherwise deadlock.
    std::lock_guard<std::mutex> lock(g_state.mutex);
    callback = g_state.callback;
    context = g_state.context;
  }
  if (callback == nullptr) return UINT64_MAX;
  if (name == nullptr) return callback(nullptr, argument, results, context);
  // Lives only until the callback returns; a callback that needs the name longer has to copy it.
  const std::string command(name);
  return callback(&command, argument, results, context);
}

NIMBRELTEST_EXPORT size_t NimbrelTest_TakeLog(char* buffer, size_t size) {
  std::lock_guard<std::mutex> lock(g_state.mutex);
  const size_t length = g_state.log.size();
  if (buffer != nullptr && size > 0) {
    // Keeps one byte for the NUL: with 10 characters logged and size 4, three are copied and the
    // answer is 10. An answer of size or more means the text was cut.
    const size_t n = length < size - 1 ? length : size - 1;
    std::memcpy(buffer, g_state.log.data(), n);
    buffer[n] = '\0';
  }
  // Clears the whole log, also after a cut copy or a null buffer, so a second call cannot fetch
  // the rest.
  g_state.log.clear();
  return length;
}
