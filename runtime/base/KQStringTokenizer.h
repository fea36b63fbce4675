// KQStringTokenizer: splits a KQString at any of a set of delimiter units.
// Every delimiter ends a token, so "a&&b" gives "a", "" and "b", "&a" gives
// "" and "a", and a trailing delimiter adds no empty token ("a&" gives "a").
#ifndef NIMBREL_RUNTIME_BASE_KQSTRINGTOKENIZER_H_
#define NIMBREL_RUNTIME_BASE_KQSTRINGTOKENIZER_H_

#include <cstdint>

#include "runtime/base/KQString.h"

class KQStringTokenizer {
 public:
  // Copies both; works on the source's UTF-16 form.
  KQStringTokenizer(const KQString& source, const KQString& delimiters);

  bool hasMoreTokens() const;
  // The next token, valid until the next call or the tokenizer's end.
  // Throws KQException when no token remains.
  const KQString& nextToken();

 private:
  KQString source_;
  KQString delimiters_;
  KQString token_;
  uint64_t position_ = 0;  // index into the source's UTF-16 form
};

#endif  // NIMBREL_RUNTIME_BASE_KQSTRINGTOKENIZER_H_
