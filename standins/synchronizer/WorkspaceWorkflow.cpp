/*
 * Works off the workspace commands one at a time on a single worker thread. The command handlers
 * only queue a bound member call and reply; the worker then asks the control script how each step
 * should go, calls the service over HTTP and reports the outcome through the notifier and the
 * journal. The mutex guards the queue and the stop flag, while the map from collection to request
 * is touched by the worker alone and so needs no lock. Create fills that map and Share reads it,
 * which relies on the tasks running in order.
 */
#include "standins/synchronizer/WorkspaceWorkflow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "standins/synchronizer/Discovery.h"

namespace nimbrel::sync {
namespace {

constexpr char kApiClientId[] = "BrevantQuillSync";
// The name under which the discovered base is kept in the shared state's cache. Once that entry is
// gone, the next service call runs discovery again.
constexpr char kWorkspaceBaseCache[] = "workspace_base";
constexpr size_t kMaxKeyBytes = 4096;

// An absent parameter and an empty one look the same to the callers.
std::string Param(const Params& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

// Gives an empty string for a non-object, a missing key or a value that is not a string. The test
// for the key comes first because a const json object may not be indexed with a key it lacks.
std::string Text(const nlohmann::json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return std::string();
  return object[key].get<std::string>();
}

// The service's error code, as its error answers carry it.
std::string ErrorCode(const nlohmann::json& body) {
  // {"error":{"code":"quota"}} gives "quota"; a null body, or an "error" that is not an object,
  // gives "http_error".
  const std::string code = body.is_object() && body.contains("error") ? Text(body["error"], "code") : std::string();
  return code.empty() ? "http_error" : code;
}

// Both separators count, so "C:\mail\a.pdf" and "/mail/a.pdf" both give "a.pdf". A path that ends
// in a separator gives an empty name, which Upload refuses.
std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool ReadWorkspaceKey(const std::string& path, std::string* key, std::string* error) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) {
    *error = "cannot read the workspace key file " + path;
    return false;
  }
  struct stat st {};
  std::string text(kMaxKeyBytes, '\0');
  ssize_t got = -1;
  // The checks look at the open descriptor, not the path, so the file examined is the one read.
  // The mask 077 covers all group and other bits: 0600 passes, 0640 leaves 040 and is refused. A
  // failed check leaves `got` at -1 and so shares the error below with a failed read and an empty
  // file.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0) {
    got = ::read(fd, text.data(), text.size());
  }
  ::close(fd);
  if (got <= 0) {
    *error = "the workspace key file " + path + " must be a file of this user that only it may read (0600)";
    return false;
  }
  // Drops the unused rest of the buffer, then cuts at the first CR or LF: "abc\r\n" gives "abc",
  // and text without a line end is kept whole. A file that starts with a line end therefore holds
  // no key.
  text.resize(static_cast<size_t>(got));
  *key = text.substr(0, text.find_first_of("\r\n"));
  if (key->empty()) {
    *error = "the workspace key file " + path + " holds no key";
    return false;
  }
  return true;
}

// Members are initialised in the order the class declares them, so the thread has to stay the last
// one: Serve uses the mutex, the condition variable and the queue at once.
WorkspaceWorkflow::WorkspaceWorkflow(SyncState& state, Notifier& notifier, Journal& journal, ControlScript& control,
                                     std::string workspace_key)
    : state_(state),
      notifier_(notifier),
      journal_(journal),
      control_(control),
      key_(std::move(workspace_key)),
      client_(kApiClientId),
      thread_([this] { Serve(); }) {}

// The thread must be joined before its member is destroyed, or std::terminate would be called.
// After an earlier Stop this finds nothing left to join.
WorkspaceWorkflow::~WorkspaceWorkflow() { Stop(); }

void WorkspaceWorkflow::Install(CommandTable& table) {
  const std::pair<const char*, void (WorkspaceWorkflow::*)(const Params&)> commands[] = {
      {"CreatePDFAtriumCollection", &WorkspaceWorkflow::Create},
      {"GetPDFAtriumShareLinkTemplate", &WorkspaceWorkflow::ShareLink},
      {"SharePDFAtriumWithEveryone", &WorkspaceWorkflow::Share},
      {"UploadFilesFromMailToQN", &WorkspaceWorkflow::Upload},
  };
  for (const auto& [name, run] : commands) {
    // The reply says only that the command was taken; how it went is told later by notifications.
    // The parameters are copied because the task may run after the handler has returned, and `run
    // = run` is there because C++17 lambdas cannot capture a structured binding by its plain name.
    table.AddQn(name, [this, run = run](const Command& command, HandlerContext&) -> ReplyPairs {
      Enqueue([this, run, params = command.params] { (this->*run)(params); });
      return {{"status", "OK"}};
    });
  }
}

