// DataBlob: a byte buffer that DPAPI reads and fills as it stands (its first
// member is a DATA_BLOB). Owned memory comes from LocalAlloc and is wiped
// before it is freed, since these buffers hold clear credential records.
// Failures throw KQException.
#ifndef NIMBREL_IDENTITY_DATABLOB_H_
#define NIMBREL_IDENTITY_DATABLOB_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "platform/dpapi/dpapi.h"
#include "runtime/base/KQString.h"

class DataBlob {
 public:
  DataBlob() = default;
  ~DataBlob() { Free(); }
  DataBlob(const DataBlob&) = delete;
  DataBlob& operator=(const DataBlob&) = delete;

  uint32_t size() const { return blob_.cbData; }
  const uint8_t* data() const { return blob_.pbData; }
  uint8_t* data() { return blob_.pbData; }

  // Frees, then n bytes of LocalAlloc, owned. Throws "Unable to allocate
  // memory for DataBlob." when none is left or n does not fit 32 bits.
  void Allocate(size_t n);
  // Wipes and frees owned memory; size, pointer and owned flag are cleared.
  void Free();
  // Allocate(n) and copy the bytes.
  void SetData(const uint8_t* bytes, size_t n);
  // The text's ANSI bytes, without a NUL.
  void SetFromText(const KQString& text);
  // The bytes as narrow text (UTF-8 when valid multi-byte UTF-8, else ANSI).
  KQString ToText() const;
  // The ANSI texts one after another, each followed by a NUL. A text that
  // holds a NUL itself would shift every later field on unpacking, so it is
  // refused: throws "Text with an embedded NUL cannot be packed.".
  void PackStrings(std::initializer_list<const KQString*> texts);
  void PackStrings(const KQString* const* texts, size_t count);
  // a NUL b NUL.
  void PackTwo(const KQString& a, const KQString& b);

  // The DATA_BLOB to pass in.
  const win::DATA_BLOB* Raw() const { return &blob_; }
  // For an output of CryptProtectData or CryptUnprotectData: frees, marks the
  // blob owned and hands out the DATA_BLOB for the call to fill. What the
  // call allocates is LocalAlloc memory, freed (wiped) with the blob.
  win::DATA_BLOB* PrepareOutput();

 private:
  win::DATA_BLOB blob_{0, nullptr};
  bool owned_ = false;
};

#endif  // NIMBREL_IDENTITY_DATABLOB_H_
