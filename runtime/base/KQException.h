// KQException: what the in-house runtime throws. Thrown by value and caught
// by reference; the pipe channel's exceptions derive from it. Deliberately
// not derived from std::exception, so `catch (const std::exception&)` does
// not swallow it.
#ifndef NIMBREL_RUNTIME_BASE_KQEXCEPTION_H_
#define NIMBREL_RUNTIME_BASE_KQEXCEPTION_H_

#include "runtime/base/KQString.h"

class KQException {
 public:
  // The message's form is detected as for any narrow KQString.
  explicit KQException(const char* message);
  explicit KQException(const KQString& message);
  KQException(const KQException& other);
  KQException& operator=(const KQException& other);
  virtual ~KQException();

  // Reading a form of the message converts it in place (see KQString).
  virtual const KQString& getMessage() const;

 private:
  KQString message_;
};

#endif  // NIMBREL_RUNTIME_BASE_KQEXCEPTION_H_
