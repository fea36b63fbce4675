/*
 * Pairs the XML library's initialise and terminate calls with an object's lifetime. Both
 * procedures are taken by ordinal from one file-wide ImportedLibrary, which loads the DLL at first
 * use, and initialised_ tells the destructor whether there is anything to undo.
 */
#include "runtime/bindings/CQEX8LibraryInit.h"

#include <cstdint>

#include "runtime/bindings/ImportedLibrary.h"
#include "runtime/bindings/QIRTypes.h"

namespace {

ImportedLibrary g_library(u"QEX8SharedExpat.dll");

// The versions this program was built against; initialisation is tried only
// with both marks present.
const char* const g_expat_version_mark = "CQEX_VERSION_8_EXPAT=6.0.0";
const char* const g_expat_qir_version_mark = "CQEX_VERSION_8_EXPAT_QIR=5.0.3";

}  // namespace

CQEX8LibraryInit::CQEX8LibraryInit(void* core_handle) noexcept {
  if (core_handle == nullptr || g_expat_version_mark == nullptr || g_expat_qir_version_mark == nullptr) return;
  auto initialize = reinterpret_cast<QEX8InitializeProc>(g_library.GetOrdinal(kQEX8OrdinalInitialize));
  if (initialize == nullptr) return;
  uint32_t scratch = 0;
  // The constructor is noexcept, so an exception leaving it would end the process; it counts as a
  // failed initialisation instead.
  try {
    initialised_ = initialize(core_handle, kQEX8Version, &scratch) != 0;
  } catch (...) {
    initialised_ = false;
  }
}

CQEX8LibraryInit::~CQEX8LibraryInit() {
  if (!initialised_) return;
  if (auto terminate = reinterpret_cast<QEX8TerminateProc>(g_library.GetOrdinal(kQEX8OrdinalTerminate))) {
    terminate();
  }
}
