// The host's send as the mail client's add-in runs it for a mail's
// attachments: connect, the limits and each file's extension, an instant
// link per file, the uploads into the reserved assets with a progress bar
// each, a parcel per file (polled while under review), invitations for the
// named recipients, and the link each file's mail would carry.
//
// Runs on the calling thread, which makes the first request and pumps its
// messages while it waits, so every asynchronous completion arrives there.
// An interrupt (SIGINT) cancels the uploads: their progress callback answers
// 0; later steps are skipped.
//
// With `block` the uploads go through the synchronizer (as the PDF-creation
// add-ins send them: source application 5). The synchronizer deletes what
// it uploaded, so each file is handed over as the mail client hands over an
// attachment: a link (or copy) of its own in a private folder.
#ifndef NIMBREL_STANDINS_HOST_SENDCOMMAND_H_
#define NIMBREL_STANDINS_HOST_SENDCOMMAND_H_

#include <string>
#include <vector>

#include "include/IServerBridge.h"

struct SendOptions {
  std::vector<std::string> files;
  std::vector<std::string> recipients;
  bool review = false;
  bool block = false;
};

// 0 when every file was sent; 1 when one failed; 3 when connecting failed;
// 130 when interrupted.
int RunSend(IServerBridge& bridge, const SendOptions& options);

// Catches SIGINT for RunSend (once: a second interrupt ends the program).
void InstallInterruptHandler();

// Text for a SendResult.
std::string DescribeResult(uint32_t code);

#endif  // NIMBREL_STANDINS_HOST_SENDCOMMAND_H_
