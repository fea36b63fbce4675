/*
 * Holds one process-wide table of XML engine procedures and fills it on demand. GetTable() first
 * tries the cached pointer without a lock, and takes the binding mutex only when the pointer is
 * null or the unregister counter has moved since the fill. Under the mutex it checks again, then
 * looks the procedures up through the core library. Terminate() and Reset() drop the pointer, so
 * the next GetTable() starts over.
 */
#include "runtime/bindings/CQEX8ExpatHelper.h"

#include <mutex>

#include "runtime/bindings/CQIRError.h"
#include "runtime/bindings/QIRBinding.h"

namespace {

// The position here is the slot number, so the order must match the Slot enum exactly; a name
// added in one place needs its twin at the same index in the other. For example, "Parse" is entry
// 17, kParse is 17, and the name looked up is "QEX8Expat_Parse".
constexpr QIR_T_NMT::ProcName kNames[] = {
    {"DefaultCurrent", nullptr},
    {"ErrorString", nullptr},
    {"ExpatVersion", nullptr},
    {"ExpatVersionInfo", nullptr},
    {"GetBase", nullptr},
    {"GetBuffer", nullptr},
    {"GetCurrentByteCount", nullptr},
    {"GetCurrentByteIndex", nullptr},
    {"GetCurrentColumnNumber", nullptr},
    {"GetCurrentLineNumber", nullptr},
    {"GetErrorCode", nullptr},
    {"GetExtendedErrorCode", nullptr},
    {"GetFeatureList", nullptr},
    {"GetIdAttributeIndex", nullptr},
    {"GetInputContext", nullptr},
    {"GetSpecifiedAttributeCount", nullptr},
    {"GetUserData", nullptr},
    {"Parse", nullptr},
    {"ParseBuffer", nullptr},
    {"ParserCreate", nullptr},
    {"ParserCreateMM", nullptr},
    {"ParserCreateNS", nullptr},
    {"ExternalEntityParserCreate", nullptr},
    {"FreeContentModel", nullptr},
    {"ExpatMemMalloc", nullptr},
    {"ExpatMemRealloc", nullptr},
    {"ExpatMemFree", nullptr},
    {"ParserFree", nullptr},
    {"ParserReset", nullptr},
    {"SetBase", nullptr},
    {"SetUserData", nullptr},
    {"SetUserHandlerError", nullptr},
    {"UseForeignDTD", nullptr},
    {"UseParserAsHandlerArg", nullptr},
    {"SetAttlistDeclHandler", nullptr},
    {"SetElementDeclHandler", nullptr},
    {"SetEntityDeclHandler", nullptr},
    {"SetXmlDeclHandler", nullptr},
    {"SetCdataSectionHandler", nullptr},
    {"SetCharacterDataHandler", nullptr},
    {"SetCommentHandler", nullptr},
    {"SetDefaultHandler", nullptr},
    {"SetDefaultHandlerExpand", nullptr},
    {"SetDoctypeDeclHandler", nullptr},
    {"SetDocTypeNameHandler", nullptr},
    {"SetDocTypePublicIDHandler", nullptr},
    {"SetDocTypeSystemIDHandler", nullptr},
    {"SetElementHandler", nullptr},
    {"SetEncoding", nullptr},
    {"SetEndCdataSectionHandler", nullptr},
    {"SetEndDoctypeDeclHandler", nullptr},
    {"SetEndElementHandler", nullptr},
    {"SetEndNamespaceDeclHandler", nullptr},
    {"SetExternalEntityRefHandler", nullptr},
    {"SetExternalEntityRefHandlerArg", nullptr},
    {"SetExtErrorParmHandler", nullptr},
    {"SetInternalEntityDeclHandler", nullptr},
    {"SetNamespaceDeclHandler", nullptr},
    {"SetNotationDeclHandler", nullptr},
    {"SetNotStandaloneHandler", nullptr},
    {"SetParamEntityParsing", nullptr},
    {"SetProcessingInstructionHandler", nullptr},
    {"SetPrologTokenRoleHandler", nullptr},
    {"SetReturnNSTriplet", nullptr},
    {"SetSkippedEntityHandler", nullptr},
    {"SetStartCdataSectionHandler", nullptr},
    {"SetStartDoctypeDeclHandler", nullptr},
    {"SetStartElementHandler", nullptr},
    {"SetStartNamespaceDeclHandler", nullptr},
    {"SetUnknownEncodingHandler", nullptr},
    {"SetUnparsedEntityDeclHandler", nullptr},
    {"SetNamespaceResolverHandler", nullptr},
    {"GetLimit", nullptr},
    {"SetLimit", nullptr},
    {"SetLimitHandler", nullptr},
    {"IsValidXMLName", nullptr},
};

CQEX8ExpatHelper::Table g_table("ZQEX8ExpatInterface", kNames, "QEX8Expat_");
CQEX8ExpatHelper g_helper;

}  // namespace

const CQEX8ExpatHelper::Table* CQEX8ExpatHelper::GetTable() {
  const Table* cached = g_helper.cached_.load(std::memory_order_acquire);
  if (cached != nullptr && g_table.IsCurrent(QIR_T_NMT::UnregisterCount())) return cached;

  std::lock_guard<std::mutex> lock(QIR_T_NMT::BindingMutex());
  // Read before the lookups, so the fill is stamped with the older value: an unregister that comes
  // during the fill makes the table stale at the next use.
  const uint32_t counter = QIR_T_NMT::UnregisterCount();
  // Another thread may have filled the table while this one waited for the mutex.
  cached = g_helper.cached_.load(std::memory_order_acquire);
  if (cached != nullptr && g_table.IsCurrent(counter)) return cached;
  // Withdrawn before the slots are rewritten, so that the path without the lock does not hand out
  // a half-filled table. It stays null on both failing paths below, and the next call tries again.
  g_helper.cached_.store(nullptr, std::memory_order_release);
  QIRLookupProc lookup = QIR_T_NMT::BoundLookup();
  if (lookup == nullptr) return nullptr;
  if (g_table.Fill(lookup, counter)) {
    g_helper.cached_.store(&g_table, std::memory_order_release);
    return &g_table;
  }
  // Slots are filled from the last to the first, so slot 0 is the one a fill reaches last; after a
  // failure it is left null.
  g_table.Set<win::FARPROC>(0, nullptr);
  if (QIR_T_NMT::ThrowOnMissing()) throw QIR_T_NMT::CQIRError("", "QIR");
  return nullptr;
}

void CQEX8ExpatHelper::Terminate() { Reset(); }

void CQEX8ExpatHelper::Reset() {
  cached_.store(nullptr, std::memory_order_release);
  g_table.MarkUnfilled();
}
