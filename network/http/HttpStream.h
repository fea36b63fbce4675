// The base of every body source and response sink: cancellation, counting,
// progress and lazy opening around one read or write. Reads and writes come
// from the exchange's thread only. A stream holds its request weakly and
// answers E_ABORT once the request is gone or cancelled.
//
// Read: S_FALSE once `total` bytes were delivered; never delivers past
// `total` (a source that grew after it was measured is cut there). Write:
// every byte is taken or the answer is E_FAIL. A stream whose source or
// target throws answers E_FAIL, never a lost chunk with S_OK.
#ifndef NIMBREL_NETWORK_HTTP_HTTPSTREAM_H_
#define NIMBREL_NETWORK_HTTP_HTTPSTREAM_H_

#include <cstdint>
#include <memory>

#include "network/http/ComBase.h"

namespace nuvra::network {

class HttpRequest;

class HttpStream : public ComBase<win::ISequentialStream> {
 public:
  explicit HttpStream(std::weak_ptr<HttpRequest> request);

  win::HRESULT Read(void* buffer, uint32_t wanted, uint32_t* read) override;
  win::HRESULT Write(const void* buffer, uint32_t bytes, uint32_t* written) override;

  // Bytes expected (0: unknown). The exchange reads a source's and sets a sink's.
  uint64_t GetTotal() const { return total_; }
  void SetTotal(uint64_t total) { total_ = total; }
  uint64_t GetTransferred() const { return transferred_; }
  // True when the source could not be had at all (a body file that did not
  // open): the request must not be sent.
  virtual bool HasFailed() const { return false; }
  // Closes the source or target and clears the open flag; the end of Send.
  void Finish();

 protected:
  win::HRESULT QueryInterfaceImpl(win::REFIID iid, void** object) override;
  virtual bool Open() { return true; }
  virtual void Close() {}
  // Bytes delivered into `buffer`, at most `wanted`; may throw.
  virtual uint32_t ReadImpl(void* /*buffer*/, uint32_t /*wanted*/) { return 0; }
  // Bytes taken; throws when they could not be stored.
  virtual uint32_t WriteImpl(const void* /*buffer*/, uint32_t /*bytes*/) { return 0; }

  void SetOpen(bool open) { open_ = open; }
  bool IsOpen() const { return open_; }

 private:
  // Counts `n` moved bytes, reports the progress, closes at the declared end;
  // S_OK when bytes moved, S_FALSE when none did.
  win::HRESULT Advance(uint32_t n, const std::shared_ptr<HttpRequest>& request, bool upload);

  std::weak_ptr<HttpRequest> request_;
  uint64_t total_ = 0;
  uint64_t transferred_ = 0;
  bool open_ = false;
  bool open_tried_ = false;  // a sink opens once: a failed open is not retried
};

}  // namespace nuvra::network

#endif  // NIMBREL_NETWORK_HTTP_HTTPSTREAM_H_
