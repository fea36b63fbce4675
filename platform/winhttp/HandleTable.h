// The WinHTTP handles: one table maps each HINTERNET to its object, so a
// closed or unknown handle is refused and never reaches freed memory. A
// call holds the object's shared pointer for as long as it runs; closing a
// handle only takes it out of the table.
#ifndef NIMBREL_PLATFORM_WINHTTP_HANDLETABLE_H_
#define NIMBREL_PLATFORM_WINHTTP_HANDLETABLE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/winhttp/winhttp.h"

namespace win::internal {

enum class Kind { kSession, kConnect, kRequest };

struct Object {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  const Kind kind;
};

struct Session : Object {
  Session() : Object(Kind::kSession) {}
  std::string agent;
  bool named_proxy = false;
  std::string proxy_list;
  std::string bypass_list;
  // Options may change while requests are being opened on other threads.
  std::atomic<uint32_t> secure_protocols{WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3};
  std::atomic<uint32_t> redirect_policy{WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP};
};

struct Connect : Object {
  Connect() : Object(Kind::kConnect) {}
  std::shared_ptr<Session> session;
  std::string host;  // UTF-8, v6 addresses without brackets
  uint16_t port = 0;
};

// A new handle for the object.
HINTERNET InsertHandle(std::shared_ptr<Object> object);

// The object of a handle, or null with ERROR_INVALID_HANDLE (unknown or
// closed) or ERROR_WINHTTP_INCORRECT_HANDLE_TYPE (another kind) set.
std::shared_ptr<Object> FindHandle(HINTERNET handle, Kind kind);
template <class T>
std::shared_ptr<T> LookupHandle(HINTERNET handle, Kind kind) {
  return std::static_pointer_cast<T>(FindHandle(handle, kind));
}

// Takes the handle out of the table; its object, or null when the handle is
// unknown.
std::shared_ptr<Object> RemoveHandle(HINTERNET handle);

}  // namespace win::internal

#endif  // NIMBREL_PLATFORM_WINHTTP_HANDLETABLE_H_
