// Stand-in of the maker's XML library QEX8SharedExpat.dll, on libexpat.
// Initialise (ordinal 1) registers the engine's procedures with the core
// library as "ZQEX8ExpatInterface" / "QEX8Expat_<method>" when the first user
// arrives; terminate (ordinal 2) unregisters them when the last one leaves,
// which moves the core library's unregister counter.
//
// External entities stay off: no parameter-entity parsing, no foreign DTD, no
// external-entity parsers, and a client cannot install an external-entity
// handler, so nothing outside the document is ever read. Entity expansion is
// bounded by libexpat's amplification limits, which stay at their defaults.
#include <expat.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "runtime/bindings/QIRTypes.h"
#include "standins/qex8/QEX8TestControl.h"

// Publishes libexpat's functions as a named interface in the core library, so that clients find
// them by lookup. Ordinal1 receives the core's lookup function, and for the first user RegisterAll
// walks kProcs and registers each address; Ordinal2 undoes this once the user count is back at
// zero. Rows that create or free a parser, or that could loosen entity handling, point at wrappers
// in place of the libexpat function. Wrappers and ordinals share one State behind a mutex, which
// the QEX8Test_ exports read.
#define QEX8_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr char kInterface[] = "ZQEX8ExpatInterface";

// Heap state, never destroyed: clients terminate during their own exit.
struct State {
  // Guards the three fields below. Ordinal1 and Ordinal2 hold it while they call into the core
  // library, so nothing the core runs during registration may call back into these exports.
  std::mutex mutex;
  uint32_t users = 0;
  uint64_t live_parsers = 0;
  // Lookup function handed in by the first user, kept because Ordinal2 gets no handle of its own.
  // It is set whenever `users` is above zero.
  QIRLookupProc core = nullptr;
};
// The function-local static is built once even if two threads arrive together. It holds only a
// pointer, so no destructor touches the State at exit.
State& S() {
  static State* state = new State;
  return *state;
}

// Shared last step of the three creation wrappers. A failed creation passes through as null and is
// not counted; a real parser gets its entity setting here, before the client can feed it any
// input.
XML_Parser Harden(XML_Parser parser) {
  if (parser == nullptr) return nullptr;
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  std::lock_guard<std::mutex> lock(S().mutex);
  ++S().live_parsers;
  return parser;
}

// XML_GetUserData is a macro in expat.h and has no address to register, so this function supplies
// one.
void* GetUserData(XML_Parser parser) { return XML_GetUserData(parser); }
XML_Parser ParserCreate(const XML_Char* encoding) { return Harden(XML_ParserCreate(encoding)); }
XML_Parser ParserCreateMM(const XML_Char* encoding, const XML_Memory_Handling_Suite* memory,
                          const XML_Char* separator) {
  return Harden(XML_ParserCreate_MM(encoding, memory, separator));
}
XML_Parser ParserCreateNS(const XML_Char* encoding, XML_Char separator) {
  return Harden(XML_ParserCreateNS(encoding, separator));
}
// Null is how libexpat itself reports a failed creation, so a caller lands on its ordinary failure
// path. No parser exists, hence live_parsers stays put.
XML_Parser ExternalEntityParserCreate(XML_Parser, const XML_Char*, const XML_Char*) { return nullptr; }
void ParserFree(XML_Parser parser) {
  // Returning early keeps live_parsers in step: Harden never counted a null parser, so freeing one
  // must not lower the count.
  if (parser == nullptr) return;
  XML_ParserFree(parser);
  std::lock_guard<std::mutex> lock(S().mutex);
  --S().live_parsers;
}
// Reset reuses the same parser object, so live_parsers does not move. The entity setting is
// applied again so that it holds for the next document whatever the reset did to it.
XML_Bool ParserReset(XML_Parser parser, const XML_Char* encoding) {
  XML_Bool done = XML_ParserReset(parser, encoding);
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  return done;
}
// A client's handler failed: end the parse now; it answers failure.
void SetUserHandlerError(XML_Parser parser) { XML_StopParser(parser, XML_FALSE); }
enum XML_Error UseForeignDTD(XML_Parser, XML_Bool) { return XML_ERROR_FEATURE_REQUIRES_XML_DTD; }
// Only the value that keeps parameter entities off reaches libexpat. Other values get 0, which is
// libexpat's answer for a request that was not carried out.
int SetParamEntityParsing(XML_Parser parser, enum XML_ParamEntityParsing parsing) {
  return parsing == XML_PARAM_ENTITY_PARSING_NEVER ? XML_SetParamEntityParsing(parser, parsing) : 0;
}
// Accepts the handler and discards it. The matching ...HandlerArg row still goes to libexpat, but
// without a handler its argument has no one to reach.
void SetExternalEntityRefHandler(XML_Parser, XML_ExternalEntityRefHandler) {}
// Maker extensions this stand-in does not offer; no client of it calls them.
void NotProvided() {}

