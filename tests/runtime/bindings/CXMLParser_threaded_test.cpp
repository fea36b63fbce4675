// Parsers on several threads while the core library's unregister counter
// moves: the table is filled under the binding's lock and read without one.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/bindings/CXMLParser.h"
#include "tests/runtime/bindings/StandInControl.h"

namespace {

using nimbrel::test::StandIns;

class CountingParser : public CXMLParser {
 public:
  CountingParser() : CXMLParser(nullptr) {}
  int elements = 0;

 protected:
  void StartElement(const char*, const char**) override { ++elements; }
  void EndElement(const char*) override {}
  void CharacterData(const char* text, int32_t length) override { Text().append(text, length); }
};

TEST(CXMLParserThreadedTest, ParsersOnManyThreadsWhileTheTableGoesStale) {
  const StandIns& s = StandIns::Get();
  StandIns::ResetBinding();
  ASSERT_NE(QIRClientAttach(0, 0, 0, 0), nullptr);
  std::atomic<bool> stop{false};
  std::thread bumper([&] {
    while (!stop.load()) {
      s.bump_unregister_count();
      std::this_thread::yield();
    }
  });
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        CountingParser parser;
        // The document starts the elements a, b and c, and the self-closing c counts too, so a
        // whole parse leaves elements at 3. The parser is new in each round, so the count starts
        // at 0.
        if (!parser.Parse("<a><b>x</b><c/></a>") || parser.elements != 3) ++failures;
      }
    });
  }
  for (auto& w : workers) w.join();
  // The flag is raised only after the workers are joined, so the counter can move during all 4 x
  // 200 = 800 parses. The bumper must then be joined too, since destroying a joinable std::thread
  // ends the program.
  stop = true;
  bumper.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(s.init_count(), 0u);
  StandIns::ResetBinding();
}

}  // namespace
