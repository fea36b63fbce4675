/*
 * Both accessors compare the index with the field count first, so a bad field number throws
 * instead of reaching outside the array.
 */
#include "identity/StoredAccount.h"

#include "runtime/base/KQException.h"

KQString& StoredAccount::at(size_t index) {
  if (index >= kFieldCount) throw KQException("index out of bounds");
  return fields_[index];
}

const KQString& StoredAccount::at(size_t index) const {
  if (index >= kFieldCount) throw KQException("index out of bounds");
  return fields_[index];
}