// Turns function pointers of differing signatures into the one pointer type the table stores. The
// signature is lost here, so a caller must cast back to exactly the right one.
template <typename Fn>
void* A(Fn fn) {
  return reinterpret_cast<void*>(fn);
}

struct Proc {
  const char* method;
  void* address;
};
// Each row becomes one registration. Pointing a creation or free row straight at libexpat would
// bypass Harden and the parser count. Methods without an implementation still need a non-null
// address, because the core's RegisterProcAddress refuses null and one refusal fails RegisterAll.
const Proc kProcs[] = {
    {"DefaultCurrent", A(&XML_DefaultCurrent)},
    {"ErrorString", A(&XML_ErrorString)},
    {"ExpatVersion", A(&XML_ExpatVersion)},
    {"ExpatVersionInfo", A(&XML_ExpatVersionInfo)},
    {"GetBase", A(&XML_GetBase)},
    {"GetBuffer", A(&XML_GetBuffer)},
    {"GetCurrentByteCount", A(&XML_GetCurrentByteCount)},
    {"GetCurrentByteIndex", A(&XML_GetCurrentByteIndex)},
    {"GetCurrentColumnNumber", A(&XML_GetCurrentColumnNumber)},
    {"GetCurrentLineNumber", A(&XML_GetCurrentLineNumber)},
    {"GetErrorCode", A(&XML_GetErrorCode)},
    {"GetExtendedErrorCode", A(&NotProvided)},
    {"GetFeatureList", A(&XML_GetFeatureList)},
    {"GetIdAttributeIndex", A(&XML_GetIdAttributeIndex)},
    {"GetInputContext", A(&XML_GetInputContext)},
    {"GetSpecifiedAttributeCount", A(&XML_GetSpecifiedAttributeCount)},
    {"GetUserData", A(&GetUserData)},
    {"Parse", A(&XML_Parse)},
    {"ParseBuffer", A(&XML_ParseBuffer)},
    {"ParserCreate", A(&ParserCreate)},
    {"ParserCreateMM", A(&ParserCreateMM)},
    {"ParserCreateNS", A(&ParserCreateNS)},
    {"ExternalEntityParserCreate", A(&ExternalEntityParserCreate)},
    {"FreeContentModel", A(&XML_FreeContentModel)},
    {"ExpatMemMalloc", A(&XML_MemMalloc)},
    {"ExpatMemRealloc", A(&XML_MemRealloc)},
    {"ExpatMemFree", A(&XML_MemFree)},
    {"ParserFree", A(&ParserFree)},
    {"ParserReset", A(&ParserReset)},
    {"SetBase", A(&XML_SetBase)},
    {"SetUserData", A(&XML_SetUserData)},
    {"SetUserHandlerError", A(&SetUserHandlerError)},
    {"UseForeignDTD", A(&UseForeignDTD)},
    {"UseParserAsHandlerArg", A(&XML_UseParserAsHandlerArg)},
    {"SetAttlistDeclHandler", A(&XML_SetAttlistDeclHandler)},
    {"SetElementDeclHandler", A(&XML_SetElementDeclHandler)},
    {"SetEntityDeclHandler", A(&XML_SetEntityDeclHandler)},
    {"SetXmlDeclHandler", A(&XML_SetXmlDeclHandler)},
    {"SetCdataSectionHandler", A(&XML_SetCdataSectionHandler)},
    {"SetCharacterDataHandler", A(&XML_SetCharacterDataHandler)},
    {"SetCommentHandler", A(&XML_SetCommentHandler)},
    {"SetDefaultHandler", A(&XML_SetDefaultHandler)},
    {"SetDefaultHandlerExpand", A(&XML_SetDefaultHandlerExpand)},
    {"SetDoctypeDeclHandler", A(&XML_SetDoctypeDeclHandler)},
    {"SetDocTypeNameHandler", A(&NotProvided)},
    {"SetDocTypePublicIDHandler", A(&NotProvided)},
    {"SetDocTypeSystemIDHandler", A(&NotProvided)},
    {"SetElementHandler", A(&XML_SetElementHandler)},
    {"SetEncoding", A(&XML_SetEncoding)},
    {"SetEndCdataSectionHandler", A(&XML_SetEndCdataSectionHandler)},
    {"SetEndDoctypeDeclHandler", A(&XML_SetEndDoctypeDeclHandler)},
    {"SetEndElementHandler", A(&XML_SetEndElementHandler)},
    {"SetEndNamespaceDeclHandler", A(&XML_SetEndNamespaceDeclHandler)},
    {"SetExternalEntityRefHandler", A(&SetExternalEntityRefHandler)},
    {"SetExternalEntityRefHandlerArg", A(&XML_SetExternalEntityRefHandlerArg)},
    {"SetExtErrorParmHandler", A(&NotProvided)},
    {"SetInternalEntityDeclHandler", A(&NotProvided)},
    {"SetNamespaceDeclHandler", A(&XML_SetNamespaceDeclHandler)},
    {"SetNotationDeclHandler", A(&XML_SetNotationDeclHandler)},
    {"SetNotStandaloneHandler", A(&XML_SetNotStandaloneHandler)},
    {"SetParamEntityParsing", A(&SetParamEntityParsing)},
    {"SetProcessingInstructionHandler", A(&XML_SetProcessingInstructionHandler)},
    {"SetPrologTokenRoleHandler", A(&NotProvided)},
    {"SetReturnNSTriplet", A(&XML_SetReturnNSTriplet)},
    {"SetSkippedEntityHandler", A(&XML_SetSkippedEntityHandler)},
    {"SetStartCdataSectionHandler", A(&XML_SetStartCdataSectionHandler)},
    {"SetStartDoctypeDeclHandler", A(&XML_SetStartDoctypeDeclHandler)},
    {"SetStartElementHandler", A(&XML_SetStartElementHandler)},
    {"SetStartNamespaceDeclHandler", A(&XML_SetStartNamespaceDeclHandler)},
    {"SetUnknownEncodingHandler", A(&XML_SetUnknownEncodingHandler)},
    {"SetUnparsedEntityDeclHandler", A(&XML_SetUnparsedEntityDeclHandler)},
    {"SetNamespaceResolverHandler", A(&NotProvided)},
    {"GetLimit", A(&NotProvided)},
    {"SetLimit", A(&NotProvided)},
    {"SetLimitHandler", A(&NotProvided)},
    {"IsValidXMLName", A(&NotProvided)},
};

