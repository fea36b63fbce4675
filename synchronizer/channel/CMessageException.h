// The failures of the synchronizer's pipe channels. All are thrown by value
// and caught by reference; the three specific ones derive from
// CMessageException, so one handler can take every channel failure.
#ifndef NIMBREL_SYNCHRONIZER_CHANNEL_CMESSAGEEXCEPTION_H_
#define NIMBREL_SYNCHRONIZER_CHANNEL_CMESSAGEEXCEPTION_H_

#include "runtime/base/KQException.h"

// A channel failure: a bad frame, a refused or failed open, an I/O error.
class CMessageException : public KQException {
 public:
  explicit CMessageException(const char* message);
  explicit CMessageException(const KQString& message);
};

// The pipe broke or was closed, or the wait was interrupted. The class name
// keeps its historical spelling; its message reads "CInterruptedException".
class CInterruptedExeception : public CMessageException {
 public:
  CInterruptedExeception();
};

// The pipe does not exist (no synchronizer serves it).
class CMessageNoChannelException : public CMessageException {
 public:
  CMessageNoChannelException();
};

// The time-out of one read or write ran out.
class CTimeOutException : public CMessageException {
 public:
  CTimeOutException();
};

#endif  // NIMBREL_SYNCHRONIZER_CHANNEL_CMESSAGEEXCEPTION_H_
