// A host's side of shared-workspace requests for tests: what its
// completion, progress and event callbacks saw, in order and from whichever
// thread, and the texts a test reads from commands or sends as
// notifications.
#ifndef NIMBREL_TESTS_SYNCHRONIZER_SUPPORT_WORKSPACEHOST_H_
#define NIMBREL_TESTS_SYNCHRONIZER_SUPPORT_WORKSPACEHOST_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace nimbrel::test {

class WorkspaceHostLog {
 public:
  struct Call {
    enum Kind { kProgress, kCompletion, kEvent };
    Call(Kind kind, uint32_t code) : kind(kind), code(code) {}
    Kind kind;
    uint32_t code;
    std::u16string outcome, collection_id, link;  // completions
    std::string detail;                           // events
  };

  WorkspaceHostLog();
  // Also withdraws itself as the event log.
  ~WorkspaceHostLog();

  // The callbacks; the context is the log. Events carry no context: they go
  // to the log last made (or set with ReceiveEvents).
  static void OnCompletion(uint32_t code, std::u16string outcome, std::u16string collection_id, void* context,
                           std::u16string link);
  static uint8_t OnProgress(uint32_t code, std::u16string text1, std::u16string text2, void* context);
  static void OnEvent(uint32_t code, const std::string& detail);
  void ReceiveEvents();

  // Runs inside the progress callback (on the thread that reports it).
  void SetOnProgress(std::function<void(uint32_t code)> hook);

  std::vector<Call> Calls();
  // Waits (long) until `count` calls of `kind` came.
  bool WaitFor(Call::Kind kind, size_t count);
  // The codes of the calls of `kind`, in order.
  std::vector<uint32_t> Codes(Call::Kind kind);
  // The only completion; fails the test unless there is exactly one.
  Call Completion();

 private:
  void Add(Call call);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  std::function<void(uint32_t)> on_progress_;
};

// The value of `key` in a command's text, percent-decoded; empty when absent.
std::string CommandParam(const std::string& command, const std::string& key);
// Whether the command's text has the pair at all.
bool HasCommandParam(const std::string& command, const std::string& key);
// A notification of `type` carrying `document` as its "jsonresponse".
std::string WorkspaceNotification(int type, const std::string& document);

}  // namespace nimbrel::test

#endif  // NIMBREL_TESTS_SYNCHRONIZER_SUPPORT_WORKSPACEHOST_H_
