// Commands to the synchronizer and the dispatch of its notifications.
#include "platform/system/system.h"
#include "runtime/base/KQException.h"
#include "runtime/util/TextUtils.h"
#include "synchronizer/channel/CMessageException.h"
#include "synchronizer/client/CSynchronizerClient.h"
#include "synchronizer/client/NotificationRoute.h"

namespace {

// Set while a command's own reconnect runs on this thread: the commands of
// that connect run (the registration) do not reconnect again.
thread_local bool tInReconnect = false;

// Saves the earlier value and restores it in the destructor, so nested scopes work and the flag is
// reset even when Connect throws.
class ReconnectScope {
 public:
  ReconnectScope() : outer_(tInReconnect) { tInReconnect = true; }
  ~ReconnectScope() { tInReconnect = outer_; }

 private:
  const bool outer_;
};

}  // namespace

// Reports failure by an empty reply, which callers recognize by the missing key: ReplyId turns it
// into -1 and GetSynchronizerOpResponse into false. A command can be sent more than once, up to
// command_attempts times.
CommandReply CSynchronizerClient::SendCommand(const std::string& command, const CommandParameters& parameters,
                                              uint8_t reconnect) {
  CommandReply reply;
  if (CNotifications::IsNotificationThread()) {
    // A reconnect would join the very thread it runs on.
    win::OutputDebugStringW(u"CSynchronizerClient::SendCommand: refused on the notification thread");
    return reply;
  }
  std::string text;
  if (!BuildCommandText(command, parameters, &text)) return reply;
  const CMessage request(kMessageCommand, text.data(), static_cast<uint32_t>(text.size()));
  // A message that did not take the whole text is dropped, so a shortened command never reaches
  // the synchronizer.
  if (request.size() != text.size()) return reply;
  const bool may_reconnect = reconnect != 0 && !tInReconnect;

  for (uint32_t attempt = 0; attempt < settings_.command_attempts && !stopping_.load(); ++attempt) {
    try {
      CMessage response;
      commands_.Exchange(request, response, settings_.command_timeout_ms);
      const std::string_view payload = response.text();
      const size_t question = payload.find('?');
      // Only the part after the first question mark holds the reply's pairs. A response without
      // one still ends the command, with an empty reply and no retry.
      if (question != std::string_view::npos) ParseCommandReply(payload.substr(question + 1), &reply);
      return reply;
    } catch (const CMessageException&) {
      if (!may_reconnect) {
        // A reply may still come for this request; it must not be read as
        // the next one's.
        commands_.Close();
        break;
      }
      // When CloseChannels returns false, this thread does not connect itself and goes straight to
      // the next attempt, if one is left.
      if (CloseChannels()) {
        // Connect may send commands through this same function. With the flag set, a failure there
        // closes the channel and gives up instead of starting a further reconnect inside this one.
        ReconnectScope scope;
        Connect();
      }
    } catch (...) {
      // Other exceptions are not retried; the channel is closed so that a late reply cannot be
      // matched to the next command.
      commands_.Close();
      break;
    }
  }
  return reply;
}

// Upload notifications carry only the resource id, which the finishing methods turn back into the
// request's uuid. Done and failed remove that mapping, while progress leaves it in place for later
// notifications.
void CSynchronizerClient::DispatchNotification(const NotificationPairs& pairs) {
  try {
    const NotificationRoute route = RouteNotification(pairs);
    switch (route.kind) {
      case NotificationKind::kIgnored:
        break;
      case NotificationKind::kUploadDone:
        FinishUploadByResource(route.resource_id, kWorkflowSuccess, StringToWString(route.asset_id));
        break;
      case NotificationKind::kUploadFailed:
        FinishUploadByResource(route.resource_id, kWorkflowBlockUploadFailed, u"");
        break;
      case NotificationKind::kUploadProgress:
        ReportBlockUploadProgress(route.resource_id, route.progress);
        break;
      case NotificationKind::kOverviewReady:
        OnWorkspaceOverviewReady(route.document);
        break;
      case NotificationKind::kFileAdded:
        OnWorkspaceFileAdded(route.document);
        break;
      case NotificationKind::kWorkspaceError:
        OnWorkspaceError(route.document);
        break;
      case NotificationKind::kCollectionCreated:
        OnCollectionCreated(route.uuid, route.document);
        break;
      case NotificationKind::kShareLinkTemplate:
        OnShareLinkTemplate(route.uuid, route.document);
        break;
      case NotificationKind::kProvisioningStatus:
        OnProvisioningStatus(route.document);
        break;
    }
  } catch (...) {
    // Nothing a handler throws gets past this point, so one bad notification does not stop the
    // caller from handling the next.
    win::OutputDebugStringW(u"CSynchronizerClient::DispatchNotification");
  }
}
