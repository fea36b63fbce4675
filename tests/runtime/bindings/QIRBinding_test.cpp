#include "runtime/bindings/QIRBinding.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "runtime/bindings/CQIRError.h"
#include "runtime/bindings/LazyTerminate.h"
#include "runtime/bindings/TDelVTabList.h"
#include "tests/runtime/bindings/StandInControl.h"

namespace {

using nimbrel::test::StandIns;
using QIR_T_NMT::CQIRError;

class QIRBindingTest : public ::testing::Test {
 protected:
  // The reset attaches once and then detaches down to zero clients, after undoing dropped
  // procedures and a refused attach. Doing it before as well as after keeps a test from inheriting
  // what an earlier one left behind.
  void SetUp() override { StandIns::ResetBinding(); }
  void TearDown() override { StandIns::ResetBinding(); }
  const StandIns& s = StandIns::Get();
};

TEST_F(QIRBindingTest, AttachBindsEveryCoreTableAndDetachEmptiesThem) {
  QIRLookupProc lookup = QIRClientAttach(0, 0, 0, 0);
  ASSERT_NE(lookup, nullptr);
  EXPECT_EQ(QIR_T_NMT::BoundLookup(), lookup);
  EXPECT_TRUE(QIR_T_NMT::ThrowOnMissing());
  EXPECT_TRUE(QIR_T_NMT::ContainerProcs().IsFilled());
  EXPECT_TRUE(QIR_T_NMT::ErrorProcs().IsFilled());
  EXPECT_TRUE(QIR_T_NMT::StringProcs().IsFilled());
  EXPECT_TRUE(QIR_T_NMT::MemoryProcs().IsFilled());
  EXPECT_EQ(QIR_T_NMT::ClientCount(), 1u);
  EXPECT_EQ(s.client_count(), 1u);

  QIRClientDetach();
  EXPECT_EQ(QIR_T_NMT::BoundLookup(), nullptr);
  EXPECT_FALSE(QIR_T_NMT::ThrowOnMissing());
  EXPECT_FALSE(QIR_T_NMT::ErrorProcs().IsFilled());
  // The slot for new errors is null again after the detach, which is why the error made below
  // holds no object.
  EXPECT_EQ(QIR_T_NMT::ErrorProcs().Get<QIRNewErrorProc>(QIR_T_NMT::kNewError), nullptr);
  EXPECT_EQ(s.client_count(), 0u);
  // Nothing can be made once detached.
  EXPECT_EQ(CQIRError("late", "QIR").GetReference(), nullptr);
  EXPECT_THROW(QIR_T_NMT::NewStringAtom("late"), std::bad_alloc);
}

TEST_F(QIRBindingTest, MissingInterfaces) {
  enum Outcome { kNull, kMissingInterface };
  struct Case {
    const char* interface_name;
    const char* proc;
    Outcome outcome;
    const char* what;  // of the CQIRError
  };
  // The expected text shows the order of the fill: without a container procedure the error cannot
  // be built yet, while without QIRMemFreeProc the error table is already there and the real
  // message comes through.
  const Case cases[] = {
      {"QIR", "QIRIsMultiThreaded", kNull, nullptr},
      {"QIR", "QIRGetUnregisterCountAddr", kNull, nullptr},
      // No error table yet: the error carries no object.
      {"QIRContainerInterface", "QIRGetOffsetToPrimaryInstProc", kMissingInterface, "Invalid CQIRError"},
      {"QIRContainerInterface", "QIRNewFullContainerV5Proc", kMissingInterface, "Invalid CQIRError"},
      {"QIRErrorInterface", "QIRErrorGetIDProc", kNull, nullptr},
      {"QIRStringInterface", "QIRGetCStringProc", kNull, nullptr},
      {"QIRMemoryInterface", "QIRMemFreeProc", kMissingInterface, "Missing Interface"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.interface_name) + " " + c.proc);
    StandIns::ResetBinding();
    // The drop has to follow the reset, which restores the procedures and needs a full set for its
    // own attach.
    s.drop_proc(c.interface_name, c.proc);
    if (c.outcome == kNull) {
      EXPECT_EQ(QIRClientAttach(0, 0, 0, 0), nullptr);
    } else {
      try {
        QIRClientAttach(0, 0, 0, 0);
        ADD_FAILURE() << "no exception";
      } catch (const CQIRError& e) {
        EXPECT_STREQ(e.what(), c.what);
      }
    }
    // A failed bind leaves nothing bound, and the next try binds afresh.
    EXPECT_EQ(QIR_T_NMT::BoundLookup(), nullptr);
    EXPECT_FALSE(QIR_T_NMT::ThrowOnMissing());
    s.restore_procs();
    EXPECT_NE(QIRClientAttach(0, 0, 0, 0), nullptr);
  }
}

