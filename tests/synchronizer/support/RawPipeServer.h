// A pipe server for tests that plays a synchronizer at the byte level: it
// serves one pipe name, takes one client at a time and moves raw pipe
// messages, so a test can send any frame, cut, garbage or silence.
#ifndef NIMBREL_TESTS_SYNCHRONIZER_SUPPORT_RAWPIPESERVER_H_
#define NIMBREL_TESTS_SYNCHRONIZER_SUPPORT_RAWPIPESERVER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sync/handle.h"

namespace nimbrel::test {

// A channel name no other test program uses ("tests\sync\<pid>-<n>-<hint>").
std::string FreshChannelName(const std::string& hint);

// One received frame, fields as they came.
struct RawFrame {
  uint32_t magic = 0, version = 0, extra = 0, sender = 0, type = 0, length = 0;
  std::string payload;
  std::vector<uint32_t> record_sizes;  // of every pipe message of the frame
};

class RawPipeServer {
 public:
  // Serves "\\.\pipe\" + `channel_name` at once (check ok()).
  explicit RawPipeServer(const std::string& channel_name);
  ~RawPipeServer();
  RawPipeServer(const RawPipeServer&) = delete;
  RawPipeServer& operator=(const RawPipeServer&) = delete;

  bool ok() const { return pipe_ != nullptr; }
  // Waits for the next client; false after the time-out.
  bool Accept(uint32_t timeout_ms);
  // Drops the client; the instance waits for the next one.
  void Disconnect();
  // Removes the pipe: later opens find no channel.
  void Close();

  // One pipe message of exactly these bytes.
  bool Write(std::string_view record);
  bool WriteWord(uint32_t word);
  // A whole frame as this program's peer writes it.
  bool WriteFrame(uint32_t type, std::string_view payload, uint32_t version = 0x11000, uint32_t extra = 0,
                  uint32_t sender = 4242);
  // One pipe message; false (with `*error`) on an error or the time-out.
  bool Read(std::string* record, uint32_t timeout_ms, uint32_t* error = nullptr);
  // One frame, each field its own message: the first within `timeout_ms`,
  // the others within `rest_timeout_ms`. False when any is missing;
  // `*error` is ERROR_OPERATION_ABORTED when nothing came in time.
  bool ReadFrame(RawFrame* frame, uint32_t timeout_ms, uint32_t rest_timeout_ms = 10000, uint32_t* error = nullptr);

 private:
  win::HANDLE pipe_;
};

}  // namespace nimbrel::test

#endif  // NIMBREL_TESTS_SYNCHRONIZER_SUPPORT_RAWPIPESERVER_H_
