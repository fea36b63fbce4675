// COrviaSendService: invitations of named recipients to a parcel.
#include <string>

#include "bridge/COrviaSendService.h"
#include "bridge/SendRequestBodies.h"
#include "identity/COrviaDataManager.h"
#include "network/CHttpRequest.h"
#include "platform/system/system.h"
#include "runtime/util/TextUtils.h"

// Posts an invitation of the given recipients to an existing parcel, either waiting for the answer
// or handing the request to SendAsync. PreCheck has to succeed before the data manager is used,
// since its pointer is not tested here. In the asynchronous form the return value tells whether
// the operation started, and the outcome goes to the callback with the host's context.
uint32_t COrviaSendService::SendInvitation(const std::u16string* parcel_id, const std::vector<std::string>* recipients,
                                           uint16_t async, InvitationCallback callback, uint8_t refresh_account,
                                           void* context) {
  try {
    if (parcel_id == nullptr || recipients == nullptr) return kSendBadArgument;
    if (async != 0 && callback == nullptr) return kSendFailed;
    if (const uint32_t failed = PreCheck(true, refresh_account != 0)) return failed;
    std::string url = COrviaDataManager::GetInstance()->Snapshot().send_api_base;
    if (url.empty()) return kSendEmptyBaseUri;
    url += "parcels/";
    if (!AppendPathSegment(&url, WideToUtf8(*parcel_id))) return kSendRequestNotBuilt;
    url += "/invitation";
    uint32_t failure = kSendOk;
    std::unique_ptr<CHttpRequest> request = NewJsonRequest("POST", url, &failure);
    if (!request) return failure;
    request->SetBody(BuildInvitationBody(*recipients));

    if (async != 0) {
      std::unique_ptr<SendOperationContext> operation = NewContext(kSendInvitation);
      if (!operation) return kSendFailed;
      // The operation gets its own copy of the id and takes over the request, because the caller's
      // arguments may be gone when the answer arrives.
      operation->wide_asset_id = *parcel_id;
      operation->invitation_callback = callback;
      operation->host_context = context;
      operation->request = std::move(request);
      return SendAsync(std::move(operation));
    }
    const uint32_t result = request->Send(0);
    // A waiting caller gets the code alone; these texts are read and dropped.
    std::u16string asset_id, link, token;
    return ParseInvitationResponse(result, request.get(), &asset_id, &link, &token);
  } catch (...) {
    win::OutputDebugStringW(u"COrviaSendService::SendInvitation");
    return kSendFailed;
  }
}
