// The QIR and QEX8SharedExpat stand-ins as the binding loads them (from the
// test program's folder), with their test controls resolved, and a reset that
// leaves the core binding unbound with every count at zero.
#ifndef NIMBREL_TESTS_RUNTIME_BINDINGS_STANDINCONTROL_H_
#define NIMBREL_TESTS_RUNTIME_BINDINGS_STANDINCONTROL_H_

#include <gtest/gtest.h>

#include <string>

#include "platform/loader/loader.h"
#include "platform/text/utf.h"
#include "runtime/bindings/QIRBinding.h"
#include "standins/qex8/QEX8TestControl.h"
#include "standins/qir/QIRTestControl.h"
#include "tests/support/TestEnvironment.h"

namespace nimbrel::test {

struct StandIns {
  win::HMODULE qir = nullptr;
  win::HMODULE qex8 = nullptr;
  QIRTestDropProcFn drop_proc = nullptr;
  QIRTestRestoreProcsFn restore_procs = nullptr;
  QIRTestBumpUnregisterCountFn bump_unregister_count = nullptr;
  QIRTestLookupCountFn lookup_count = nullptr;
  QIRTestClientCountFn client_count = nullptr;
  QIRTestLiveFn live_errors = nullptr;
  QIRTestLiveFn live_atoms = nullptr;
  QIRTestLiveFn live_containers = nullptr;
  QIRTestRefuseAttachFn refuse_attach = nullptr;
  QEX8TestInitCountFn init_count = nullptr;
  QEX8TestLiveParsersFn live_parsers = nullptr;

  // Loaded once per program; the same handles the binding gets.
  static const StandIns& Get() {
    static const StandIns s = Load();
    return s;
  }

  // Procedures restored, attach accepted, no client left: unbound, with the
  // core tables as at load time.
  static void ResetBinding() {
    const StandIns& s = Get();
    s.restore_procs();
    s.refuse_attach(0);
    if (QIRClientAttach(0, 0, 0, 0) == nullptr) ADD_FAILURE() << "attach failed";
    for (int i = 0; i < 16 && (QIR_T_NMT::ClientCount() > 0 || s.client_count() > 0); ++i) QIRClientDetach();
    EXPECT_EQ(QIR_T_NMT::ClientCount(), 0u);
    EXPECT_EQ(s.client_count(), 0u);
  }

 private:
  template <typename Fn>
  static Fn Proc(win::HMODULE module, const char* name) {
    auto fn = reinterpret_cast<Fn>(win::GetProcAddress(module, name));
    if (fn == nullptr) ADD_FAILURE() << "stand-in lacks " << name;
    return fn;
  }

  static StandIns Load() {
    StandIns s;
    const std::string bin = BuildBinDir().string();
    s.qir = win::LoadLibraryW(nimbrel::text::Utf8ToUtf16(bin + "/QIR.dll").c_str());
    s.qex8 = win::LoadLibraryW(nimbrel::text::Utf8ToUtf16(bin + "/QEX8SharedExpat.dll").c_str());
    if (s.qir == nullptr || s.qex8 == nullptr) {
      ADD_FAILURE() << "stand-ins not found in " << bin;
      return s;
    }
    s.drop_proc = Proc<QIRTestDropProcFn>(s.qir, "QIRTest_DropProc");
    s.restore_procs = Proc<QIRTestRestoreProcsFn>(s.qir, "QIRTest_RestoreProcs");
    s.bump_unregister_count = Proc<QIRTestBumpUnregisterCountFn>(s.qir, "QIRTest_BumpUnregisterCount");
    s.lookup_count = Proc<QIRTestLookupCountFn>(s.qir, "QIRTest_LookupCount");
    s.client_count = Proc<QIRTestClientCountFn>(s.qir, "QIRTest_ClientCount");
    s.live_errors = Proc<QIRTestLiveFn>(s.qir, "QIRTest_LiveErrors");
    s.live_atoms = Proc<QIRTestLiveFn>(s.qir, "QIRTest_LiveAtoms");
    s.live_containers = Proc<QIRTestLiveFn>(s.qir, "QIRTest_LiveContainers");
    s.refuse_attach = Proc<QIRTestRefuseAttachFn>(s.qir, "QIRTest_RefuseAttach");
    s.init_count = Proc<QEX8TestInitCountFn>(s.qex8, "QEX8Test_InitCount");
    s.live_parsers = Proc<QEX8TestLiveParsersFn>(s.qex8, "QEX8Test_LiveParsers");
    return s;
  }
};

}  // namespace nimbrel::test

#endif  // NIMBREL_TESTS_RUNTIME_BINDINGS_STANDINCONTROL_H_
