// HRESULT, the result of the COM-shaped calls of the platform layer:
// negative values are failures, and a Win32 error e reads 0x8007xxxx.
#ifndef NIMBREL_PLATFORM_SHELL_HRESULT_H_
#define NIMBREL_PLATFORM_SHELL_HRESULT_H_

#include <cstdint>

namespace win {

using HRESULT = int32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
constexpr HRESULT HRESULT_FROM_WIN32(uint32_t error) {
  return error == 0 ? S_OK : static_cast<HRESULT>((error & 0xFFFFu) | 0x80070000u);
}

}  // namespace win

#endif  // NIMBREL_PLATFORM_SHELL_HRESULT_H_
