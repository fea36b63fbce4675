// The object behind the bridge that runs the send feature's operations.
#ifndef NIMBREL_BRIDGE_CORVIASENDSERVICE_H_
#define NIMBREL_BRIDGE_CORVIASENDSERVICE_H_

#include <cstdint>
#include <memory>

#include "identity/browser/CSignInSession.h"

class COrviaSendService {
 public:
  COrviaSendService();
  ~COrviaSendService();
  COrviaSendService(const COrviaSendService&) = delete;
  COrviaSendService& operator=(const COrviaSendService&) = delete;

  // The sign-in holder, made empty on first use; null when it cannot be made.
  CSignInSessionPtr* GetSession();

  // Written by the host; nothing reads it.
  void SetServiceValue(uint32_t value) { service_value_ = value; }
  uint32_t GetServiceValue() const { return service_value_; }

 private:
  std::unique_ptr<CSignInSessionPtr> session_;
  uint32_t service_value_ = 0;
};

#endif  // NIMBREL_BRIDGE_CORVIASENDSERVICE_H_
