/*
 * Manages the LocalAlloc memory behind a DATA_BLOB that DPAPI reads or fills. New content arrives
 * through Allocate or PrepareOutput, which both free the old buffer first, and Free wipes owned
 * bytes before releasing them. Packing measures the texts, allocates once and then copies.
 */
#include "identity/DataBlob.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string>
#include <vector>

#include "identity/KQStringForms.h"
#include "runtime/base/KQException.h"

void DataBlob::Allocate(size_t n) {
  Free();
  // cbData has 32 bits, so a larger n would be cut short in it.
  if (n > UINT32_MAX) throw KQException("Unable to allocate memory for DataBlob.");
  void* memory = win::LocalAlloc(win::LMEM_FIXED, n);
  if (memory == nullptr) throw KQException("Unable to allocate memory for DataBlob.");
  blob_.pbData = static_cast<uint8_t*>(memory);
  blob_.cbData = static_cast<uint32_t>(n);
  owned_ = true;
}

void DataBlob::Free() {
  // The pointer may be null while owned_ is set, when a call given PrepareOutput's blob filled
  // nothing in.
  if (owned_ && blob_.pbData != nullptr) {
    OPENSSL_cleanse(blob_.pbData, blob_.cbData);
    win::LocalFree(blob_.pbData);
  }
  blob_.pbData = nullptr;
  blob_.cbData = 0;
  owned_ = false;
}

void DataBlob::SetData(const uint8_t* bytes, size_t n) {
  if (n > 0 && bytes == nullptr) throw KQException("Insufficient size in DataBlob while trying to set data.");
  // bytes must not point into this blob's own buffer, as Allocate wipes and frees that before the
  // copy.
  Allocate(n);
  if (n > 0) std::memcpy(blob_.pbData, bytes, n);
}

void DataBlob::SetFromText(const KQString& text) {
  std::string bytes = KQStringAnsiBytes(text);
  SetData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  OPENSSL_cleanse(bytes.data(), bytes.size());
}

KQString DataBlob::ToText() const {
  return KQString(reinterpret_cast<const char*>(blob_.pbData), blob_.pbData == nullptr ? 0 : blob_.cbData);
}

void DataBlob::PackStrings(std::initializer_list<const KQString*> texts) { PackStrings(texts.begin(), texts.size()); }

void DataBlob::PackStrings(const KQString* const* texts, size_t count) {
  // All texts are checked before a clear copy is made or the old buffer is freed.
  for (size_t i = 0; i < count; ++i) {
    if (KQStringHoldsNul(*texts[i])) throw KQException("Text with an embedded NUL cannot be packed.");
  }
  std::vector<std::string> parts;
  // Without the reserve, a growing vector could leave unwiped characters of short strings in its
  // old storage.
  parts.reserve(count);
  // Clear copies of the fields: wiped however this ends.
  struct Wipe {
    std::vector<std::string>& parts;
    ~Wipe() {
      for (std::string& s : parts) OPENSSL_cleanse(s.data(), s.size());
    }
  } wipe{parts};
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    parts.push_back(KQStringAnsiBytes(*texts[i]));
    // "ab" and "" take 3 + 1 = 4 bytes: 61 62 00 00.
    total += parts.back().size() + 1;
  }
  Allocate(total);
  uint8_t* p = blob_.pbData;
  for (const std::string& s : parts) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
    *p++ = 0;
  }
}

void DataBlob::PackTwo(const KQString& a, const KQString& b) { PackStrings({&a, &b}); }

win::DATA_BLOB* DataBlob::PrepareOutput() {
  Free();
  owned_ = true;
  return &blob_;
}