TEST_F(QIRBindingTest, RefusedAttachAnswersNull) {
  // The reset in TearDown passes 0 before it attaches, which lifts the refusal.
  s.refuse_attach(1);
  EXPECT_EQ(QIRClientAttach(0, 0, 0, 0), nullptr);
  EXPECT_EQ(QIR_T_NMT::BoundLookup(), nullptr);
}

TEST_F(QIRBindingTest, SecondAttachCountsButLooksNothingUp) {
  QIRLookupProc first = QIRClientAttach(0, 0, 0, 0);
  ASSERT_NE(first, nullptr);
  // The count is taken after the first attach, so it must stay where it is if the second one only
  // adds a client and hands back the same lookup.
  const uint64_t lookups = s.lookup_count(nullptr);
  EXPECT_EQ(QIRClientAttach(0, 0, 0, 0), first);
  EXPECT_EQ(s.lookup_count(nullptr), lookups);
  EXPECT_EQ(QIR_T_NMT::ClientCount(), 2u);
  EXPECT_EQ(s.client_count(), 2u);
}

TEST_F(QIRBindingTest, AttachAfterDetachFillsTheTablesAgain) {
  ASSERT_NE(QIRClientAttach(0, 0, 0, 0), nullptr);
  QIRClientDetach();
  const uint64_t lookups = s.lookup_count("QIRContainerInterface");
  ASSERT_NE(QIRClientAttach(0, 0, 0, 0), nullptr);
  // One lookup for each container slot shows that the table was read afresh after the detach, not
  // kept.
  EXPECT_EQ(s.lookup_count("QIRContainerInterface"), lookups + QIR_T_NMT::kContainerSlots);
  // The release slots are the library's again, not the detach-time NoOps.
  CQIRError error("refilled", "QIR");
  EXPECT_STREQ(error.what(), "refilled");
  const uint64_t live = s.live_errors();
  { CQIRError copy(error); }
  EXPECT_EQ(s.live_errors(), live);
}

TEST_F(QIRBindingTest, DetachWithoutAttachLeavesOtherClientsAlone) {
  // MAKEINTRESOURCEA asks for an export by ordinal instead of by name. Calling the library
  // directly adds a client that the binding's own count knows nothing of.
  auto attach = reinterpret_cast<QIRAttachProc>(win::GetProcAddress(s.qir, win::MAKEINTRESOURCEA(11)));
  auto detach = reinterpret_cast<QIRDetachProc>(win::GetProcAddress(s.qir, win::MAKEINTRESOURCEA(4)));
  ASSERT_NE(attach, nullptr);
  ASSERT_NE(detach, nullptr);
  attach(0, 0, 0, 0, 0, 0, 0, 1, 0);  // some other client of the library
  QIRClientDetach();
  EXPECT_EQ(s.client_count(), 1u);
  // This client has to be given back here: the reset detaches through the binding, which leaves
  // foreign clients alone, and would then find the count above zero.
  detach();
}

