/*
 * Fills the slots of one interface through the library's lookup and tells whether all were found.
 */
#include "runtime/bindings/QIRProcTable.h"

#include <cstring>
#include <string>

namespace QIR_T_NMT {

bool FillProcSlots(QIRLookupProc lookup, const char* interface_name, const ProcName* names, const char* proc_prefix,
                   std::atomic<win::FARPROC>* slots, size_t count) {
  bool complete = true;
  std::string proc;
  for (size_t i = count; i-- > 0;) {
    const char* proc_name = names[i].proc;
    if (proc_name == nullptr) {
      // Needs a non-null proc_prefix; the string outlives the lookup call that reads it.
      proc.assign(proc_prefix).append(names[i].method);
      proc_name = proc.c_str();
    }
    void* address = lookup(interface_name, names[i].method, proc_name);
    slots[i].store(reinterpret_cast<win::FARPROC>(address), std::memory_order_release);
    // The loop goes on after a miss, so the other slots are still filled.
    if (address == nullptr) complete = false;
  }
  return complete;
}

}  // namespace QIR_T_NMT
