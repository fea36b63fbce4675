/*
 * Runs uploads in the background once a SetState command sets a resource to "operate". The handler
 * from Install calls Start, which gives a pending job its own thread; Run there takes the script
 * settings, lets Upload stream the file, records the outcome and then notifies. mutex_ guards the
 * job list, the set of started jobs and the stopping flag, and is not held during a transfer.
 * Install has to come before commands are answered, and Stop joins the threads before the members
 * they use go away.
 */
#include "standins/synchronizer/BlockUploads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include "standins/synchronizer/Discovery.h"

namespace nimbrel::sync {
namespace {

constexpr char kApiClientId[] = "BrevantQuillSync";
constexpr char kVeltrixType[] = "application/vnd.brevant.veltrix+json;version=1";
constexpr char kUploadBaseCache[] = "upload_base";

std::string Param(const Params& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

// The operation's file path and name come encoded once more.
bool DecodedOnce(const Params& params, const std::string& key, std::string* out) {
  // ParseCommand has already decoded the values once, so "a%2520b" in the command text is "a%20b"
  // in the parameters and "a b" after this call. A malformed escape or an empty result counts as
  // no value.
  return PercentDecode(Param(params, key), out) && !out->empty();
}

std::string JsonText(const std::string& text) {
  // The replace handler turns bytes that are not valid UTF-8 into U+FFFD; the default handler
  // would throw, and an exception that leaves a job's thread ends the process.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// As a quoted multipart filename: '"' and '\' escaped, CR and LF as '_'.
std::string QuotedName(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '\r' || c == '\n') {
      out.push_back('_');
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string NewBoundary() {
  std::random_device random;
  static const char kHex[] = "0123456789abcdef";
  std::string boundary = "----BrevantQuillSync";
  for (int i = 0; i < 24; ++i) boundary.push_back(kHex[random() & 15]);
  return boundary;
}

// The body: the metadata and file part headers, the file's bytes read as
// they are sent, the closing. The file must keep the size it had.
class MultipartBody {
 public:
  MultipartBody(std::string head, int fd, uint64_t file_size, std::string tail)
      : head_(std::move(head)), fd_(fd), file_size_(file_size), tail_(std::move(tail)) {}
  uint64_t size() const { return head_.size() + file_size_ + tail_.size(); }

  // Each call copies from one section only, so it may return less than `room`; once the tail is
  // used up it returns 0. With a head of 300 bytes and a file of 1000, offset 1300 is the tail's
  // first byte.
  long Read(char* buffer, size_t room) {
    size_t written = 0;
    if (offset_ < head_.size()) {
      written = std::min(room, head_.size() - static_cast<size_t>(offset_));
      std::memcpy(buffer, head_.data() + offset_, written);
    } else if (offset_ < head_.size() + file_size_) {
      const uint64_t left = head_.size() + file_size_ - offset_;
      ssize_t n;
      do {
        n = ::read(fd_, buffer, static_cast<size_t>(std::min<uint64_t>(room, left)));
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return -1;  // an error, or the file shrank
      written = static_cast<size_t>(n);
    } else {
      const size_t at = static_cast<size_t>(offset_ - head_.size() - file_size_);
      written = std::min(room, tail_.size() - at);
      std::memcpy(buffer, tail_.data() + at, written);
    }
    offset_ += written;
    return static_cast<long>(written);
  }

 private:
  const std::string head_;
  const int fd_;
  const uint64_t file_size_;
  const std::string tail_;
  uint64_t offset_ = 0;
};

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  const int fd_;
};

}  // namespace

BlockUploads::BlockUploads(SyncState& state, Notifier& notifier, Journal& journal, ControlScript& control)
    : state_(state), notifier_(notifier), journal_(journal), control_(control), client_(kApiClientId) {}

BlockUploads::~BlockUploads() { Stop(); }

void BlockUploads::Install(CommandTable& table) {
  // Add replaces the handler already stored under this name, so the table's plain SetState gives
  // way to one that also starts jobs. The lambda keeps `this`, so the table must not answer
  // commands after this object is gone.
  table.Add("SetState", [this](const Command& c, HandlerContext& x) -> ReplyPairs {
    const std::string id_text = c.params.count("id") ? c.params.at("id") : std::string();
    const std::string verb = c.params.count("state") ? c.params.at("state") : std::string();
    // The order matters: std::stoull throws on empty or non-numeric text, so those tests come
    // first. Ten digits cannot overflow it, and 9999999999 passes the length test but fails the
    // range test.
    if (id_text.empty() || id_text.size() > 10 || id_text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoull(id_text) == 0 || std::stoull(id_text) > UINT32_MAX) {
      return {{"status", "ERROR"}};
    }
    const uint32_t id = static_cast<uint32_t>(std::stoull(id_text));
    if (!x.state.SetState(id, verb)) return {{"status", "ERROR"}};
    if (verb == "operate") Start(id);
    return {{"status", "OK"}};
  });
}

void BlockUploads::Stop() {
  std::vector<std::unique_ptr<Job>> jobs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock that Start takes, so a Start either put its job in the list being swapped
    // out or sees the flag and starts none.
    stopping_ = true;
    stopped_.notify_all();
    jobs.swap(jobs_);
  }
  client_.Stop();
  // Joined without the lock, because a job waking in Sleep has to take mutex_ again before it can
  // return.
  for (auto& job : jobs) job->thread.join();
}

bool BlockUploads::Sleep(int milliseconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !stopped_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return stopping_; });
}

void BlockUploads::Start(uint32_t id) {
  const std::optional<Resource> resource = state_.Find(id);
  if (!resource || resource->operations.empty()) return;
  const ResourceOperation& operation = resource->operations.back();
  if (Param(operation.params, "operation_identifier") != "BlockUploadJob" || operation.status != "PENDING") return;
  std::lock_guard<std::mutex> lock(mutex_);
  // The operation count tells one job of a resource from the next: a repeated "operate" on {7, 1}
  // is ignored, while a second operation makes it {7, 2} and may run.
  if (stopping_ || !started_.insert({id, resource->operations.size()}).second) return;
  // Finished threads are joined here, so the list does not grow with each upload; done is set as
  // the thread's last step, which keeps the join short.
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if ((*it)->done.load()) {
      (*it)->thread.join();
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
  auto job = std::make_unique<Job>();
  Job* j = job.get();
  // The parameters are copied because `resource` ends with this call. The Job lives on the heap,
  // so `j` stays valid when the vector moves its pointers.
  j->thread = std::thread([this, id, j, params = operation.params] {
    Run(id, params);
    j->done.store(true);
  });
  jobs_.push_back(std::move(job));
}

void BlockUploads::Run(uint32_t id, const Params& operation) {
  std::string error;
  // The settings are copied once, so a script edited during the upload does not change this job. A
  // new script that fails to parse is ignored here, and the last good one applies.
  const BlockUploadScript script = control_.Current(&error)->block_upload;
  if (script.delay_ms > 0 && !Sleep(script.delay_ms)) return;
  journal_.Write("block_upload", {{"id", id}, {"step", "start"}, {"run", script.run}});
  if (script.run == "never") return;  // stays pending, and says nothing

  Outcome outcome;
  if (script.run == "fail") {
    outcome.reason = "scripted failure";
  } else {
    outcome = Upload(id, operation, script);
  }
  // Recorded before the notification, so that a client which asks for the result on hearing it
  // finds the outcome in place.
  Record(id, outcome);
  if (outcome.ok) {
    journal_.Write("block_upload",
                   {{"id", id}, {"step", "done"}, {"status", outcome.status}, {"asset_id", outcome.asset_id}});
  } else {
    journal_.Write("block_upload",
                   {{"id", id}, {"step", "failed"}, {"status", outcome.status}, {"reason", outcome.reason}});
  }
  if (!script.notify) return;
  if (outcome.ok) {
    notifier_.Send(0, {{"resourceID", std::to_string(id)},
                       {"jsonresponse", nlohmann::json{{"asset_id", outcome.asset_id}}.dump()}});
  } else {
    notifier_.Send(script.failure_type, {{"resourceID", std::to_string(id)}});
  }
}

BlockUploads::Outcome BlockUploads::Upload(uint32_t id, const Params& operation, const BlockUploadScript& script) {
  Outcome outcome;
  std::string path, name;
  const std::string token = Param(operation, "req_accessToken");
  const std::string asset_id = Param(operation, "req_assetId");
  if (!DecodedOnce(operation, "req_handle", &path) || !DecodedOnce(operation, "req_filename", &name)) {
    outcome.reason = "the operation names no file";
    return outcome;
  }
  if (token.empty()) {
    outcome.reason = "the operation holds no access token";
    return outcome;
  }
  // PercentEncode leaves dots as they are, so these two would become path segments that URL
  // handling resolves away from "assets/". A slash needs no such test, as it becomes %2F.
  if (asset_id == "." || asset_id == "..") {
    outcome.reason = "the asset id names no asset";
    return outcome;
  }
  std::string base;
  if (!UploadBase(token, &base, &outcome.reason)) return outcome;

  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The fstat looks at the
  // descriptor, so type, size and inode belong to the very file that is then read.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat opened {};
  if (file.get() < 0 || fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
    outcome.reason = "the file cannot be read";
    return outcome;
  }
  const uint64_t file_size = static_cast<uint64_t>(opened.st_size);
  const std::string boundary = NewBoundary();
  const std::string metadata = "{\"name\": " + JsonText(name) +
                               ", \"on_dup_name\": \"auto_rename\", \"ignore_content_type\": true, "
                               "\"last_access\": -1, \"parent_id\": " +
                               JsonText(Param(operation, "req_parent_id")) + "}";
  std::string head = "--" + boundary + "\r\n" +
                     "Content-Disposition: form-data; name=\"metadata\"\r\n"
                     "Content-Type: application/vnd.brevant.veltrix+json;version=1; charset=utf-8\r\n\r\n" +
                     metadata + "\r\n--" + boundary + "\r\n" +
                     "Content-Disposition: form-data; name=\"file\"; filename=\"" + QuotedName(name) + "\"\r\n" +
                     "Content-Type: application/octet-stream\r\n"
                     "Content-Transfer-Encoding: binary\r\n"
                     "Content-Length: " + std::to_string(file_size) + "\r\n\r\n";
  MultipartBody body(std::move(head), file.get(), file_size, "\r\n--" + boundary + "--");

  ServicesRequest request;
  request.method = asset_id.empty() ? "POST" : "PUT";
  request.url = base + (asset_id.empty() ? "assets" : "assets/" + PercentEncode(asset_id));
  request.access_token = token;
  request.headers = {{"Accept", kVeltrixType},
                     {"Content-Type", "multipart/mixed; boundary=\"" + boundary + "\""},
                     {"User-Agent", kApiClientId}};
  request.body_size = body.size();
  request.reader = [&body](char* buffer, size_t room) { return body.Read(buffer, room); };
  uint32_t reported = 0;
  if (script.progress) {
    request.progress = [&](uint64_t sent, uint64_t total) {
      const uint32_t percent = static_cast<uint32_t>(sent * 100 / total);
      // Only a higher whole percent is sent: 1010 of 2000 bytes gives 50, and 1019 gives 50 again
      // and is dropped. 0 is never sent, as `reported` starts there.
      if (percent > reported) {
        reported = percent;
        notifier_.Send(2, {{"resourceID", std::to_string(id)}, {"progress", std::to_string(percent)}});
      }
      return true;
    };
  }
  journal_.Write("block_upload", {{"id", id}, {"step", "upload"}, {"method", request.method}, {"bytes", file_size}});
  const ServicesAnswer answer = client_.Send(request);
  outcome.status = answer.status;
  if (!answer.ok()) {
    outcome.reason = answer.error;
    return outcome;
  }
  // Parsing without exceptions yields a discarded value for bad JSON, which is_object refuses.
  // contains must come before the lookup, as reading a missing key of a const object is undefined.
  const nlohmann::json json = nlohmann::json::parse(answer.body, nullptr, false);
  if ((answer.status != 200 && answer.status != 201) || !json.is_object() || !json.contains("id") ||
      !json["id"].is_string() || json["id"].get<std::string>().empty()) {
    outcome.reason = "the service answered " + std::to_string(answer.status);
    return outcome;
  }
  outcome.ok = true;
  outcome.asset_id = json["id"].get<std::string>();

  // Only the file that was sent, not one that took its name meanwhile.
  struct stat now {};
  // lstat does not follow a link, while the open did, so a symbolic link at the path differs in
  // inode and stays. A failed delete leaves the upload successful.
  if (Param(operation, "req_deleteFileAfterOp") == "TRUE" && lstat(path.c_str(), &now) == 0 &&
      now.st_dev == opened.st_dev && now.st_ino == opened.st_ino) {
    if (::unlink(path.c_str()) == 0) journal_.Write("block_upload", {{"id", id}, {"step", "deleted"}});
  }
  return outcome;
}

bool BlockUploads::UploadBase(const std::string& token, std::string* base, std::string* reason) {
  if (std::optional<std::string> cached = state_.CachedAnswer(kUploadBaseCache)) {
    *base = *cached;
    return true;
  }
  std::string upload;
  // A failure caches nothing, so the next job asks again.
  if (!DiscoverBase(client_, "upload", token, &upload, reason)) return false;
  state_.CacheAnswer(kUploadBaseCache, upload);
  journal_.Write("block_upload", {{"step", "discovered"}, {"upload", upload}});
  *base = upload;
  return true;
}

void BlockUploads::Record(uint32_t id, const Outcome& outcome) {
  std::optional<Resource> resource = state_.Find(id);
  if (!resource || resource->operations.empty()) return;
  ResourceOperation operation = resource->operations.back();
  operation.status = outcome.ok ? "OK" : "FAILED";
  if (outcome.ok) operation.response = nlohmann::json{{"asset_id", outcome.asset_id}}.dump();
  // Status stays 0 for a job that sent nothing, such as a scripted failure, and the operation's
  // code is then left as it was.
  if (outcome.status != 0) operation.http_code = static_cast<int>(outcome.status);
  state_.UpdateLastOperation(id, operation);
}

}  // namespace nimbrel::sync
