/*
 * Feeds documents to a parser subclass that records its callbacks, then checks the events, the
 * collected text and the result of Parse. The fixture resets and attaches the binding before each
 * test, because a parser built without it has no engine. Afterwards it checks that every parser
 * has given back its use of the library. The later tests change the binding itself to follow when
 * the engine's procedure table is filled again and what a failed construction leaves behind.
 */
#include "runtime/bindings/CXMLParser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/bindings/CQIRError.h"
#include "tests/runtime/bindings/StandInControl.h"

namespace {

using nimbrel::test::StandIns;

// Records every callback as one line; the text of adjacent character-data
// calls is kept apart so that split delivery shows.
class RecordingParser : public CXMLParser {
 public:
  // The default empty throw_at matches no element name, so nothing is thrown unless a test asks
  // for it.
  explicit RecordingParser(const char* encoding = nullptr, std::string throw_at = std::string())
      : CXMLParser(encoding), throw_at_(std::move(throw_at)) {}

  std::vector<std::string> events;
  int text_calls = 0;
  const std::string& text() const { return Text(); }

 protected:
  void StartElement(const char* name, const char** attributes) override {
    std::string line = std::string("<") + name;
    // Attributes arrive as alternating names and values ended by a null, hence the step of two.
    for (const char** a = attributes; a != nullptr && *a != nullptr; a += 2) line += std::string(" ") + a[0] + "=" + a[1];
    events.push_back(line);
    // Thrown after the event is recorded, so the failing element still shows in the list.
    if (throw_at_ == name) throw std::runtime_error("callback failed");
  }
  void EndElement(const char* name) override { events.push_back(std::string("</") + name); }
  void CharacterData(const char* text, int32_t length) override {
    ++text_calls;
    // The length alone marks the end of a piece, so the text must not be read as a C string.
    Text().append(text, static_cast<size_t>(length));
    events.push_back("'" + std::string(text, static_cast<size_t>(length)) + "'");
  }

 private:
  std::string throw_at_;
};

class CXMLParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StandIns::ResetBinding();
    ASSERT_NE(QIRClientAttach(0, 0, 0, 0), nullptr);
  }
  void TearDown() override {
    // Runs after the test body, when its local parsers are already destroyed.
    EXPECT_EQ(s.init_count(), 0u);  // every parser let its use go
    EXPECT_EQ(s.live_parsers(), 0u);
    StandIns::ResetBinding();
  }
  const StandIns& s = StandIns::Get();
};

TEST_F(CXMLParserTest, ElementsAndAttributesInDocumentOrder) {
  RecordingParser parser;
  ASSERT_TRUE(parser.Parse("<a z=\"1\" b=\"2\"><b/><c k=\"v\">t</c></a>"));
  const std::vector<std::string> expected = {"<a z=1 b=2", "<b", "</b", "<c k=v", "'t'", "</c", "</a"};
  EXPECT_EQ(parser.events, expected);
}

TEST_F(CXMLParserTest, OneTextNodeMayArriveInSeveralCalls) {
  RecordingParser parser;
  // The entity, the character reference (41 hex is A) and the CDATA section can each break up the
  // text, so a subclass has to append pieces and use them only at the end of the element.
  ASSERT_TRUE(parser.Parse("<UserID>ab &amp; cd&#x41;<![CDATA[<x>]]></UserID>"));
  EXPECT_GT(parser.text_calls, 1);
  EXPECT_EQ(parser.text(), "ab & cdA<x>");
}

TEST_F(CXMLParserTest, TheEncodingIsTheEngines) {
  RecordingParser latin1("ISO-8859-1");
  ASSERT_TRUE(latin1.Parse("<a>\xE9</a>"));
  EXPECT_EQ(latin1.text(), "\xC3\xA9");  // delivered as UTF-8
}

