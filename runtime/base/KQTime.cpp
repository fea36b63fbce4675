#include "runtime/base/KQTime.h"

int64_t KQTime::fileTimeToMicroseconds(const win::FILETIME* fileTime) {
  if (fileTime == nullptr) return -1;
  // Wide arithmetic: a value near the bottom of the signed range would
  // overflow when the epoch offset is subtracted in 64 bits.
  const __int128 units = static_cast<int64_t>(win::FileTimeToUInt64(*fileTime));
  return static_cast<int64_t>((units - static_cast<__int128>(win::kFileTimeUnixEpoch)) / 10);
}

int64_t KQTime::nowMicroseconds() {
  win::FILETIME now;
  win::GetSystemTimeAsFileTime(&now);
  return fileTimeToMicroseconds(&now);
}

int64_t KQTime::nowSeconds() { return nowMicroseconds() / 1000000; }
