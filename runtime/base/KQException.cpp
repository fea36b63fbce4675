/*
 * Stores the message as a KQString and returns it by reference, so the reference lasts only as
 * long as the exception.
 */
#include "runtime/base/KQException.h"

KQException::KQException(const char* message) : message_(message) {}
KQException::KQException(const KQString& message) : message_(message) {}
KQException::KQException(const KQException& other) = default;
KQException& KQException::operator=(const KQException& other) = default;
KQException::~KQException() = default;

const KQString& KQException::getMessage() const { return message_; }
