/*
 * Hands each failure's text up to KQException; the three specific failures take no argument, so
 * each always carries the same fixed text.
 */
#include "synchronizer/channel/CMessageException.h"

CMessageException::CMessageException(const char* message) : KQException(message) {}
CMessageException::CMessageException(const KQString& message) : KQException(message) {}

CInterruptedExeception::CInterruptedExeception() : CMessageException("CInterruptedException") {}

CMessageNoChannelException::CMessageNoChannelException() : CMessageException("CMessageNoChannelException") {}

CTimeOutException::CTimeOutException() : CMessageException("CTimeOutException") {}
