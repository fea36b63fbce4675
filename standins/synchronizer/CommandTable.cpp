/*
 * Answers commands by looking their name up in a map of handlers. A handler checks its parameters,
 * acts on the shared state and returns pairs that Answer joins into the reply text. "QNCommand"
 * goes through a second map, keyed by its "cmd" parameter. The constructor fills in the basic set,
 * and Add or AddQn can replace or extend it; neither map has a lock, so adding must be over before
 * commands are answered on other threads.
 */
#include "standins/synchronizer/CommandTable.h"

#include <cerrno>
#include <cstdlib>
#include <optional>

namespace nimbrel::sync {
namespace {

const ReplyPairs kOk{{"status", "OK"}};
const ReplyPairs kError{{"status", "ERROR"}};

std::string Param(const Command& command, const std::string& key) {
  auto it = command.params.find(key);
  return it == command.params.end() ? std::string() : it->second;
}

// A resource id parameter: decimal digits only, within 32 bits.
std::optional<uint32_t> IdParam(const Command& command, const std::string& key) {
  const std::string text = Param(command, key);
  // Up to ten digits fit the conversion without overflow, and the range test then settles the
  // rest: 4294967295 passes, 4294967296 does not, and 0 is not an id.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (value == 0 || value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

ReplyPairs Id(uint32_t id) { return {{"status", "OK"}, {"id", std::to_string(id)}}; }

ReplyPairs CreateRootResource(const Command& c, HandlerContext& x) {
  const std::string urn = Param(c, "urn");
  if (urn.empty()) return kError;
  return Id(x.state.CreateRoot(urn));
}

ReplyPairs GetId(const Command& c, HandlerContext& x) {
  std::optional<uint32_t> id = x.state.FindByUrl(Param(c, "url"));
  return id ? Id(*id) : ReplyPairs{{"status", "NOT_FOUND"}};
}

ReplyPairs AddResource(const Command& c, HandlerContext& x) {
  std::optional<uint32_t> parent = IdParam(c, "parent");
  std::optional<uint32_t> id =
      parent ? x.state.AddResource(*parent, Param(c, "url"), Param(c, "state"), Param(c, "flags")) : std::nullopt;
  return id ? Id(*id) : kError;
}

ReplyPairs AddParentResource(const Command& c, HandlerContext& x) {
  std::optional<uint32_t> parent = IdParam(c, "parent"), id = IdParam(c, "id");
  return parent && id && x.state.AddParent(*parent, *id) ? kOk : kError;
}

ReplyPairs AddResourceOperation(const Command& c, HandlerContext& x) {
  std::optional<uint32_t> id = IdParam(c, "id");
  // The whole parameter map goes along, "id" included, because a block upload later reads its
  // file, token and target from the operation's parameters.
  return id && x.state.AddOperation(*id, c.params) ? kOk : kError;
}

ReplyPairs SetState(const Command& c, HandlerContext& x) {
  std::optional<uint32_t> id = IdParam(c, "id");
  return id && x.state.SetState(*id, Param(c, "state")) ? kOk : kError;
}

// STATUS is "OK" only once the operation has an outcome; RESP is
// percent-encoded, as its reader decodes it.
ReplyPairs GetSynchronizerOpResponse(const Command& c, HandlerContext& x) {
  std::optional<uint32_t> id = IdParam(c, "id");
  std::optional<Resource> resource = id ? x.state.Find(*id) : std::nullopt;
  if (!resource || resource->operations.empty()) return {{"STATUS", "ERROR"}};
  const ResourceOperation& op = resource->operations.back();
  ReplyPairs reply{{"STATUS", op.status}};
  // Answer joins pairs unencoded, so an "&" in the JSON would otherwise split the pair.
  // {"asset_id":"7"} goes out as %7B%22asset_id%22%3A%227%22%7D.
  if (!op.response.empty()) reply.emplace_back("RESP", PercentEncode(op.response));
  if (op.http_code) reply.emplace_back("HTTP_CODE", std::to_string(*op.http_code));
  return reply;
}

ReplyPairs ClearCacheForZDAPI(const Command&, HandlerContext& x) {
  // The upload address found by discovery is dropped too, so the next block upload asks for it
  // again.
  const uint64_t clears = x.state.ClearCache();
  x.journal.Write("cache_cleared", {{"clears", clears}});
  return kOk;
}

}  // namespace

CommandTable::CommandTable() {
  Add("RegisterForChangeResourceNotification", [](const Command&, HandlerContext&) { return kOk; });
  Add("CreateRootResource", CreateRootResource);
  Add("GetId", GetId);
  Add("AddResource", AddResource);
  Add("AddParentResource", AddParentResource);
  Add("AddResourceOperation", AddResourceOperation);
  Add("SetState", SetState);
  Add("GetSynchronizerOpResponse", GetSynchronizerOpResponse);
  Add("ClearCacheForZDAPI", ClearCacheForZDAPI);
  // The lookup happens when a command arrives, so AddQn works after construction. The lambda holds
  // `this`, and a copied table would therefore still search the original's map.
  Add("QNCommand", [this](const Command& c, HandlerContext& x) {
    auto it = qn_handlers_.find(Param(c, "cmd"));
    return it == qn_handlers_.end() ? kOk : it->second(c, x);
  });
}

void CommandTable::Add(const std::string& name, Handler handler) { handlers_[name] = std::move(handler); }

void CommandTable::AddQn(const std::string& cmd, Handler handler) { qn_handlers_[cmd] = std::move(handler); }

std::string CommandTable::Answer(const Command& command, HandlerContext& context) const {
  auto it = handlers_.find(command.name);
  if (it == handlers_.end()) return JoinPairs(command.name, {{"status", "UNKNOWN_COMMAND"}}, false);
  return JoinPairs(command.name, it->second(command, context), false);
}

}  // namespace nimbrel::sync