TEST_F(CXMLParserTest, RejectedDocuments) {
  struct Case {
    const char* document;
    // Callbacks made before the error are not taken back: "<a/><b/>" reports all of a and then
    // fails on the second root. What was collected counts only once Parse has returned true.
    std::vector<std::string> events_before_failure;
  };
  const Case cases[] = {
      {"", {}},
      {"just text", {}},
      {"<a>", {"<a"}},
      {"<a></b>", {"<a"}},
      {"<a><b></a>", {"<a", "<b"}},
      {"<a x='1' x='2'/>", {}},
      {"<a/><b/>", {"<a", "</a"}},
      {"<?xml version='1.0' encoding='no-such-encoding'?><a/>", {}},
      {"<a>\xFF</a>", {"<a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    RecordingParser parser;
    EXPECT_FALSE(parser.Parse(c.document));
    EXPECT_EQ(parser.events, c.events_before_failure);
  }
}

TEST_F(CXMLParserTest, AThrowingCallbackStopsTheParse) {
  RecordingParser parser(nullptr, "b");
  // The exception does not leave Parse; it becomes a false result, and neither the text nor c is
  // reported.
  EXPECT_FALSE(parser.Parse("<a><b>text</b><c/></a>"));
  const std::vector<std::string> expected = {"<a", "<b"};
  EXPECT_EQ(parser.events, expected);
}

TEST_F(CXMLParserTest, NothingOutsideTheDocumentIsRead) {
  const std::string dir = nimbrel::test::MakeTempDir("xml").string();
  std::ofstream(dir + "/secret.txt") << "SECRET";
  std::ofstream(dir + "/external.dtd") << "<!ENTITY leak \"SECRET\">";
  // Three ways to reach a file: an external entity, an external DTD, and a parameter entity that
  // pulls in declarations.
  const std::string documents[] = {
      "<!DOCTYPE a [<!ENTITY e SYSTEM \"file://" + dir + "/secret.txt\">]><a>&e;</a>",
      "<!DOCTYPE a SYSTEM \"file://" + dir + "/external.dtd\"><a>&leak;</a>",
      "<!DOCTYPE a [<!ENTITY % p SYSTEM \"file://" + dir + "/external.dtd\"> %p;]><a>&leak;</a>",
  };
  for (const std::string& document : documents) {
    SCOPED_TRACE(document);
    RecordingParser parser;
    // The result is ignored on purpose: a document may be accepted or refused, as long as the
    // file's content does not show up.
    parser.Parse(document);
    EXPECT_EQ(parser.text().find("SECRET"), std::string::npos);
  }
}

TEST_F(CXMLParserTest, EntityExpansionIsBounded) {
  // e0 is 23 bytes and each of the nine further levels repeats the one before ten times, so e9
  // would expand to 23,000,000,000 bytes.
  std::string document = "<!DOCTYPE a [<!ENTITY e0 \"laugh laugh laugh laugh\">";
  for (int i = 1; i < 10; ++i) {
    const std::string prev = "&e" + std::to_string(i - 1) + ";";
    document += "<!ENTITY e" + std::to_string(i) + " \"" + prev + prev + prev + prev + prev + prev + prev + prev +
                prev + prev + "\">";
  }
  document += "]><a>&e9;</a>";
  RecordingParser parser;
  EXPECT_FALSE(parser.Parse(document));
  // 64 MiB is an upper bound on what may be delivered before the parse is refused.
  EXPECT_LT(parser.text().size(), size_t{64} << 20);
}

TEST_F(CXMLParserTest, EachParserHoldsOneUseOfTheLibrary) {
  {
    RecordingParser first;
    RecordingParser second;
    EXPECT_EQ(s.init_count(), 2u);
    EXPECT_EQ(s.live_parsers(), 2u);
    EXPECT_TRUE(first.Parse("<a/>"));
    EXPECT_TRUE(second.Parse("<b/>"));
  }
  EXPECT_EQ(s.init_count(), 0u);
}

TEST_F(CXMLParserTest, TheTableIsFilledAgainOnlyWhenTheCounterMoves) {
  const char* kInterface = "ZQEX8ExpatInterface";
  // Holds a use for the whole test, so the library's count does not fall to zero between the
  // parsers below.
  RecordingParser keeps_the_library_in_use;
  // Taken after the first parser has filled the table, so only later lookups count.
  const uint64_t lookups = s.lookup_count(kInterface);
  {
    RecordingParser same_counter;
    EXPECT_TRUE(same_counter.Parse("<a/>"));
  }
  EXPECT_EQ(s.lookup_count(kInterface), lookups);
  s.bump_unregister_count();
  RecordingParser after_change;
  EXPECT_TRUE(after_change.Parse("<a/>"));
  // One refill looks up 76 entries; a larger difference would mean that the table was filled more
  // than once.
  EXPECT_EQ(s.lookup_count(kInterface), lookups + 76);
}

TEST_F(CXMLParserTest, WithoutTheCoreBindingThereIsNoEngine) {
  QIRClientDetach();
  // Construction succeeds even so; the lack of an engine shows only when Parse returns false
  // without a callback.
  RecordingParser parser;
  EXPECT_FALSE(parser.Parse("<a/>"));
  EXPECT_TRUE(parser.events.empty());
}

TEST_F(CXMLParserTest, AMissingEngineProcedureThrowsOutOfTheConstructor) {
  s.drop_proc("ZQEX8ExpatInterface", "QEX8Expat_IsValidXMLName");
  s.bump_unregister_count();  // the cached table is stale
  try {
    RecordingParser parser;
    ADD_FAILURE() << "no exception";
  } catch (const QIR_T_NMT::CQIRError& e) {
    EXPECT_STREQ(e.what(), "");
  }
  // No destructor runs for an object whose constructor threw, so the constructor has to give back
  // its use itself.
  EXPECT_EQ(s.init_count(), 0u);  // the use taken before the throw is let go
  s.restore_procs();
  // The failure must not stick: with the procedure back, a new parser gets a complete table and
  // works.
  RecordingParser parser;
  EXPECT_TRUE(parser.Parse("<a/>"));
}

}  // namespace
