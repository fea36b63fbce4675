// QIR_T_NMT::CQIRError: what the core-library binding throws, holding one
// reference to a library error object (or none). Copies share the object
// through the library's AddRef and Release; with the error table empty
// (before a bind, after detach) those do nothing.
#ifndef NIMBREL_RUNTIME_BINDINGS_CQIRERROR_H_
#define NIMBREL_RUNTIME_BINDINGS_CQIRERROR_H_

#include <cstdint>
#include <exception>

#include "runtime/bindings/QIRTypes.h"

namespace QIR_T_NMT {

class CQIRError : public std::exception {
 public:
  // No error object.
  CQIRError() noexcept = default;
  // A new error object from the error table's NewError; none while that
  // procedure is not bound.
  CQIRError(const char* message, const char* component, uint32_t id = 0, uintptr_t word1 = 0,
            uintptr_t word2 = 0) noexcept;
  // Takes over a reference the library handed out.
  static CQIRError Adopt(QIRErrorRef error) noexcept;
  CQIRError(const CQIRError& other) noexcept;
  CQIRError& operator=(const CQIRError& other) noexcept;
  ~CQIRError() override;

  // Holds `error` (null: none) with a reference of its own and lets the old
  // one go.
  void Assign(QIRErrorRef error) noexcept;

  // The error's message, read through the error and string tables; never
  // throws. "Invalid CQIRError" without an error object or its text.
  const char* what() const noexcept override;

  QIRErrorRef GetReference() const noexcept { return error_; }

 private:
  QIRErrorRef error_ = nullptr;
};

}  // namespace QIR_T_NMT

#endif  // NIMBREL_RUNTIME_BINDINGS_CQIRERROR_H_
