#include "standins/host/SendCommand.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/text/utf.h"
#include "platform/user/user.h"
#include "standins/host/ProgressDisplay.h"
#include "standins/host/TerminalText.h"

namespace {

namespace fs = std::filesystem;

std::atomic<bool> g_interrupted{false};

void OnInterrupt(int) { g_interrupted.store(true); }

std::u16string Wide(const std::string& s) { return nimbrel::text::Utf8ToUtf16(s); }
std::string Narrow(const std::u16string& s) { return nimbrel::text::Utf16ToUtf8(s); }
// What the service or the file system gave, as it may be printed.
std::string Shown(const std::u16string& s) { return Printable(Narrow(s)); }

struct FileJob {
  std::string path;  // absolute
  std::u16string wide_path;
  std::u16string upload_path;  // what the upload is given: the file, or its staged link
  std::string name;  // printable
  uint64_t size = 0;
  size_t bar = 0;
  bool skipped = false;

  bool link_done = false;
  uint32_t link_code = 0;
  std::u16string asset_id, public_link, link_token;

  // Written by the thread that ends the upload, `upload_done` last.
  std::atomic<bool> upload_done{false};
  uint32_t upload_code = 0;
  bool upload_shown = false;  // its bar finished (on this thread)

  bool parcel_done = false;
  uint32_t parcel_code = 0;
  std::u16string preview_url;
  uint8_t under_review = 0;
  std::string document_type;

  bool invitation_done = false;
  uint32_t invitation_code = 0;
};

// A message-only window of the host's thread. A completion that arrives on
// another thread posts WM_NULL to it, so the pump wakes for it at once.
class WakeWindow {
 public:
  WakeWindow()
      : window_(win::CreateWindowExW(0, u"Static", nullptr, 0, 0, 0, 0, 0, win::HWND_MESSAGE, nullptr, nullptr,
                                     nullptr)) {}
  ~WakeWindow() {
    if (window_ != nullptr) win::DestroyWindow(window_);
  }
  WakeWindow(const WakeWindow&) = delete;
  WakeWindow& operator=(const WakeWindow&) = delete;

  // Any thread. Without the window the pump still looks within its period.
  void Wake() const {
    if (window_ != nullptr) win::PostMessageW(window_, win::WM_NULL, 0, 0);
  }

 private:
  const win::HWND window_;
};

struct Job {
  std::vector<std::unique_ptr<FileJob>> files;
  std::unique_ptr<ProgressDisplay> display;
  bool block = false;
  WakeWindow wake;

  FileJob* Find(const std::u16string& upload_path) {
    for (auto& f : files) {
      if (f->upload_path == upload_path) return f.get();
    }
    return nullptr;
  }
};

// Reachable to the end, so a leak checker knows it is kept on purpose.
std::atomic<Job*> g_send_job{nullptr};

// The PDF-creation add-in for spreadsheets, which always sends by block
// upload.
constexpr SourceApplication kBlockUploadSource = 5;

// A block upload ends with a workflow code: 12 (a notification) and 14 (a
// poll) bring the asset id; the rest are failures.
constexpr uint32_t kBlockDone = 12;
constexpr uint32_t kBlockPolledWithAsset = 14;
constexpr uint32_t kBlockWithoutAsset = 16;

// The folder the attachments are handed over from, removed with what the
// synchronizer left in it.
class StagingFolder {
 public:
  StagingFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/nimbrel-host-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~StagingFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  // The file under its own name in a folder of its own: a hard link, or a
  // copy where no link can be made; empty when neither worked.
  std::string Stage(const std::string& file) {
    if (path_.empty()) return std::string();
    const fs::path folder = path_ / std::to_string(++count_);
    const fs::path staged = folder / fs::path(file).filename();
    std::error_code ec;
    if (!fs::create_directory(folder, ec)) return std::string();
    fs::create_hard_link(file, staged, ec);
    if (ec) {
      ec.clear();
      fs::copy_file(file, staged, ec);
      if (ec) return std::string();
    }
    return staged.string();
  }

