/*
 * Wraps a reference-counted error object of the core library as a C++ exception. Each operation
 * fetches its procedure from the binding's tables when it runs, so an unbound procedure turns into
 * no action or a fallback text.
 */
#include "runtime/bindings/CQIRError.h"

#include "runtime/bindings/QIRBinding.h"

namespace QIR_T_NMT {
namespace {

constexpr char kInvalid[] = "Invalid CQIRError";

void AddRef(QIRErrorRef error) {
  if (error == nullptr) return;
  if (auto add_ref = ErrorProcs().Get<QIRErrorRefProc>(kErrorAddRef)) add_ref(error);
}

void Release(QIRErrorRef error) {
  if (error == nullptr) return;
  if (auto release = ErrorProcs().Get<QIRErrorRefProc>(kErrorRelease)) release(error);
}

}  // namespace

CQIRError::CQIRError(const char* message, const char* component, uint32_t id, uintptr_t word1,
                     uintptr_t word2) noexcept {
  if (auto new_error = ErrorProcs().Get<QIRNewErrorProc>(kNewError)) {
    // The new object's reference is kept as it comes, without an AddRef; the destructor releases
    // it.
    error_ = new_error(message, component, id, word1, word2);
  }
}

CQIRError CQIRError::Adopt(QIRErrorRef error) noexcept {
  CQIRError e;
  // No AddRef, since the caller's reference moves in. If the return copies e, the copy adds one
  // and e's destructor releases one, so the count comes out the same.
  e.error_ = error;
  return e;
}

CQIRError::CQIRError(const CQIRError& other) noexcept : std::exception(other), error_(other.error_) {
  AddRef(error_);
}

CQIRError& CQIRError::operator=(const CQIRError& other) noexcept {
  Assign(other.error_);
  return *this;
}

CQIRError::~CQIRError() { Release(error_); }

void CQIRError::Assign(QIRErrorRef error) noexcept {
  // With a count of 1 and self-assignment it goes to 2 and back to 1; releasing first would reach
  // 0 and could free the object.
  AddRef(error);  // first: `error` may be the one held now
  Release(error_);
  error_ = error;
}

const char* CQIRError::what() const noexcept {
  if (error_ == nullptr) return kInvalid;
  auto get_message = ErrorProcs().Get<QIRErrorAtomProc>(kGetErrorMessage);
  auto get_text = StringProcs().Get<QIRGetCStringProc>(kGetCString);
  if (get_message == nullptr || get_text == nullptr) return kInvalid;
  QIRStringAtom atom = get_message(error_);
  const char* text = atom != nullptr ? get_text(atom) : nullptr;
  return text != nullptr ? text : kInvalid;
}

}  // namespace QIR_T_NMT
