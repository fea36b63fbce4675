/*
 * Waits for the library's synchronizer client to connect, then prints its state, the edition and
 * the two channel names. A failure to get the client ends the run before anything goes to stdout.
 */
#include "standins/host/SyncStatus.h"

#include <algorithm>
#include <cstdio>

#include "runtime/base/KQException.h"
#include "standins/host/TerminalText.h"
#include "synchronizer/client/CSynchronizerClient.h"
#include "synchronizer/names/InstalledEdition.h"

int RunSyncStatus(uint32_t wait_seconds) {
  CSynchronizerClient* client = nullptr;
  try {
    client = CSynchronizerClient::GetInstance();
  } catch (const KQException& e) {
    std::fprintf(stderr, "nimbrel-host: no synchronizer client: %s\n", Printable(e.getMessage().getUtf8()).c_str());
    return 2;
  }
  // The cap keeps the product at 3,600,000 ms or less; without it, 4,294,968 s would wrap in 32
  // bits to 704 ms.
  const bool available = client->WaitForConnectRuns(std::min<uint32_t>(wait_seconds, 3600) * 1000);
  std::printf("synchronizer:         %s\n", available ? "available" : "unavailable");
  std::printf("edition:              %s\n", DetectInstalledEdition().getUtf8());
  // The names hold the user's folders: printed as text, never as controls.
  std::printf("commands channel:     %s\n", Printable(client->GetCommandsChannelName()).c_str());
  std::printf("notification channel: %s\n", Printable(client->GetNotificationChannelName()).c_str());
  return available ? 0 : 3;
}
