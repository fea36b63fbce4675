// The synchronizer's answers: a table from command name to handler, and
// for "QNCommand" one from its "cmd" to handler. A handler gets the command
// and what the program shares (state, notifier, journal) and answers the
// reply's key=value pairs; the reply text is "<command>?" and those pairs,
// written as the handler gives them (the client does not decode reply
// values, so a handler encodes a value only where its reader decodes it).
// A workflow that does real work adds its handlers here.
#ifndef NIMBREL_STANDINS_SYNCHRONIZER_COMMANDTABLE_H_
#define NIMBREL_STANDINS_SYNCHRONIZER_COMMANDTABLE_H_

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "standins/synchronizer/CommandText.h"
#include "standins/synchronizer/Journal.h"
#include "standins/synchronizer/Notifier.h"
#include "standins/synchronizer/SyncState.h"

namespace nimbrel::sync {

struct HandlerContext {
  SyncState& state;
  Notifier& notifier;
  Journal& journal;
};

using ReplyPairs = std::vector<std::pair<std::string, std::string>>;
using Handler = std::function<ReplyPairs(const Command& command, HandlerContext& context)>;

class CommandTable {
 public:
  // The commands of the block upload, the registration and the cache clear,
  // and "QNCommand" accepting every sub-command.
  CommandTable();
  CommandTable(const CommandTable&) = delete;
  CommandTable& operator=(const CommandTable&) = delete;

  void Add(const std::string& name, Handler handler);
  void AddQn(const std::string& cmd, Handler handler);

  // The reply text; "<name>?status=UNKNOWN_COMMAND" for a command without a
  // handler.
  std::string Answer(const Command& command, HandlerContext& context) const;

 private:
  std::map<std::string, Handler> handlers_;
  std::map<std::string, Handler> qn_handlers_;
};

}  // namespace nimbrel::sync

#endif  // NIMBREL_STANDINS_SYNCHRONIZER_COMMANDTABLE_H_
