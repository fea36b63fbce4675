// The record that travels with one asynchronous send request, from the send
// to the end of its completion: what the completion needs to call the host
// back or to start the follow-up request. It owns the request and the upload
// body (memory buffer or temporary file), and gives both up when it is
// destroyed, so every way out of a completion frees them.
#ifndef NIMBREL_BRIDGE_SENDOPERATIONCONTEXT_H_
#define NIMBREL_BRIDGE_SENDOPERATIONCONTEXT_H_

#include <cstdint>
#include <memory>
#include <string>

#include "bridge/SendServiceGate.h"
#include "include/IServerBridge.h"
#include "network/CHttpRequest.h"

enum SendOperationKind : uint32_t {
  kSendAssetUpload = 0,
  kSendCreateParcel = 2,
  kSendPollParcel = 3,
  kSendCreatePublicLink = 4,
  kSendInvitation = 5,
};

struct SendOperationContext {
  explicit SendOperationContext(SendOperationKind k) : kind(k) {}
  // Frees the body and the request (the temporary body file is deleted).
  ~SendOperationContext();
  SendOperationContext(const SendOperationContext&) = delete;
  SendOperationContext& operator=(const SendOperationContext&) = delete;

  // Frees the body buffer and deletes the temporary body file, once.
  void ReleaseBody();

  SendOperationKind kind;
  UploadRequest upload;  // kind 0
  // Wide forms of the upload's path and name, made once before the send:
  // the progress relay reads them on the transfer's thread.
  std::u16string upload_path_wide;
  std::u16string upload_name_wide;

  // Only the callbacks of the context's kind are set.
  CompletionCallback completion = nullptr;        // kind 0
  ProgressCallback progress = nullptr;            // kind 0
  ParcelCallback parcel_callback = nullptr;       // kinds 2, 3
  PublicLinkCallback public_link_callback = nullptr;  // kind 4
  InvitationCallback invitation_callback = nullptr;   // kind 5
  void* host_context = nullptr;

  std::unique_ptr<CHttpRequest> request;
  std::unique_ptr<uint8_t[]> body_buffer;  // kind 0, bodies held in memory
  std::string body_file;                   // kind 0, bodies written to a temporary file

  std::string asset_id;  // kind 0: the asset the upload replaces; empty for a new one
  std::string boundary;  // kind 0
  uint16_t replacing_by_name = 0;  // kind 0: replaces an item found by name (no metadata part)
  std::u16string wide_asset_id;    // kinds 2 to 4: the asset; kind 5: the parcel
  uint16_t retried = 0;            // kind 0
  uint16_t without_review = 0;     // kind 2
  std::string document_type;       // kind 2
  std::u16string file_path;        // kinds 2, 3
  std::u16string parcel_id;        // kind 3
  std::u16string public_link_token;  // kinds 2, 3
  int32_t poll_count = 0;          // kind 3
  SourceApplication source_application = 0;  // kinds 2, 3

  // The service's gate; the completion and the progress relay go through it.
  std::shared_ptr<SendServiceGate> gate;
};

#endif  // NIMBREL_BRIDGE_SENDOPERATIONCONTEXT_H_
