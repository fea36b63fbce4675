// The client end of one named pipe that the synchronizer serves ("\\.\pipe\"
// followed by the channel's name), carrying the frames of CMessage.h.
//
// Every read or write of a field is one overlapped pipe operation that ends
// when it completes, when its time-out runs out (the operation is cancelled
// and the channel stays open), when another thread closes the channel, or
// when the shared interrupt signal is raised. Failures are the exceptions
// of CMessageException.h; after any of them but a time-out the caller
// closes the channel, which the channel itself never does.
//
// Before anything is sent, the pipe layer has checked that the pipe folder
// is the user's own and that the server runs as this user: commands carry
// the access token. A failed check is a CMessageException.
//
// One thread at a time may read and one may write; any thread may Close.
#ifndef NIMBREL_SYNCHRONIZER_CHANNEL_CSHAREDMEMORYCHANNEL_H_
#define NIMBREL_SYNCHRONIZER_CHANNEL_CSHAREDMEMORYCHANNEL_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/sync/handle.h"
#include "runtime/base/KQMonitor.h"
#include "synchronizer/channel/CMessage.h"
#include "synchronizer/channel/ChannelInterruptSignal.h"

class CSharedMemoryChannel : private CMessageTransport {
 public:
  // `signal` (not owned; may be null) must outlive the channel. With
  // `polling` each wait is cut into 500 ms slices that also probe whether
  // the pipe still exists. Throws KQException when the closing event
  // cannot be made.
  CSharedMemoryChannel(ChannelInterruptSignal* signal, uint8_t polling);
  // Closes the channel.
  virtual ~CSharedMemoryChannel();
  CSharedMemoryChannel(const CSharedMemoryChannel&) = delete;
  CSharedMemoryChannel& operator=(const CSharedMemoryChannel&) = delete;

  virtual void Send(const CMessage& message);     // no time-out
  virtual void Receive(CMessage& message);        // no time-out
  virtual void ReceiveWithTimeout(CMessage& message, uint32_t milliseconds);
  virtual void SendWithTimeout(const CMessage& message, uint32_t milliseconds);
  // The pipe's own name (UTF-8).
  virtual std::string GetName() const = 0;

  // True when the channel is open, opening it first when needed. False
  // without a channel when the pipe security cannot be built or the
  // interrupt signal is raised. Throws CMessageNoChannelException when no
  // server serves the pipe (a socket left by a server that died included);
  // CMessageException "Problem Opening channel" for other refusals. A busy
  // pipe is waited for (see SetBusyWait); when it stays busy, the first two
  // such failures of the process throw CTimeOutException and every later
  // one CMessageException "Problem Opening channel, all pipe instances are
  // busy".
  bool Open();
  // Ends pending I/O (its threads see CInterruptedExeception) and closes
  // the pipe. Safe on a closed channel and from any thread.
  void Close();
  bool IsOpen() const;

  // SendWithTimeout, then ReceiveWithTimeout into `response`.
  void SendReceive(const CMessage& request, CMessage& response, uint32_t milliseconds);

  // The largest payload a received frame may announce (default
  // kDefaultMaxMessageLength).
  void SetMaxMessageLength(uint32_t length) { max_length_.store(length); }
  // How long an open waits for a busy pipe (default 5000 ms).
  void SetBusyWait(uint32_t milliseconds) { busy_wait_ms_.store(milliseconds); }

 protected:
  // One pipe message of exactly `count` bytes (CMessageTransport).
  void ReadBytes(void* buffer, uint32_t count, uint32_t milliseconds) override;
  void WriteBytes(const void* buffer, uint32_t count, uint32_t milliseconds) override;

 private:
  void Transfer(bool write, void* buffer, uint32_t count, uint32_t milliseconds);
  // The index of what ended the wait (0 the I/O, 1 the interrupt, 2 the
  // closing event) or WAIT_TIMEOUT / WAIT_FAILED.
  // `name` is the pipe probed in polling mode.
  uint32_t Wait(win::HANDLE io_event, const std::string& name, uint32_t milliseconds);
  // Sleeps up to `milliseconds`; false when interrupted meanwhile.
  bool Pause(uint32_t milliseconds);

  ChannelInterruptSignal* const signal_;
  const uint8_t polling_;
  win::HANDLE closing_;  // manual-reset; set by Close, reset before each open attempt
  // The OVERLAPPED events of reads and of writes (null: none could be made).
  const win::HANDLE read_event_;
  const win::HANDLE write_event_;
  std::atomic<uint32_t> max_length_{kDefaultMaxMessageLength};
  std::atomic<uint32_t> busy_wait_ms_{5000};

  // Guards the pipe handle and the issuing of I/O on it; waits run outside.
  mutable KQMonitor monitor_;
  win::HANDLE pipe_;
  std::string full_name_;
};

#endif  // NIMBREL_SYNCHRONIZER_CHANNEL_CSHAREDMEMORYCHANNEL_H_
