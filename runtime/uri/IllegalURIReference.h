// What the URI parser throws: by value, caught by reference. Deliberately
// outside the std::exception and KQException families, so only handlers
// that name it catch it.
//
// A refusal message quotes the whole text, which may hold a user name and
// password: never write it to the debugger output or anywhere else.
#ifndef NIMBREL_RUNTIME_URI_ILLEGALURIREFERENCE_H_
#define NIMBREL_RUNTIME_URI_ILLEGALURIREFERENCE_H_

#include <string>

class IllegalURIReference {
 public:
  explicit IllegalURIReference(std::string message);

  // UTF-8 bytes (a refused byte is quoted as it stands, so possibly not
  // valid UTF-8).
  const std::string& GetMessage() const { return message_; }

 private:
  std::string message_;
};

#endif  // NIMBREL_RUNTIME_URI_ILLEGALURIREFERENCE_H_
