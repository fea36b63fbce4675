// CQEX8LibraryInit: one use of the XML library QEX8SharedExpat.dll, held for
// the lifetime of the object. Construction initialises the library (ordinal
// 1, with the core library's handle and version 6.0.0); destruction
// terminates it (ordinal 2) exactly when that succeeded, so the library's own
// count of users follows the live objects. The library is imported from the
// folder of the module holding this code.
#ifndef NIMBREL_RUNTIME_BINDINGS_CQEX8LIBRARYINIT_H_
#define NIMBREL_RUNTIME_BINDINGS_CQEX8LIBRARYINIT_H_

class CQEX8LibraryInit {
 public:
  // A null handle, a missing library, a failing or throwing initialisation:
  // not initialised.
  explicit CQEX8LibraryInit(void* core_handle) noexcept;
  ~CQEX8LibraryInit();
  CQEX8LibraryInit(const CQEX8LibraryInit&) = delete;
  CQEX8LibraryInit& operator=(const CQEX8LibraryInit&) = delete;

  bool initialised() const { return initialised_; }

 private:
  bool initialised_ = false;
};

#endif  // NIMBREL_RUNTIME_BINDINGS_CQEX8LIBRARYINIT_H_