// Finds the core's registration function through the core's own lookup, then stops at the first
// row that is refused. Ordinal1 then returns 0 and the user is not counted.
bool RegisterAll(QIRLookupProc core) {
  auto register_proc = reinterpret_cast<QIRRegisterProcAddressProc>(
      core("QIR", "QIRRegisterProcAddress", "QIRRegisterProcAddress"));
  if (register_proc == nullptr) return false;
  std::string proc;
  for (const Proc& p : kProcs) {
    // The proc name is derived from the method: "Parse" is registered as "QEX8Expat_Parse".
    // Clients must look up both names in exactly this form.
    proc.assign("QEX8Expat_").append(p.method);
    if (register_proc(kInterface, p.method, proc.c_str(), p.address) == 0) return false;
  }
  return true;
}

// One call removes all rows, since they share kInterface. If the core does not offer the function,
// the rows simply stay registered.
void UnregisterAll(QIRLookupProc core) {
  auto unregister = reinterpret_cast<QIRUnregisterInterfaceProc>(
      core("QIR", "QIRUnregisterInterface", "QIRUnregisterInterface"));
  if (unregister != nullptr) unregister(kInterface);
}

}  // namespace

QEX8_EXPORT int32_t Ordinal1(void* core_handle, uint32_t version, uint32_t* out) {
  // Only the top byte of the version counts: 0x06000001 >> 24 is 6 and passes, 0x07000000 gives 7
  // and is refused.
  if (core_handle == nullptr || (version >> 24) != 6) return 0;
  auto core = reinterpret_cast<QIRLookupProc>(core_handle);
  std::lock_guard<std::mutex> lock(S().mutex);
  // Later users only raise the count; their core handle is not used. The lock is held throughout,
  // so a second user cannot return before the first one's registration is complete.
  if (S().users == 0) {
    if (!RegisterAll(core)) return 0;
    S().core = core;
  }
  ++S().users;
  // Reports the count including this caller, so the first user reads 1.
  if (out != nullptr) *out = S().users;
  return 1;
}

QEX8_EXPORT int32_t Ordinal2() {
  std::lock_guard<std::mutex> lock(S().mutex);
  // A surplus call answers 0 instead of wrapping the unsigned count below zero.
  if (S().users == 0) return 0;
  // Calls through the first user's lookup function, so the core library must still be loaded when
  // the last user leaves. The next Ordinal1 registers everything again.
  if (--S().users == 0) UnregisterAll(S().core);
  return 1;
}

QEX8_EXPORT uint32_t QEX8Test_InitCount() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().users;
}

// Creations that failed are not included, so the value returns to 0 once each parser made through
// the wrappers has gone through ParserFree.
QEX8_EXPORT uint64_t QEX8Test_LiveParsers() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().live_parsers;
}