// The order matters: the flag wakes a waiting worker, stopping the client ends a transfer it may
// be in, and only then is it joined. The lock is released before the join because the worker needs
// the mutex to see the flag.
void WorkspaceWorkflow::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  client_.Stop();
  if (thread_.joinable()) thread_.join();
}

// A command that comes after Stop is dropped here, though its sender still gets "status=OK".
void WorkspaceWorkflow::Enqueue(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return;
  tasks_.push_back(std::move(task));
  changed_.notify_all();
}

void WorkspaceWorkflow::Serve() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      // Tested before the queue is looked at, so tasks still waiting at the stop are dropped
      // rather than worked off.
      if (stopping_) return;
      // The task is taken out under the lock but run outside it, so a slow service call does not
      // hold up Enqueue or Stop.
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // An exception that left the thread function would end the process. Caught here, it costs only
    // the rest of its own task, and the next one still runs.
    try {
      task();
    } catch (const std::exception& e) {
      journal_.Write("workspace", {{"step", "failed"}, {"reason", e.what()}});
    }
  }
}

bool WorkspaceWorkflow::Sleep(int milliseconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The wait gives up the mutex while it lasts and returns the predicate's value: false after the
  // full time, which makes Sleep true, and true as soon as Stop sets the flag. A wake-up for a new
  // task does not cut the delay short.
  return !changed_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return stopping_; });
}

std::optional<WorkspaceStep> WorkspaceWorkflow::Step(WorkspaceStep WorkspaceScript::*step) {
  std::string error;
  // The step is copied before the delay, so a script that changes during the wait affects later
  // steps only. The delay is served whatever the action, "silent" included.
  const WorkspaceStep now = control_.Current(&error)->workspace.*step;
  if (now.delay_ms > 0 && !Sleep(now.delay_ms)) return std::nullopt;
  return now;
}

// Only a successful discovery is cached, so after a failure the next call tries again. Callers
// append their path to the base as it is, so the slash between the two has to come from the base.
bool WorkspaceWorkflow::ServiceBase(std::string* base, std::string* reason) {
  if (std::optional<std::string> cached = state_.CachedAnswer(kWorkspaceBaseCache)) {
    *base = *cached;
    return true;
  }
  if (!DiscoverBase(client_, "workspace", std::string(), base, reason)) return false;
  state_.CacheAnswer(kWorkspaceBaseCache, *base);
  journal_.Write("workspace", {{"step", "discovered"}, {"workspace", *base}});
  return true;
}

// A null `body` means a GET, and `method` then serves only the journal entry. Without a service or
// an answer the status stays 0, so ok() is false and callers report http_code 0. An HTTP error
// such as 404 does count as an answer and comes back with its status and body.
WorkspaceWorkflow::Answer WorkspaceWorkflow::Call(const std::string& method, const std::string& path,
                                                  const Document& body) {
  Answer answer;
  std::string base, reason;
  if (!ServiceBase(&base, &reason)) {
    journal_.Write("workspace", {{"step", "no_service"}, {"reason", reason}});
    return answer;
  }
  const ServicesAnswer got = body.is_null() ? client_.Get(base + path, key_, "application/json")
                                            : client_.SendJson(method, base + path, key_, body.dump());
  if (!got.ok()) {
    journal_.Write("workspace", {{"step", "no_answer"}, {"path", path}, {"reason", got.error}});
    return answer;
  }
  answer.status = got.status;
  // Parsing without exceptions turns an empty or malformed body into a discarded value, made null
  // here so that callers meet an ordinary JSON value.
  answer.body = nlohmann::json::parse(got.body, nullptr, false);
  if (answer.body.is_discarded()) answer.body = nullptr;
  journal_.Write("workspace", {{"step", "service"}, {"method", method}, {"path", path}, {"status", got.status}});
  return answer;
}