 private:
  fs::path path_;
  unsigned count_ = 0;
};

void OnLink(uint32_t code, std::u16string& asset_id, std::u16string& link, std::u16string& token, void* context) {
  auto* file = static_cast<FileJob*>(context);
  file->link_code = code;
  file->asset_id = asset_id;
  file->public_link = link;
  file->link_token = token;
  file->link_done = true;
}

// On the transfer's worker thread.
uint8_t OnProgress(uint32_t percent, std::u16string path, std::u16string, void* context) {
  auto* job = static_cast<Job*>(context);
  if (FileJob* file = job->Find(path)) job->display->Update(file->bar, percent);
  return g_interrupted.load() ? 0 : 1;
}

// On the host's thread for a REST upload, on the synchronizer client's for
// a block upload; the bar is finished on the host's thread.
void OnUploaded(uint32_t code, std::u16string path, std::u16string, void* context, std::u16string asset_id) {
  auto* job = static_cast<Job*>(context);
  FileJob* file = job->Find(path);
  if (file == nullptr || file->upload_done.load()) return;
  const bool ok = job->block ? code == kBlockDone || code == kBlockPolledWithAsset : code == kSendOk;
  if (ok && !asset_id.empty()) file->asset_id = asset_id;
  // The reserved asset, or the one the upload names: a parcel needs one.
  file->upload_code = !ok ? code : file->asset_id.empty() ? kBlockWithoutAsset : kSendOk;
  file->upload_done.store(true);
  // On the host's own thread the pump returns after this callback anyway.
  job->wake.Wake();
}

void OnParcel(uint32_t code, std::u16string&, std::u16string& preview_url, uint8_t under_review, void* context,
              std::string* document_type) {
  auto* file = static_cast<FileJob*>(context);
  file->parcel_code = code;
  file->preview_url = preview_url;
  file->under_review = under_review;
  file->document_type = document_type != nullptr ? *document_type : std::string();
  file->parcel_done = true;
}

void OnInvitation(uint32_t code, std::u16string&, std::u16string&, std::u16string&, void* context) {
  auto* file = static_cast<FileJob*>(context);
  file->invitation_code = code;
  file->invitation_done = true;
}

// The step that kept the file from being sent, with its outcome; empty when
// it was sent.
std::string FailedStep(const FileJob& f, bool invited) {
  if (f.skipped) return "not readable or not allowed";
  if (f.upload_code != kSendOk) return "upload: " + DescribeResult(f.upload_code);
  if (f.parcel_code != kSendOk) return "parcel: " + DescribeResult(f.parcel_code);
  if (invited && f.invitation_code != kSendOk) return "invitation: " + DescribeResult(f.invitation_code);
  return std::string();
}

// Serves this thread's messages until `done`, which is checked after every
// message, so the wait ends with the callback that ends it. The interrupt
// and, with `display`, the bars (whose progress comes on other threads) are
// looked at every 100 ms. Stops early on an interrupt, unless
// `through_interrupt`: then it waits a while longer for the cancelled
// uploads to report (one waiting for its answer has no progress left to
// cancel; deleting the bridge ends it).
bool Pump(const std::function<bool()>& done, ProgressDisplay* display, bool through_interrupt) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kPeriod(100);
  Clock::time_point interrupted{};
  Clock::time_point next_look = Clock::now() + kPeriod;
  while (!done()) {
    const Clock::time_point now = Clock::now();
    if (now >= next_look) {
      next_look = now + kPeriod;
      if (display != nullptr) display->Render();
    }
    if (g_interrupted.load()) {
      if (!through_interrupt) return false;
      if (interrupted == Clock::time_point{}) interrupted = now;
      if (now - interrupted > std::chrono::seconds(3)) return false;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_look - now).count();
    win::PumpUntilDispatched(static_cast<uint32_t>(std::clamp<int64_t>(left, 0, kPeriod.count())));
  }
  if (display != nullptr) display->Render();
  return true;
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The parcel's id is the last segment of its preview address: the parcel
// callback names no id of its own.
std::u16string ParcelIdOf(const std::u16string& preview_url) {
  std::u16string url = preview_url.substr(0, preview_url.find_first_of(u"?#"));
  while (!url.empty() && url.back() == u'/') url.pop_back();
  const size_t slash = url.rfind(u'/');
  return slash == std::u16string::npos ? std::u16string() : url.substr(slash + 1);
}

}  // namespace

void InstallInterruptHandler() {
  struct sigaction action {};
  action.sa_handler = &OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;  // a second interrupt ends the program
  sigaction(SIGINT, &action, nullptr);
}

std::string DescribeResult(uint32_t code) {
  switch (code) {
    case kSendOk: return "ok";
    case kSendFailed: return "failed (1)";
    case kSendRequestNotBuilt: return "request not built (2)";
    case kSendEmptyBaseUri: return "no service address (3)";
    case kSendBadArgument: return "refused (4)";
    case kSendHttpFailure: return "HTTP failure (7)";
    case kSendNotSignedIn: return "not signed in (8)";
    case kSendNetworkUnavailable: return "the network or the service could not be reached (9)";
    case kSendCancelled: return "cancelled (10)";
    case kSendDiscoveryGone: return "service gone (11)";
    case kSendAnswerUnreadable: return "answer unreadable (19)";
    case 13: return "the synchronizer could not be reached (13)";
    case 15: return "no answer from the synchronizer (15)";
    case 16: return "uploaded, but no asset was named (16)";
    case 17: return "the synchronizer made no job for it (17)";
    case 18: return "the synchronizer's upload failed (18)";
    default: return "code " + std::to_string(code);
  }
}