TEST_F(QIRBindingTest, ErrorsCountReferencesAndWhatNeverThrows) {
  EXPECT_STREQ(CQIRError().what(), "Invalid CQIRError");
  ASSERT_NE(QIRClientAttach(0, 0, 0, 0), nullptr);
  const uint64_t live = s.live_errors();
  {
    // The error, its copy and the assigned one share a single library object, so the live count
    // rises by one and not by three. It falls back when the last of them leaves the scope.
    CQIRError error("Disk full", "QIR", 7);
    EXPECT_STREQ(error.what(), "Disk full");
    EXPECT_EQ(s.live_errors(), live + 1);
    CQIRError copy(error);
    CQIRError assigned;
    assigned = copy;
    // Self-assignment must not let the shared object go before taking its reference again.
    assigned = assigned;
    EXPECT_EQ(assigned.GetReference(), error.GetReference());
    EXPECT_EQ(s.live_errors(), live + 1);
  }
  EXPECT_EQ(s.live_errors(), live);
}

TEST_F(QIRBindingTest, LibraryErrorsMapToExceptions) {
  struct Case {
    const char* component;
    uint32_t id;
    bool out_of_memory;
  };
  // Only component ZUQ together with id 1 becomes std::bad_alloc. ZUQX and ZU must stay ordinary
  // errors, so the component is compared whole and not by prefix.
  const Case cases[] = {{"ZUQ", 1, true}, {"ZUQ", 2, false}, {"QIR", 1, false}, {"ZUQX", 1, false}, {"ZU", 1, false}};
  ASSERT_NE(QIRClientAttach(0, 0, 0, 0), nullptr);
  auto new_error = QIR_T_NMT::ErrorProcs().Get<QIRNewErrorProc>(QIR_T_NMT::kNewError);
  const uint64_t live = s.live_errors();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.component) + " " + std::to_string(c.id));
    try {
      QIR_T_NMT::ThrowLibraryError(new_error("library says no", c.component, c.id, 0, 0));
    } catch (const std::bad_alloc&) {
      EXPECT_TRUE(c.out_of_memory);
    } catch (const CQIRError& e) {
      EXPECT_FALSE(c.out_of_memory);
      EXPECT_STREQ(e.what(), "library says no");
    }
    EXPECT_EQ(s.live_errors(), live);  // every path lets the error go
  }
}

TEST_F(QIRBindingTest, ReleasesAfterDetachDoNothing) {
  ASSERT_NE(QIRClientAttach(0, 0, 0, 0), nullptr);
  // The library's procedures are fetched while attached, because after the detach the same release
  // slots answer with no-ops and could not free the objects made here.
  auto new_error = QIR_T_NMT::ErrorProcs().Get<QIRNewErrorProc>(QIR_T_NMT::kNewError);
  auto release_error = QIR_T_NMT::ErrorProcs().Get<QIRErrorRefProc>(QIR_T_NMT::kErrorRelease);
  auto new_container = QIR_T_NMT::ContainerProcs().Get<QIRNewContainerProc>(QIR_T_NMT::kNewContainer);
  auto release_container = QIR_T_NMT::ContainerProcs().Get<QIRContainerRefProc>(QIR_T_NMT::kContainerRelease);
  auto delete_atom = QIR_T_NMT::StringProcs().Get<QIRStringAtomRefProc>(QIR_T_NMT::kDeleteStringAtom);
  QIRErrorRef error = new_error("held", "QIR", 1, 0, 0);
  QIRContainer container = new_container();
  QIRStringAtom atom = QIR_T_NMT::NewStringAtom("held atom");
  const uint64_t errors = s.live_errors(), containers = s.live_containers(), atoms = s.live_atoms();

  QIRClientDetach();
  { CQIRError late = CQIRError::Adopt(error); }
  QIR_T_NMT::ContainerProcs().Get<QIRContainerRefProc>(QIR_T_NMT::kContainerRelease)(container);
  QIR_T_NMT::DeleteStringAtom(atom);
  QIR_T_NMT::MemoryProcs().Get<QIRMemFreeProc>(QIR_T_NMT::kFree)(nullptr);
  EXPECT_EQ(s.live_errors(), errors);
  EXPECT_EQ(s.live_containers(), containers);
  EXPECT_EQ(s.live_atoms(), atoms);

  release_error(error);  // the library's own procedures, to leave nothing behind
  release_container(container);
  delete_atom(atom);
  EXPECT_EQ(s.live_errors(), errors - 1);
}

