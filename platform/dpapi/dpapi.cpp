/*
 * Seals and opens byte blobs with AES-256-GCM under a per-user key, and supplies the heap blocks
 * the results come in. Both directions check their arguments, ask the fault hook, load the key,
 * then run the cipher in a fixed order: key and nonce, authenticated header, data, tag. Results
 * sit in LocalAlloc blocks whose hidden header records the size, so that LocalFree can wipe them.
 * Failures answer false or null and leave the reason in the last error.
 */
#include "platform/dpapi/dpapi.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/dpapi/UserKey.h"

namespace win {
namespace {

constexpr uint8_t kVersion = 1;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// 1 + 12 + 16 = 29 bytes on top of the data: 10 bytes of data give a 39-byte blob with the version
// at 0, the nonce at 1 to 12, the sealed data at 13 to 22 and the tag at 23 to 38.
constexpr size_t kOverhead = 1 + kNonceSize + kTagSize;
constexpr size_t kChunk = size_t{1} << 30;  // EVP counts in int

internal::FaultHookSlot<>& Faults() {
  static internal::FaultHookSlot<> slot;
  return slot;
}

bool Fail(uint32_t error) {
  SetLastError(error);
  return false;
}

bool ValidBlob(const DATA_BLOB* blob) { return blob->cbData == 0 || blob->pbData != nullptr; }

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

// Feeds the authenticated header: the version byte and the entropy.
bool AddAad(EVP_CIPHER_CTX* ctx, bool encrypt, const DATA_BLOB* entropy) {
  auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  int len = 0;
  // A null output pointer tells EVP that the bytes are only authenticated. They must be fed before
  // the data, and in the same order when sealing and opening, or the tags differ.
  if (update(ctx, nullptr, &len, &kVersion, 1) != 1) return false;
  const uint8_t* p = entropy != nullptr ? entropy->pbData : nullptr;
  size_t n = entropy != nullptr ? entropy->cbData : 0;
  for (size_t done = 0; done < n; done += kChunk) {
    int part = static_cast<int>(n - done < kChunk ? n - done : kChunk);
    if (update(ctx, nullptr, &len, p + done, part) != 1) return false;
  }
  return true;
}

bool Transform(EVP_CIPHER_CTX* ctx, bool encrypt, const uint8_t* in, size_t n, uint8_t* out) {
  auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  for (size_t done = 0; done < n; done += kChunk) {
    int part = static_cast<int>(n - done < kChunk ? n - done : kChunk);
    int len = 0;
    // GCM puts out as many bytes as it takes in, so `out` and `in` advance together; 2.5 GiB goes
    // through as parts of 1, 1 and 0.5 GiB.
    if (update(ctx, out + done, &len, in + done, part) != 1 || len != part) return false;
  }
  return true;
}

}  // namespace

bool CryptProtectData(const DATA_BLOB* data_in, const char16_t*, const DATA_BLOB* optional_entropy, void*, void*,
                      uint32_t flags, DATA_BLOB* data_out) {
  if (data_in == nullptr || data_out == nullptr || !ValidBlob(data_in) ||
      (optional_entropy != nullptr && !ValidBlob(optional_entropy)) || (flags & ~CRYPTPROTECT_UI_FORBIDDEN) != 0 ||
      data_in->cbData > UINT32_MAX - kOverhead) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (uint32_t error = Faults().Ask("CryptProtectData")) return Fail(error);
  nimbrel::platform::UserKey key;
  if (uint32_t error = key.Load(); error != ERROR_SUCCESS) return Fail(error);

  const size_t n = data_in->cbData;
  auto* blob = static_cast<uint8_t*>(LocalAlloc(LMEM_FIXED, n + kOverhead));
  // LocalAlloc has already set the error.
  if (blob == nullptr) return false;
  uint8_t* nonce = blob + 1;
  uint8_t* sealed = nonce + kNonceSize;
  uint8_t* tag = sealed + n;
  blob[0] = kVersion;
  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The nonce is drawn anew for each blob because a user's blobs share one key, and GCM breaks
  // down when a nonce repeats under a key. The tag can be fetched only after EVP_EncryptFinal_ex,
  // which writes no data itself in this mode.
  bool ok = ctx && RAND_bytes(nonce, kNonceSize) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
            AddAad(ctx.get(), true, optional_entropy) && Transform(ctx.get(), true, data_in->pbData, n, sealed) &&
            EVP_EncryptFinal_ex(ctx.get(), tag, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
  if (!ok) {
    LocalFree(blob);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  data_out->cbData = static_cast<uint32_t>(n + kOverhead);
  data_out->pbData = blob;
  return true;
}

bool CryptUnprotectData(const DATA_BLOB* data_in, char16_t** description, const DATA_BLOB* optional_entropy, void*,
                        void*, uint32_t flags, DATA_BLOB* data_out) {
  if (data_in == nullptr || data_out == nullptr || !ValidBlob(data_in) ||
      (optional_entropy != nullptr && !ValidBlob(optional_entropy)) || (flags & ~CRYPTPROTECT_UI_FORBIDDEN) != 0) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (description != nullptr) *description = nullptr;
  if (uint32_t error = Faults().Ask("CryptUnprotectData")) return Fail(error);
  // The length test comes first: it keeps an empty blob's possibly null pointer from being read,
  // and the subtraction below from wrapping. 28 bytes are refused; 29 can be a blob of empty data.
  if (data_in->cbData < kOverhead || data_in->pbData[0] != kVersion) return Fail(ERROR_INVALID_DATA);
  nimbrel::platform::UserKey key;
  if (uint32_t error = key.Load(); error != ERROR_SUCCESS) return Fail(error);

  const size_t n = data_in->cbData - kOverhead;
  const uint8_t* nonce = data_in->pbData + 1;
  const uint8_t* sealed = nonce + kNonceSize;
  uint8_t tag[kTagSize];
  std::memcpy(tag, sealed + n, kTagSize);
  auto* clear = static_cast<uint8_t*>(LocalAlloc(LMEM_FIXED, n));
  if (clear == nullptr) return false;
  Cipher ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    LocalFree(clear);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  int len = 0;
  // The tag must be set before EVP_DecryptFinal_ex, which compares it. Until that succeeds `clear`
  // holds unverified bytes, so data_out is filled only afterwards.
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
            AddAad(ctx.get(), false, optional_entropy) && Transform(ctx.get(), false, sealed, n, clear) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), clear + n, &len) == 1;
  if (!ok) {
    LocalFree(clear);  // wipes what was deciphered before the tag failed
    return Fail(ERROR_INVALID_DATA);
  }
  data_out->cbData = static_cast<uint32_t>(n);
  data_out->pbData = clear;
  return true;
}

namespace {

// Put before each block so LocalFree knows how much to wipe; the mark
// catches pointers that did not come from LocalAlloc.
struct alignas(std::max_align_t) BlockHeader {
  size_t size;
  uint64_t mark;
};
constexpr uint64_t kMark = 0x4C6F63616C4D656DULL;

}  // namespace

void* LocalAlloc(uint32_t flags, size_t bytes) {
  if ((flags & ~LMEM_ZEROINIT) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (bytes > SIZE_MAX - sizeof(BlockHeader)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + bytes));
  if (header == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  header->size = bytes;
  header->mark = kMark;
  // The header's alignment makes its size a multiple of max_align_t's, so the memory behind it
  // suits any ordinary type.
  void* memory = header + 1;
  if (flags & LMEM_ZEROINIT) std::memset(memory, 0, bytes);
  return memory;
}

void* LocalFree(void* memory) {
  if (memory == nullptr) return nullptr;
  BlockHeader* header = static_cast<BlockHeader*>(memory) - 1;
  if (header->mark != kMark) {
    SetLastError(ERROR_INVALID_HANDLE);
    return memory;
  }
  // OPENSSL_cleanse, since a plain memset just before free may be optimised away.
  OPENSSL_cleanse(memory, header->size);
  header->mark = 0;
  std::free(header);
  return nullptr;
}

namespace testing {
void SetDpapiFaultHook(FaultHook hook) { Faults().Set(std::move(hook)); }
}  // namespace testing

}  // namespace win
