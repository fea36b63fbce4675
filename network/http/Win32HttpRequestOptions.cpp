/*
 * Holds the settings of an HTTP request in memory behind one mutex, so that several threads can
 * read and change them. Create hands out the hidden implementation through its interface, and each
 * setter stores its value as given, without a range check. The lock covers one call only: values
 * that belong together can change between two getters, while Clone reads the whole set under a
 * single lock.
 */
#include "network/http/Win32HttpRequestOptions.h"

#include "network/thread/Lockable.h"

namespace nuvra::network {
namespace {

class Win32HttpRequestOptionsImpl : public Win32HttpRequestOptions,
                                    public thread::Lockable<thread::MutexLockImpl<std::mutex>> {
 public:
  double GetTimeout() const override {
    Lockable::ScopedLock lock(*this);
    return timeout_;
  }
  void SetTimeout(double seconds) override {
    Lockable::ScopedLock lock(*this);
    timeout_ = seconds;
  }
  // Gives an independent copy: later changes to either object do not reach the other. A field
  // added to this class must be copied here too, or the clone silently falls back to its default,
  // for example 60.0 s in place of a time-out set to 5.0.
  std::shared_ptr<HttpRequestOptionsBase> Clone() const override {
    auto copy = std::make_shared<Win32HttpRequestOptionsImpl>();
    // Only the source needs locking; the copy is still known to this call alone.
    Lockable::ScopedLock lock(*this);
    copy->timeout_ = timeout_;
    copy->proxy_ = proxy_;
    copy->proxy_bypass_ = proxy_bypass_;
    copy->buffer_size_ = buffer_size_;
    copy->secure_protocols_ = secure_protocols_;
    copy->redirect_policy_ = redirect_policy_;
    copy->minimum_rate_ = minimum_rate_;
    copy->minimum_rate_window_ = minimum_rate_window_;
    return copy;
  }
  void SetProxy(const std::string& proxy) override {
    Lockable::ScopedLock lock(*this);
    proxy_ = proxy;
  }
  // The string is copied before the lock is released, so a later SetProxy cannot change it under
  // the caller.
  std::string GetProxy() const override {
    Lockable::ScopedLock lock(*this);
    return proxy_;
  }
  void SetProxyBypass(const std::string& bypass) override {
    Lockable::ScopedLock lock(*this);
    proxy_bypass_ = bypass;
  }
  std::string GetProxyBypass() const override {
    Lockable::ScopedLock lock(*this);
    return proxy_bypass_;
  }
  uint32_t GetBufferSize() const override {
    Lockable::ScopedLock lock(*this);
    return buffer_size_;
  }
  void SetBufferSize(uint32_t bytes) override {
    Lockable::ScopedLock lock(*this);
    buffer_size_ = bytes;
  }
  uint32_t GetSecureProtocols() const override {
    Lockable::ScopedLock lock(*this);
    return secure_protocols_;
  }
  void SetSecureProtocols(uint32_t flags) override {
    Lockable::ScopedLock lock(*this);
    secure_protocols_ = flags;
  }
  uint32_t GetRedirectPolicy() const override {
    Lockable::ScopedLock lock(*this);
    return redirect_policy_;
  }
  void SetRedirectPolicy(uint32_t policy) override {
    Lockable::ScopedLock lock(*this);
    redirect_policy_ = policy;
  }
  uint32_t GetMinimumRate() const override {
    Lockable::ScopedLock lock(*this);
    return minimum_rate_;
  }
  void SetMinimumRate(uint32_t bytes_per_second) override {
    Lockable::ScopedLock lock(*this);
    minimum_rate_ = bytes_per_second;
  }
  uint32_t GetMinimumRateWindow() const override {
    Lockable::ScopedLock lock(*this);
    return minimum_rate_window_;
  }
  void SetMinimumRateWindow(uint32_t seconds) override {
    Lockable::ScopedLock lock(*this);
    minimum_rate_window_ = seconds;
  }

 private:
  double timeout_ = 60.0;
  std::string proxy_;
  std::string proxy_bypass_;
  uint32_t buffer_size_ = 32768;
  uint32_t secure_protocols_ = 0x800;
  uint32_t redirect_policy_ = 1;
  // Together with the 60 s window below this comes to 1024 * 60 = 61440 bytes per window.
  uint32_t minimum_rate_ = 1024;
  uint32_t minimum_rate_window_ = 60;
};

}  // namespace

std::shared_ptr<Win32HttpRequestOptions> Win32HttpRequestOptions::Create() {
  return std::make_shared<Win32HttpRequestOptionsImpl>();
}

}  // namespace nuvra::network