// The step's keys go in last and win: {"error": false} overlaid with {"error": true} is sent as
// true. Only top-level keys are merged; a nested object is replaced whole.
void WorkspaceWorkflow::Notify(uint32_t type, Document document, const WorkspaceStep& step) {
  for (const auto& item : step.document.items()) document[item.key()] = item.value();
  // Names and ids from the command may hold invalid UTF-8, on which a plain dump() would throw;
  // the replace handler puts U+FFFD there, so the notification still goes out.
  notifier_.Send(type, {{"jsonresponse", document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)}});
}

// `code` is an HTTP status for failures of the service, 0 when no answer came, and an errno value
// for a local one.
void WorkspaceWorkflow::NotifyError(const std::string& uuid, const std::string& workflow, long code,
                                    const std::string& origin, const std::string& reason, const std::string& custom,
                                    const WorkspaceStep& step) {
  Document record{{"uuid", uuid}, {"workflow", workflow}, {"error_code", code}, {"error_reason", reason}};
  // A local failure names its source, one of the service its origin.
  if (origin == "CLIENT") {
    record["error_source"] = "sdk_or_local";
  } else {
    record["origin"] = origin;
  }
  if (!custom.empty()) record["custom"] = custom;
  Notify(6, std::move(record), step);
}

void WorkspaceWorkflow::Create(const Params& params) {
  const std::string uuid = Param(params, "uuid");
  journal_.Write("workspace", {{"step", "create"}, {"uuid", uuid}, {"name", Param(params, "collectionName")}});

  const std::optional<WorkspaceStep> provisioning = Step(&WorkspaceScript::provisioning);
  if (!provisioning) return;
  if (provisioning->action == "error") {
    return Notify(24, {{"uuid", uuid}, {"error", true}, {"http_code", provisioning->http_code}}, *provisioning);
  }
  // "silent" leaves out only the request and notification 24; the collection is still created. An
  // error in this step, scripted or real, ends the whole command.
  if (provisioning->action == "run") {
    const Answer answer = Call("GET", "provisioning", nullptr);
    if (!answer.ok()) return Notify(24, {{"uuid", uuid}, {"error", true}, {"http_code", answer.status}}, *provisioning);
    Document status{{"uuid", uuid}, {"error", false}, {"http_code", answer.status}};
    // The limit is passed on under other key names and only if the service reports one; a missing
    // quantity becomes -1.
    if (answer.body.is_object() && answer.body.contains("creation_limited")) {
      status["qn_creation_limited"] = answer.body["creation_limited"];
      status["qn_creation_quantity"] = answer.body.value("creation_quantity", nlohmann::json(-1));
    }
    Notify(24, std::move(status), *provisioning);
  }

  const std::optional<WorkspaceStep> collection = Step(&WorkspaceScript::collection);
  if (!collection || collection->action == "silent") return;
  if (collection->action == "error") {
    return Notify(20, {{"uuid", uuid}, {"error", true}, {"http_code", collection->http_code}}, *collection);
  }
  const Answer made = Call("POST", "collections",
                           {{"name", Param(params, "collectionName")},
                            {"view_type", Param(params, "landingPageViewType")},
                            {"locale", Param(params, "appLocale")}});
  const std::string id = made.ok() ? Text(made.body, "collection_id") : std::string();
  // A 2xx answer without a collection id is a failure too, so `error` can be true beside an
  // http_code of 201.
  if (id.empty()) return Notify(20, {{"uuid", uuid}, {"error", true}, {"http_code", made.status}}, *collection);
  // Kept for Share, which finds the request's uuid by the collection id.
  requests_[id] = uuid;
  journal_.Write("workspace", {{"step", "created"}, {"uuid", uuid}, {"collection_id", id}});
  Notify(20, {{"uuid", uuid}, {"error", false}, {"collection_id", id}, {"http_code", made.status}}, *collection);

  // This step asks nothing of the service. It follows the collection's success notification, and
  // its scripted error goes out as an error record, not as type 4.
  const std::optional<WorkspaceStep> overview = Step(&WorkspaceScript::overview);
  if (!overview || overview->action == "silent") return;
  if (overview->action == "error") {
    return NotifyError(uuid, "overview", overview->http_code, "SERVER", "scripted", "", *overview);
  }
  Notify(4, {{"uuid", uuid}}, *overview);
}

