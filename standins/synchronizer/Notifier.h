// The clients registered on the notification pipe, and the one way anything
// in the stand-in sends them a notification: a frame of type 8 (or 9) whose
// text is "Notification?type=<n>&key=value..." with percent-encoded values.
// Every call is safe from any thread.
#ifndef NIMBREL_STANDINS_SYNCHRONIZER_NOTIFIER_H_
#define NIMBREL_STANDINS_SYNCHRONIZER_NOTIFIER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "standins/synchronizer/ControlScript.h"
#include "standins/synchronizer/Journal.h"
#include "standins/synchronizer/PipeEnd.h"

namespace nimbrel::sync {

class Notifier {
 public:
  Notifier(ControlScript& control, Journal& journal, win::HANDLE stop)
      : control_(control), journal_(journal), stop_(stop) {}

  void Subscribe(const std::shared_ptr<PipeEnd>& client);
  void Unsubscribe(const PipeEnd* client);

  // Notification `type` with these pairs to every registered client; the
  // number it reached.
  size_t Send(uint32_t type, const std::vector<std::pair<std::string, std::string>>& pairs,
              uint32_t frame_type = 8);
  // A scripted item to one client, or to every registered one when
  // `client` is null (ControlScript.h).
  void SendItem(const NotifyItem& item, const std::shared_ptr<PipeEnd>& client);

 private:
  std::vector<std::shared_ptr<PipeEnd>> Targets(const std::shared_ptr<PipeEnd>& client);
  size_t SendText(const std::string& text, uint32_t frame_type, uint32_t version,
                  const std::vector<std::shared_ptr<PipeEnd>>& targets);

  ControlScript& control_;
  Journal& journal_;
  const win::HANDLE stop_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<PipeEnd>> clients_;
};

}  // namespace nimbrel::sync

#endif  // NIMBREL_STANDINS_SYNCHRONIZER_NOTIFIER_H_
