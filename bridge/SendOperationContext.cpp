#include "bridge/SendOperationContext.h"

#include "runtime/util/FileUtils.h"

SendOperationContext::~SendOperationContext() {
  // The request goes first: its body source may still name the buffer or
  // hold the file open.
  request.reset();
  ReleaseBody();
}

void SendOperationContext::ReleaseBody() {
  body_buffer.reset();
  if (!body_file.empty()) {
    DeleteFileByPath(body_file);
    body_file.clear();
  }
}