// An element that refuses (or accepts) the ready check and counts terminates.
class ProbeElement : public QIR_T_NMT::LazyTerminate {
 public:
  explicit ProbeElement(bool ready) : ready_(ready) {}
  bool ReadyCheck() override {
    if (!ready_) throw std::runtime_error("not ready");
    return true;
  }
  void Terminate() override { ++terminated; }
  void Reset() override {}
  int terminated = 0;

 private:
  bool ready_;
};

TEST_F(QIRBindingTest, RefusedReadyCheckFailsTheBindAndTerminatesThoseAskedBefore) {
  // Both probes leave the list when the test body ends, before TearDown attaches again; a refusing
  // element still linked would make that attach fail.
  ProbeElement refusing(false);
  ProbeElement ready(true);  // linked later, so at the head: asked first
  EXPECT_EQ(QIRClientAttach(0, 0, 0, 0), nullptr);
  EXPECT_EQ(ready.terminated, 1);
  EXPECT_EQ(refusing.terminated, 0);
  EXPECT_EQ(QIR_T_NMT::BoundLookup(), nullptr);
}

TEST_F(QIRBindingTest, UnbindTerminatesEveryElement) {
  const size_t before = QIR_T_NMT::LazyTerminate::Count();
  {
    ProbeElement probe(true);
    EXPECT_EQ(QIR_T_NMT::LazyTerminate::Count(), before + 1);
    ASSERT_NE(QIRClientAttach(0, 0, 0, 0), nullptr);
    EXPECT_EQ(probe.terminated, 0);
    QIRClientDetach();
    EXPECT_EQ(probe.terminated, 1);
  }
  // The probe's destructor takes it out of the list, so the count is back where it started.
  EXPECT_EQ(QIR_T_NMT::LazyTerminate::Count(), before);
}

TEST_F(QIRBindingTest, DataStoreTablesComeFromTheContainerAndDieWithTheBinding) {
  ASSERT_NE(QIRClientAttach(0, 0, 0, 0), nullptr);
  auto new_container = QIR_T_NMT::ContainerProcs().Get<QIRNewContainerProc>(QIR_T_NMT::kNewContainer);
  auto release = QIR_T_NMT::ContainerProcs().Get<QIRContainerRefProc>(QIR_T_NMT::kContainerRelease);
  auto register_instance = QIR_T_NMT::ContainerProcs().Get<QIRRegisterInstanceProc>(QIR_T_NMT::kRegisterInstance);
  QIRContainer container = new_container();
  // Only the address matters: it stands for a procedure that is never called and can be recognised
  // in the table.
  static int next_block;
  QIRStringAtom method = QIR_T_NMT::NewStringAtom("GetNextBlock");
  QIRStringAtom proc = QIR_T_NMT::NewStringAtom("QIRDataBlockStreamGetNextBlockProc");
  ASSERT_EQ(register_instance(container, method, proc, &next_block), nullptr);
  QIR_T_NMT::DeleteStringAtom(method);
  QIR_T_NMT::DeleteStringAtom(proc);
  const uint64_t atoms = s.live_atoms();

  QIR_T_NMT::TDelVTabList& list = QIR_T_NMT::DataBlockStreamVTabs();
  // Rewind is not there: fine when not required, an answer of null when it is.
  const QIR_T_NMT::TDelVTabList::VTab* table = list.Fill(container, false);
  ASSERT_NE(table, nullptr);
  // Slot 0 holds GetNextBlock and slot 1 Rewind, so the lone registered method fills the first and
  // leaves the second null.
  EXPECT_EQ(reinterpret_cast<void*>((*table)[0]), &next_block);
  EXPECT_EQ((*table)[1], nullptr);
  EXPECT_EQ(s.live_atoms(), atoms);  // both name atoms let go
  // Required: the library reports the missing method as its error.
  try {
    list.Fill(container, true);
    ADD_FAILURE() << "no exception";
  } catch (const CQIRError& e) {
    EXPECT_STREQ(e.what(), "Missing Method");
  }
  // The refused fill must not have added a second table for the container.
  EXPECT_EQ(list.size(), 1u);

  release(container);
  QIRClientDetach();
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(list.Fill(container, false), nullptr);  // no binding, no table
}

}  // namespace
