// A browser sign-out session, and the holder that owns at most one of them.
#ifndef NIMBREL_IDENTITY_BROWSER_CSIGNINSESSION_H_
#define NIMBREL_IDENTITY_BROWSER_CSIGNINSESSION_H_

#include <memory>

class CSignInSession {
 public:
  virtual ~CSignInSession() = default;
};

class CSignInSessionPtr {
 public:
  CSignInSession* get() const { return session_.get(); }
  void reset(CSignInSession* session = nullptr) { session_.reset(session); }

 private:
  std::unique_ptr<CSignInSession> session_;
};

#endif  // NIMBREL_IDENTITY_BROWSER_CSIGNINSESSION_H_