int RunSend(IServerBridge& bridge, const SendOptions& options) {
  std::printf("connecting\n");
  std::fflush(stdout);
  // The first request of the process, on this thread: its completions come here.
  const uint32_t connected = bridge.Connect();
  if (connected != kSendOk) {
    std::printf("  connect: %s\n", DescribeResult(connected).c_str());
    return 3;
  }
  std::u16string name, email;
  const bool has_name = bridge.GetUserDisplayName(&name);
  bridge.GetUserEmail(&email);
  if (has_name) {
    std::printf("  signed in as %s <%s>\n", Shown(name).c_str(), Shown(email).c_str());
  } else {
    std::printf("  signed in as %s\n", Shown(email).c_str());
  }
  const bool individuals = bridge.CanSendToIndividuals();
  std::printf("  may send to individuals: %s; sharing restricted: %s\n", individuals ? "yes" : "no",
              bridge.IsSharingRestricted() ? "yes" : "no");

  // Never freed: a block upload's late callback (after Ctrl-C) arrives on
  // the synchronizer client's thread and must still find it.
  Job& job = *new Job;
  g_send_job.store(&job);
  job.display = std::make_unique<ProgressDisplay>(stdout, isatty(STDOUT_FILENO) != 0);
  job.block = options.block;
  StagingFolder staging;
  std::printf("checking %zu file%s\n", options.files.size(), options.files.size() == 1 ? "" : "s");
  for (const std::string& given : options.files) {
    auto file = std::make_unique<FileJob>();
    std::error_code ec;
    file->path = fs::absolute(given, ec).lexically_normal().string();
    file->wide_path = Wide(file->path);
    file->upload_path = file->wide_path;
    file->name = Printable(fs::path(file->path).filename().string());
    file->size = fs::file_size(file->path, ec);
    std::string extension = Lower(fs::path(file->path).extension().string());
    if (!extension.empty()) extension.erase(0, 1);
    if (ec) {
      std::printf("  %s: cannot be read\n", file->name.c_str());
      file->skipped = true;
    } else if (!bridge.IsFileExtensionAllowed(extension)) {
      std::printf("  %s: files of type \"%s\" may not be sent from this account\n", file->name.c_str(),
                  Printable(extension).c_str());
      file->skipped = true;
    } else {
      std::printf("  %s: %s\n", file->name.c_str(), FormatBytes(static_cast<double>(file->size)).c_str());
    }
    job.files.push_back(std::move(file));
  }

  std::printf("instant links\n");
  for (auto& f : job.files) {
    if (f->skipped) continue;
    std::u16string unused_asset, unused_link;
    const uint32_t started = bridge.CreatePublicLink(&unused_asset, &f->wide_path, &unused_link, 1, &OnLink, f.get(),
                                                     0, options.review ? 1 : 0, std::string());
    if (started != kSendOk) {
      f->link_done = true;
      f->link_code = started;
    }
  }
  if (!Pump([&] {
        for (auto& f : job.files) {
          if (!f->skipped && !f->link_done) return false;
        }
        return true;
      },
      nullptr, false)) {
    std::printf("interrupted\n");
    return 130;
  }
  for (auto& f : job.files) {
    if (f->skipped) continue;
    if (f->link_code == kSendOk) {
      std::printf("  %s -> %s\n", f->name.c_str(), Shown(f->public_link).c_str());
    } else {
      std::printf("  %s: no instant link, %s; uploading as a new file\n", f->name.c_str(),
                  DescribeResult(f->link_code).c_str());
    }
  }

  UploadFilesRequest upload;
  upload.async = 1;
  if (options.block) upload.source_application = kBlockUploadSource;
  for (auto& f : job.files) {
    if (f->skipped) continue;
    if (options.block) {
      const std::string staged = staging.Stage(f->path);
      if (staged.empty()) {
        std::printf("  %s: cannot be handed to the synchronizer\n", f->name.c_str());
        f->skipped = true;
        continue;
      }
      f->upload_path = Wide(staged);
    }
    f->bar = job.display->Add(f->name, f->size);
    upload.file_paths.push_back(f->upload_path);
    // The upload fills the asset the link reserved.
    if (f->link_code == kSendOk && !f->asset_id.empty()) upload.replace_asset_ids[f->upload_path] = f->asset_id;
  }
  // On this thread: a bar is finished once its upload has ended.
  auto uploads_ended = [&] {
    bool all = true;
    for (auto& f : job.files) {
      if (f->skipped) continue;
      if (!f->upload_done.load()) {
        all = false;
      } else if (!f->upload_shown) {
        f->upload_shown = true;
        job.display->Finish(f->bar, f->upload_code == kSendOk ? "done" : DescribeResult(f->upload_code));
      }
    }
    return all;
  };
  if (!upload.file_paths.empty()) {
    std::printf("uploading %zu file%s%s\n", upload.file_paths.size(), upload.file_paths.size() == 1 ? "" : "s",
                options.block ? " by block upload through the synchronizer" : "");
    job.display->Start();
    job.display->Render();
    const uint32_t uploading = bridge.UploadFiles(upload, &OnUploaded, &OnProgress, &job);
    // Files that never went out were reported already; a pre-check failure
    // reports none.
    if (uploading != kSendOk) {
      bool any = false;
      for (auto& f : job.files) any = any || f->upload_done;
      if (!any) {
        // Refused before any file: each still ends, and gets its line below.
        std::printf("  upload: %s\n", DescribeResult(uploading).c_str());
        for (auto& f : job.files) {
          if (f->skipped) continue;
          f->upload_code = uploading;
          f->upload_done.store(true);
        }
      }
    }
    Pump(uploads_ended, job.display.get(), true);
  }
  if (g_interrupted.load()) {
    std::printf("interrupted: uploads cancelled\n");
    return 130;
  }

  std::printf("parcels%s\n", options.review ? " (for review)" : "");
  for (auto& f : job.files) {
    if (f->skipped || f->upload_code != kSendOk) continue;
    const uint32_t started =
        bridge.CreateParcel(&f->asset_id, &f->wide_path, nullptr, 1, &OnParcel, f.get(), 0, options.review ? 1 : 0,
                            std::string(), &f->link_token, 0);
    if (started != kSendOk) {
      f->parcel_done = true;
      f->parcel_code = started;
    }
  }
  if (!Pump([&] {
        for (auto& f : job.files) {
          if (!f->skipped && f->upload_code == kSendOk && !f->parcel_done) return false;
        }
        return true;
      },
      nullptr, false)) {
    std::printf("interrupted\n");
    return 130;
  }
  for (auto& f : job.files) {
    if (f->skipped || f->upload_code != kSendOk) continue;
    if (f->parcel_code == kSendOk) {
      std::printf("  %s: %s%s\n", f->name.c_str(), f->under_review ? "reviewed and ready" : "ready",
                  f->document_type.empty() ? "" : (" (" + Printable(f->document_type) + ")").c_str());
    } else {
      std::printf("  %s: %s\n", f->name.c_str(), DescribeResult(f->parcel_code).c_str());
    }
  }

  if (!options.recipients.empty()) {
    std::printf("invitations\n");
    std::vector<std::string> recipients = options.recipients;
    for (auto& f : job.files) {
      if (f->skipped || f->upload_code != kSendOk || f->parcel_code != kSendOk) continue;
      std::u16string parcel_id = ParcelIdOf(f->preview_url);
      const uint32_t started = bridge.SendInvitation(&parcel_id, &recipients, 1, &OnInvitation, 0, f.get());
      if (started != kSendOk) {
        f->invitation_done = true;
        f->invitation_code = started;
      }
    }
    if (!Pump([&] {
          for (auto& f : job.files) {
            if (!f->skipped && f->upload_code == kSendOk && f->parcel_code == kSendOk && !f->invitation_done) {
              return false;
            }
          }
          return true;
        },
        nullptr, false)) {
      std::printf("interrupted\n");
      return 130;
    }
    std::string list;
    for (const std::string& r : recipients) list += (list.empty() ? "" : ", ") + Printable(r);
    for (auto& f : job.files) {
      if (!f->invitation_done) continue;
      std::printf("  %s: %s\n", f->name.c_str(),
                  f->invitation_code == kSendOk ? ("invited " + list).c_str()
                                                : DescribeResult(f->invitation_code).c_str());
    }
  }

  std::printf("links a mail would carry\n");
  int status = 0;
  for (auto& f : job.files) {
    const std::string failed = FailedStep(*f, !options.recipients.empty());
    if (!failed.empty()) {
      std::printf("  %s: not sent (%s)\n", f->name.c_str(), failed.c_str());
      status = 1;
      continue;
    }
    // The instant link goes into the mail as soon as it exists; without one
    // the mail carries the parcel's preview.
    const std::u16string& link = f->public_link.empty() ? f->preview_url : f->public_link;
    std::printf("  %s: %s\n", f->name.c_str(), Shown(link).c_str());
    std::printf("  %*s  preview %s\n", static_cast<int>(f->name.size()), "", Shown(f->preview_url).c_str());
  }
  return status;
}
