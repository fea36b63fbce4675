/*
 * Creates one shared workspace through the bridge and reports on it from the calling thread. The
 * callbacks only store what they are given in a Job and signal it; RunWorkspace waits on that Job,
 * prints the progress, then the completion, then the events. Completion and progress find the Job
 * through their context pointer, events through g_job. The Job's mutex guards everything the two
 * sides share.
 */
#include "standins/host/WorkspaceCommand.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "platform/text/utf.h"
#include "standins/host/TerminalText.h"

namespace {

namespace fs = std::filesystem;

// What the library's threads handed over, for the printing thread.
struct Job {
  // Guards every other field below; changed is signalled after each update made under it.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint32_t> progress;
  bool done = false;
  uint32_t code = 0;
  std::string outcome, collection_id, link;
  std::vector<std::pair<uint32_t, std::string>> events;
};

// Events carry no context: the one job of this run.
std::atomic<Job*> g_job{nullptr};

std::string Narrow(const std::u16string& s) { return nimbrel::text::Utf16ToUtf8(s); }

void OnCompletion(uint32_t code, std::u16string outcome, std::u16string collection_id, void* context,
                  std::u16string link) {
  auto* job = static_cast<Job*>(context);
  std::lock_guard<std::mutex> lock(job->mutex);
  // Set under the same lock as the result fields, so a reader that sees done also sees the code,
  // the texts and the link.
  job->done = true;
  job->code = code;
  job->outcome = Narrow(outcome);
  job->collection_id = Narrow(collection_id);
  job->link = Narrow(link);
  job->changed.notify_all();
}

// Only the code is kept, in order of arrival; the two texts are dropped.
uint8_t OnProgress(uint32_t code, std::u16string, std::u16string, void* context) {
  auto* job = static_cast<Job*>(context);
  std::lock_guard<std::mutex> lock(job->mutex);
  job->progress.push_back(code);
  job->changed.notify_all();
  return 1;
}

void OnEvent(uint32_t code, const std::string& detail) {
  // Null until a run has stored its Job, and such an event is dropped.
  Job* job = g_job.load();
  if (job == nullptr) return;
  std::lock_guard<std::mutex> lock(job->mutex);
  job->events.emplace_back(code, detail);
  job->changed.notify_all();
}

const char* ProgressText(uint32_t code) {
  switch (code) {
    case 15: return "request accepted";
    case 30: return "creating the collection";
    case 60: return "collection created, asking for its link";
    case 90: return "share link received";
    default: return "progress";
  }
}

const char* FinishText(uint32_t code) {
  switch (code) {
    case 12: return "ready";
    case 13: return "the synchronizer is not available";
    case 20: return "the provisioning reports an error";
    case 21: return "no more workspaces may be created";
    case 22: return "the collection was not created";
    case 23: return "no share link came";
    case 28: return "no answer within a minute";
    case 29: return "a step after the creation failed";
    default: return "ended";
  }
}

const char* EventText(uint32_t code) {
  switch (code) {
    case 24: return "workflow error";
    case 25: return "error";
    case 26: return "overview ready";
    case 27: return "file added";
    case 30: return "a file was not handed over";
    default: return "event";
  }
}

// Files with an outcome: added, or named by an error record.
size_t FileEvents(const Job& job) {
  size_t n = 0;
  // Each comparison adds 0 or 1: events 27, 26 and 25 give 2. Records are counted, not distinct
  // files.
  for (const auto& event : job.events) n += event.first == 27 || event.first == 24 || event.first == 25;
  return n;
}

}  // namespace

int RunWorkspace(IServerBridge& bridge, const WorkspaceOptions& options) {
  // Never freed: a late call from the library's threads still finds it.
  Job& job = *new Job;
  // Stored before the callback is set, so the first event already finds the Job.
  g_job.store(&job);
  bridge.SetEventCallback(&OnEvent);
  std::vector<std::u16string> files;
  for (const std::string& given : options.files) {
    std::error_code ec;
    // Absolute and without dot segments, so the path no longer depends on this process's working
    // directory: "a/../b.txt" in /tmp becomes "/tmp/b.txt".
    files.push_back(nimbrel::text::Utf8ToUtf16(fs::absolute(given, ec).lexically_normal().string()));
  }
  std::printf("creating the shared workspace \"%s\" from %zu file%s\n", Printable(options.name).c_str(),
              files.size(), files.size() == 1 ? "" : "s");
  // Flushed so that the line shows before the blocking calls, also when stdout is a pipe.
  std::fflush(stdout);
  // A modifiable copy, since options is const; an empty type is passed as a null pointer.
  std::string view_type = options.view_type;
  const uint32_t started = bridge.CreateSharedWorkspace(nimbrel::text::Utf8ToUtf16(options.name), &OnCompletion,
                                                        &job, &files, &OnProgress,
                                                        view_type.empty() ? nullptr : &view_type);
  if (started != kSendOk) {
    std::printf("  not started: code %u\n", started);
    bridge.SetEventCallback(nullptr);
    return 3;
  }

  // The library's watchdog ends the request within a minute; this wait is
  // bounded all the same.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Number of progress codes already printed. The wait compares it with the vector's size, so
  // codes that came before the wait are not missed.
  size_t shown = 0;
  std::unique_lock<std::mutex> lock(job.mutex);
  for (;;) {
    // Gives the predicate's value, so false means the deadline passed with nothing new. The
    // deadline is fixed once; progress does not extend it.
    const bool woken = job.changed.wait_until(lock, deadline, [&] { return job.done || job.progress.size() > shown; });
    // Runs before the check of done, so progress that arrived together with the completion is
    // still printed.
    for (; shown < job.progress.size(); ++shown) {
      std::printf("  %2u %s\n", job.progress[shown], ProgressText(job.progress[shown]));
    }
    if (job.done) break;
    if (!woken) {
      std::printf("  no completion came\n");
      return 1;
    }
    std::fflush(stdout);
  }
  if (job.code == 12) {
    std::printf("  %u %s: %s\n", job.code, FinishText(job.code), Printable(job.link).c_str());
  } else {
    std::printf("  %u %s\n", job.code, FinishText(job.code));
  }
  std::printf("  collection: %s\n", job.collection_id.empty() ? "(none)" : Printable(job.collection_id).c_str());
  std::printf("  outcome:    %s\n", Printable(job.outcome).c_str());
  std::fflush(stdout);
  // Only a ready workspace is waited on for file events. The wait ends early once there are as
  // many outcomes as files; with no files it ends at once.
  if (job.code == 12) {
    // The files are added after the link came.
    job.changed.wait_for(lock, std::chrono::seconds(options.event_wait_seconds),
                         [&] { return FileEvents(job) >= files.size(); });
  }
  std::printf("events\n");
  for (const auto& [code, detail] : job.events) {
    std::printf("  %u %s%s\n", code, EventText(code), detail.empty() ? "" : (" (" + Printable(detail) + ")").c_str());
  }
  if (job.events.empty()) std::printf("  (none)\n");
  // OnEvent takes this mutex too, so it is released before the bridge is called again.
  lock.unlock();
  bridge.SetEventCallback(nullptr);
  std::printf("workflow failed in this process: %s\n", bridge.HasWorkspaceWorkflowFailed() ? "yes" : "no");
  return job.code == 12 ? 0 : 1;
}
