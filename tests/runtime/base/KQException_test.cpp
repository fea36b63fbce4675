/*
 * Checks that KQException keeps its message through copying, assignment and throwing, and that it
 * stands outside the std::exception family.
 */
#include "runtime/base/KQException.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

class DerivedException : public KQException {
 public:
  explicit DerivedException(const char* message) : KQException(message) {}
};

TEST(KQException, MessageAndCopies) {
  KQException narrow("pipe \xC3\xA9 broken");
  EXPECT_EQ(narrow.getMessage().encoding(), KQString::Utf8);
  EXPECT_STREQ(narrow.getMessage().getUtf8(), "pipe \xC3\xA9 broken");
  KQException copy(narrow);
  EXPECT_EQ(copy.getMessage().compare(narrow.getMessage()), 0);
  // A UTF-16 message is accepted too and reads back as UTF-8.
  KQException fromString(KQString(u"wide"));
  EXPECT_STREQ(fromString.getMessage().getUtf8(), "wide");
  fromString = copy;
  EXPECT_EQ(fromString.getMessage().compare(narrow.getMessage()), 0);
}

TEST(KQException, DerivedCaughtAsBaseNotAsStdException) {
  bool caught = false;
  try {
    // The inner handler gets the first chance, so a std::exception base would be reported there
    // and never reach the outer catch.
    try {
      throw DerivedException("channel closed");
    } catch (const std::exception&) {
      ADD_FAILURE() << "must not be a std::exception";
    }
  } catch (const KQException& e) {
    caught = true;
    EXPECT_STREQ(e.getMessage().getUtf8(), "channel closed");
  }
  EXPECT_TRUE(caught);
}

}  // namespace