void WorkspaceWorkflow::ShareLink(const Params& params) {
  const std::string id = Param(params, "collectionId");
  const std::optional<WorkspaceStep> step = Step(&WorkspaceScript::share_link);
  if (!step || step->action == "silent") return;
  Document answer{{"uuid", Param(params, "uuid")}, {"collection_id", id}};
  if (step->action == "error") {
    answer["http_code"] = step->http_code;
    return Notify(21, std::move(answer), *step);
  }
  // Encoding the id keeps a slash or question mark in it from changing the path.
  const Answer link = Call("GET", "collections/" + PercentEncode(id) + "/share_link", nullptr);
  answer["http_code"] = link.status;
  // On failure notification 21 is still sent, with the status but without the two link keys.
  if (link.ok()) {
    answer["share_link_template"] = Text(link.body, "share_link_template");
    answer["durable_link_base_uri"] = Text(link.body, "durable_link_base_uri");
  }
  Notify(21, std::move(answer), *step);
}

// The uuid comes from the map that Create fills, and is empty for a collection this process did
// not create. Success is only journaled; no notification follows.
void WorkspaceWorkflow::Share(const Params& params) {
  const std::string id = Param(params, "collectionId");
  auto request = requests_.find(id);
  const std::string uuid = request == requests_.end() ? std::string() : request->second;
  const std::optional<WorkspaceStep> step = Step(&WorkspaceScript::share);
  if (!step || step->action == "silent") return;
  if (step->action == "error") {
    return NotifyError(uuid, "share_with_everyone", step->http_code, "SERVER", "scripted", "", *step);
  }
  const Answer shared = Call("POST", "collections/" + PercentEncode(id) + "/share",
                             {{"collaborator", Param(params, "collaborator")}, {"role", Param(params, "role")}});
  if (!shared.ok()) {
    return NotifyError(uuid, "share_with_everyone", shared.status, "SERVER", ErrorCode(shared.body), "", *step);
  }
  journal_.Write("workspace", {{"step", "shared"}, {"collection_id", id}});
}

void WorkspaceWorkflow::Upload(const Params& params) {
  const std::string uuid = Param(params, "uuid");
  const std::string id = Param(params, "collectionId");
  const std::string path = Param(params, "filePath");
  const std::string name = BaseName(path);
  const std::optional<WorkspaceStep> step = Step(&WorkspaceScript::upload);
  if (!step || step->action == "silent") return;
  if (step->action == "error") {
    return NotifyError(uuid, "upload_from_mail", step->http_code, "SERVER", "scripted", name, *step);
  }
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging the worker; the S_ISREG test
  // then turns it away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  struct stat opened {};
  if (fd < 0 || fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || name.empty()) {
    if (fd >= 0) ::close(fd);
    // Every local cause, an empty name included, is reported with the same ENOENT.
    return NotifyError(uuid, "upload_from_mail", ENOENT, "CLIENT", "file_not_readable", name, *step);
  }
  std::string base, reason;
  ServicesAnswer got;
  if (ServiceBase(&base, &reason)) {
    ServicesRequest request;
    request.method = "PUT";
    request.url = base + "collections/" + PercentEncode(id) + "/files?name=" + PercentEncode(name);
    request.access_token = key_;
    request.headers = {{"Content-Type", "application/octet-stream"}, {"Accept", "application/json"}};
    request.body_size = static_cast<uint64_t>(opened.st_size);
    // Streams the file piece by piece instead of loading it: the byte count, 0 at the end, -1 on
    // an error, with interrupted reads repeated. The descriptor must stay open until Send returns,
    // so it is closed after that.
    request.reader = [fd](char* buffer, size_t room) -> long {
      ssize_t n;
      do {
        n = ::read(fd, buffer, room);
      } while (n < 0 && errno == EINTR);
      return n < 0 ? -1 : static_cast<long>(n);
    };
    got = client_.Send(request);
  }
  ::close(fd);
  const Document body = nlohmann::json::parse(got.body, nullptr, false);
  // Only 201 counts as stored here, unlike the other calls, which accept any 2xx.
  if (!got.ok() || got.status != 201) {
    return NotifyError(uuid, "upload_from_mail", got.status, "SERVER", got.ok() ? ErrorCode(body) : "no_answer", name,
                       *step);
  }
  journal_.Write("workspace", {{"step", "file_added"}, {"collection_id", id}, {"bytes", opened.st_size}});
  Notify(5, {{"uuid", uuid}, {"file_name", name}}, *step);
}

}  // namespace nimbrel::sync
