/*
 * Records what the client's callbacks report, so that a test on another thread can wait for it and
 * inspect it. The static callbacks turn their arguments into a Call and pass it to Add, which
 * appends under the mutex and wakes WaitFor. Completions and progress find their log through the
 * context pointer, while events go through one process-wide pointer. The readers work on copies
 * from Calls, so they hold no lock while they filter. The free functions at the end take command
 * texts apart and build notification texts with the same percent-encoding.
 */
#include "tests/synchronizer/support/WorkspaceHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <utility>

#include "runtime/uri/UrlCodec.h"

namespace nimbrel::test {
namespace {

constexpr uint32_t kLongMs = 30000;  // only a broken client waits this long
// Atomic because events may arrive on a client thread while a test makes or destroys a log.
std::atomic<WorkspaceHostLog*> g_event_log{nullptr};

std::string Decode(const std::string& text) {
  const UrlDecodedValue value = UrlDecodeAlloc(text.data(), text.size());
  return value ? std::string(value.view()) : std::string();
}

// Every pair of the command, in order.
std::vector<std::pair<std::string, std::string>> Pairs(const std::string& command) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const size_t question = command.find('?');
  if (question == std::string::npos) return pairs;
  size_t at = question + 1;
  // The last pair sets end to the size, so at becomes size + 1 and the loop stops. For "C?a=1", at
  // goes from 2 to 6 with a size of 5.
  while (at <= command.size()) {
    size_t end = command.find('&', at);
    if (end == std::string::npos) end = command.size();
    const std::string pair = command.substr(at, end - at);
    const size_t equals = pair.find('=');
    // Splits at the first "=", so a value may hold more of them. The key is kept undecoded, and a
    // piece without "=" is dropped.
    if (equals != std::string::npos) pairs.emplace_back(pair.substr(0, equals), Decode(pair.substr(equals + 1)));
    at = end + 1;
  }
  return pairs;
}

std::string Encode(const std::string& text) {
  // Percent-encoding can triple a byte, so this is room for the worst case and one more. The call
  // replaces length with the size used, to which out is then cut.
  uint64_t length = 3 * text.size() + 1;
  std::string out(length, '\0');
  if (UrlEncodeQueryValue(text.data(), text.size(), out.data(), &length) != kUrlCodecDone) return std::string();
  out.resize(length);
  return out;
}

}  // namespace

WorkspaceHostLog::WorkspaceHostLog() { ReceiveEvents(); }

WorkspaceHostLog::~WorkspaceHostLog() {
  WorkspaceHostLog* self = this;
  // Clears the pointer only if it still names this log, so destroying an older log leaves a newer
  // one receiving. The exchange overwrites its first argument on failure, hence the local copy of
  // this.
  g_event_log.compare_exchange_strong(self, nullptr);
}

void WorkspaceHostLog::ReceiveEvents() { g_event_log.store(this); }

void WorkspaceHostLog::OnCompletion(uint32_t code, std::u16string outcome, std::u16string collection_id,
                                    void* context, std::u16string link) {
  Call call(Call::kCompletion, code);
  call.outcome = std::move(outcome);
  call.collection_id = std::move(collection_id);
  call.link = std::move(link);
  static_cast<WorkspaceHostLog*>(context)->Add(std::move(call));
}

uint8_t WorkspaceHostLog::OnProgress(uint32_t code, std::u16string text1, std::u16string text2, void* context) {
  auto* log = static_cast<WorkspaceHostLog*>(context);
  EXPECT_TRUE(text1.empty() && text2.empty());
  std::function<void(uint32_t)> hook;
  {
    // The hook is copied under the lock but run after it is released, because Add and a hook that
    // reads the log take the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(log->mutex_);
    hook = log->on_progress_;
  }
  log->Add(Call(Call::kProgress, code));
  if (hook) hook(code);
  return 1;
}

void WorkspaceHostLog::OnEvent(uint32_t code, const std::string& detail) {
  Call call(Call::kEvent, code);
  call.detail = detail;
  if (WorkspaceHostLog* log = g_event_log.load()) log->Add(std::move(call));
}

void WorkspaceHostLog::SetOnProgress(std::function<void(uint32_t)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_progress_ = std::move(hook);
}

void WorkspaceHostLog::Add(Call call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(call));
  changed_.notify_all();
}

std::vector<WorkspaceHostLog::Call> WorkspaceHostLog::Calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

bool WorkspaceHostLog::WaitFor(Call::Kind kind, size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(kLongMs), [&] {
    // Counts from the log's beginning, not from the start of this wait, so a second completion is
    // awaited with a count of 2.
    size_t seen = 0;
    for (const Call& c : calls_) seen += c.kind == kind;
    return seen >= count;
  });
}

std::vector<uint32_t> WorkspaceHostLog::Codes(Call::Kind kind) {
  std::vector<uint32_t> codes;
  for (const Call& c : Calls()) {
    if (c.kind == kind) codes.push_back(c.code);
  }
  return codes;
}

WorkspaceHostLog::Call WorkspaceHostLog::Completion() {
  std::vector<Call> completions;
  for (const Call& c : Calls()) {
    if (c.kind == Call::kCompletion) completions.push_back(c);
  }
  EXPECT_EQ(completions.size(), 1u);
  // The placeholder lets a test that has already failed go on without reading an empty vector.
  return completions.empty() ? Call(Call::kCompletion, 0) : completions.front();
}

std::string CommandParam(const std::string& command, const std::string& key) {
  for (const auto& [k, v] : Pairs(command)) {
    if (k == key) return v;
  }
  return std::string();
}

bool HasCommandParam(const std::string& command, const std::string& key) {
  for (const auto& pair : Pairs(command)) {
    if (pair.first == key) return true;
  }
  return false;
}

std::string WorkspaceNotification(int type, const std::string& document) {
  // Encoding keeps an "&" or "=" inside the JSON from being read as a pair boundary.
  return "Notification?type=" + std::to_string(type) + "&jsonresponse=" + Encode(document);
}

}  // namespace nimbrel::test
