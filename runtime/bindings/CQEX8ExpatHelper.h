// CQEX8ExpatHelper: the XML engine's table of 76 procedures, found through
// the core library's lookup (interface "ZQEX8ExpatInterface", proc name
// "QEX8Expat_" + method, last slot first), and the lazy-terminate element that
// owns it. The table is used while it is filled and the core library's
// unregister counter still has the value of that fill; otherwise the next use
// fills it again. Unbinding the core library forgets it.
#ifndef NIMBREL_RUNTIME_BINDINGS_CQEX8EXPATHELPER_H_
#define NIMBREL_RUNTIME_BINDINGS_CQEX8EXPATHELPER_H_

#include <atomic>
#include <cstddef>

#include "runtime/bindings/LazyTerminate.h"
#include "runtime/bindings/QIRProcTable.h"

class CQEX8ExpatHelper final : public QIR_T_NMT::LazyTerminate {
 public:
  enum Slot : size_t {
    kDefaultCurrent,
    kErrorString,
    kExpatVersion,
    kExpatVersionInfo,
    kGetBase,
    kGetBuffer,
    kGetCurrentByteCount,
    kGetCurrentByteIndex,
    kGetCurrentColumnNumber,
    kGetCurrentLineNumber,
    kGetErrorCode,
    kGetExtendedErrorCode,
    kGetFeatureList,
    kGetIdAttributeIndex,
    kGetInputContext,
    kGetSpecifiedAttributeCount,
    kGetUserData,
    kParse,
    kParseBuffer,
    kParserCreate,
    kParserCreateMM,
    kParserCreateNS,
    kExternalEntityParserCreate,
    kFreeContentModel,
    kExpatMemMalloc,
    kExpatMemRealloc,
    kExpatMemFree,
    kParserFree,
    kParserReset,
    kSetBase,
    kSetUserData,
    kSetUserHandlerError,
    kUseForeignDTD,
    kUseParserAsHandlerArg,
    kSetAttlistDeclHandler,
    kSetElementDeclHandler,
    kSetEntityDeclHandler,
    kSetXmlDeclHandler,
    kSetCdataSectionHandler,
    kSetCharacterDataHandler,
    kSetCommentHandler,
    kSetDefaultHandler,
    kSetDefaultHandlerExpand,
    kSetDoctypeDeclHandler,
    kSetDocTypeNameHandler,
    kSetDocTypePublicIDHandler,
    kSetDocTypeSystemIDHandler,
    kSetElementHandler,
    kSetEncoding,
    kSetEndCdataSectionHandler,
    kSetEndDoctypeDeclHandler,
    kSetEndElementHandler,
    kSetEndNamespaceDeclHandler,
    kSetExternalEntityRefHandler,
    kSetExternalEntityRefHandlerArg,
    kSetExtErrorParmHandler,
    kSetInternalEntityDeclHandler,
    kSetNamespaceDeclHandler,
    kSetNotationDeclHandler,
    kSetNotStandaloneHandler,
    kSetParamEntityParsing,
    kSetProcessingInstructionHandler,
    kSetPrologTokenRoleHandler,
    kSetReturnNSTriplet,
    kSetSkippedEntityHandler,
    kSetStartCdataSectionHandler,
    kSetStartDoctypeDeclHandler,
    kSetStartElementHandler,
    kSetStartNamespaceDeclHandler,
    kSetUnknownEncodingHandler,
    kSetUnparsedEntityDeclHandler,
    kSetNamespaceResolverHandler,
    kGetLimit,
    kSetLimit,
    kSetLimitHandler,
    kIsValidXMLName,
    kSlotCount
  };
  using Table = QIR_T_NMT::QIRProcTable<kSlotCount>;

  // The table, filled now when it is not current. Null without a core
  // binding, or when a procedure is missing before the binding's throwing
  // phase; in that phase a missing procedure throws QIR_T_NMT::CQIRError with
  // an empty message and component "QIR". Safe from any thread.
  static const Table* GetTable();

  // Forget the cached table; the next use fills it again.
  void Terminate() override;
  void Reset() override;

  CQEX8ExpatHelper() = default;

 private:
  std::atomic<const Table*> cached_{nullptr};
};

#endif  // NIMBREL_RUNTIME_BINDINGS_CQEX8EXPATHELPER_H_
