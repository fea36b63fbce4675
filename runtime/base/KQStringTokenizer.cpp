#include "runtime/base/KQStringTokenizer.h"

#include "runtime/base/KQException.h"

KQStringTokenizer::KQStringTokenizer(const KQString& source, const KQString& delimiters)
    : source_(source), delimiters_(delimiters) {
  source_.getWide();
}

bool KQStringTokenizer::hasMoreTokens() const {
  source_.getWide();
  return position_ < source_.length();
}

const KQString& KQStringTokenizer::nextToken() {
  const char16_t* text = source_.getWide();
  const uint64_t length = source_.length();
  if (position_ >= length) {
    throw KQException("KQStringTokenizer::nextToken called with no tokens remaining");
  }
  token_.clear();
  uint64_t end = position_;
  while (end < length && delimiters_.find(text[end], 0) == KQString::npos) ++end;
  // One copy of the whole run rather than a unit at a time; an empty token
  // stays cleared (None).
  if (end > position_) token_.assignWide(text + position_, static_cast<int64_t>(end - position_));
  position_ = end < length ? end + 1 : end;
  return token_;
}
