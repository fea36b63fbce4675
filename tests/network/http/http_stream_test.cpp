// Body sources and response sinks, alone and through a loopback exchange.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "network/http/HttpRequestFileStream.h"
#include "network/http/HttpRequestIssStream.h"
#include "network/http/HttpRequestStringStream.h"
#include "network/http/HttpResponseFileStream.h"
#include "network/http/HttpResponseMemoryStream.h"
#include "network/http/Win32HttpRequestImpl.h"
#include "network/http/Win32HttpResponseImpl.h"
#include "platform/text/utf.h"
#include "tests/network/http/HttpTestSupport.h"
#include "tests/support/RawTlsServer.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestPki.h"

namespace {

namespace fs = std::filesystem;
using namespace nuvra::network;
using nimbrel::test::CollectingStream;
using nimbrel::test::GeneratedStream;
using nimbrel::test::RawConnection;
using nimbrel::test::RawTlsServer;
using nimbrel::test::RecordingObserver;

// Drives body sources and response sinks directly through Read, Write and Finish, then sends the
// same kinds of body through a loopback server and compares bytes. The direct tests build a
// Fixture, hand its request to a stream and check return codes, counts and the observer's progress
// records. The parameterised tests set a body or a sink on the request, call Send, and compare the
// result with generated data. A Fixture has to stay alive while its streams are in use, since a
// stream whose request is gone answers E_ABORT.
std::u16string Wide(const fs::path& p) { return nimbrel::text::Utf8ToUtf16(p.string()); }

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The default mode replaces old contents, while std::ios::app adds to them. The stream is closed
// on return, so the next reader sees all the bytes.
void WriteFile(const fs::path& p, const std::string& bytes, std::ios::openmode mode = std::ios::trunc) {
  std::ofstream out(p, std::ios::binary | std::ios::out | mode);
  out << bytes;
}

struct Fixture {
  std::shared_ptr<HttpRequest> request = Win32HttpRequestImpl::Create();
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  Fixture() { request->SetObserver(observer); }
};

TEST(Streams, StringBodyIsReadInChunksWithProgress) {
  Fixture f;
  win::ComPtr<HttpStream> s;
  // Attach takes over the reference the object is born with, so the test makes no Release call of
  // its own.
  s.Attach(new HttpRequestStringStream(f.request, std::string(100000, 'x')));
  std::vector<char> buf(32768);
  std::vector<uint32_t> counts;
  uint32_t n = 0;
  while (s->Read(buf.data(), 32768, &n) == win::S_OK) counts.push_back(n);
  // 100000 is 3 * 32768 + 1696: three full chunks and a short last one.
  EXPECT_EQ(counts, (std::vector<uint32_t>{32768, 32768, 32768, 1696}));
  n = 77;
  EXPECT_EQ(s->Read(buf.data(), 32768, &n), win::S_FALSE);
  EXPECT_EQ(n, 77u);  // untouched at the end
  // One record for each chunk delivered; the reads that answered S_FALSE added none.
  ASSERT_EQ(f.observer->up.size(), 4u);
  EXPECT_EQ(f.observer->up.back().total, 100000u);
  EXPECT_EQ(f.observer->up.back().transferred, 100000u);
}

TEST(Streams, CallersStreamIsNeverReadPastTheDeclaredSize) {
  Fixture f;
  auto* caller = new GeneratedStream(512, 512);
  win::ComPtr<HttpStream> s;
  s.Attach(new HttpRequestIssStream(f.request, caller, 10));
  // The wrapping stream holds its own reference, so the test gives its own up here. The raw
  // pointer stays usable below only as long as s lives.
  caller->Release();
  char buf[1024];
  uint32_t n = 0;
  EXPECT_EQ(s->Read(buf, sizeof buf, &n), win::S_OK);
  EXPECT_EQ(n, 10u);
  // The 1024 bytes wanted are cut to the 10 declared before the caller's stream is asked, although
  // it has 512 to give.
  ASSERT_EQ(caller->asked.size(), 1u);
  EXPECT_EQ(caller->asked[0], 10u);
  EXPECT_EQ(s->Read(buf, sizeof buf, &n), win::S_FALSE);
}

TEST(Streams, FileThatGrewIsCutAtItsMeasuredSize) {
  Fixture f;
  fs::path file = nimbrel::test::MakeTempDir("grow") / "body.bin";
  WriteFile(file, std::string(100, 'a'));
  win::ComPtr<HttpStream> s;
  s.Attach(new HttpRequestFileStream(f.request, Wide(file)));
  EXPECT_EQ(s->GetTotal(), 100u);
  // The file now holds 150 bytes, but the size was fixed at 100 before this append, so the extra
  // 50 are not sent.
  WriteFile(file, std::string(50, 'b'), std::ios::app);
  char buf[1024];
  uint32_t n = 0, total = 0;
  while (s->Read(buf, sizeof buf, &n) == win::S_OK) total += n;
  EXPECT_EQ(total, 100u);
}

TEST(Streams, FailingOrThrowingSourceAnswersFail) {
  Fixture f;
  auto* caller = new GeneratedStream(100, 100, win::E_FAIL);
  win::ComPtr<HttpStream> s;
  s.Attach(new HttpRequestIssStream(f.request, caller, 100));
  caller->Release();
  char buf[64];
  // Starts at 5 to show that a failed read sets the count to 0, unlike the end of the body, which
  // leaves it alone.
  uint32_t n = 5;
  EXPECT_EQ(s->Read(buf, sizeof buf, &n), win::E_FAIL);
  EXPECT_EQ(n, 0u);
}

TEST(Streams, CancelledOrDestroyedRequestAborts) {
  char buf[8] = {};
  uint32_t n = 0;
  // Declared outside the block so that it outlives the fixture and can be read once more
  // afterwards.
  win::ComPtr<HttpStream> orphan;
  {
    Fixture f;
    orphan.Attach(new HttpRequestStringStream(f.request, "abc"));
    win::ComPtr<HttpStream> sink;
    sink.Attach(new HttpResponseMemoryStream(f.request, nullptr));
    // Cancelling reaches streams that were created earlier, the sink as well as the source.
    f.request->Cancel();
    EXPECT_EQ(sink->Write(buf, 3, &n), win::E_ABORT);
    EXPECT_EQ(orphan->Read(buf, 3, &n), win::E_ABORT);
  }
  EXPECT_EQ(orphan->Read(buf, 3, &n), win::E_ABORT);  // the request is gone
}

TEST(Streams, QueryInterface) {
  Fixture f;
  win::ComPtr<HttpStream> s;
  s.Attach(new HttpRequestStringStream(f.request, "abc"));
  void* p = nullptr;
  ASSERT_EQ(s->QueryInterface(win::IID_IUnknown, &p), win::S_OK);
  EXPECT_EQ(p, static_cast<win::IUnknown*>(s.Get()));
  ASSERT_EQ(s->QueryInterface(win::IID_ISequentialStream, &p), win::S_OK);
  EXPECT_EQ(p, static_cast<win::ISequentialStream*>(s.Get()));
  EXPECT_EQ(s->AddRef(), 4u);  // the first reference and the two answers
  // Three releases give back the two query answers and the AddRef above, leaving the one reference
  // that s drops itself.
  s->Release();
  s->Release();
  s->Release();
  // Any non-null value serves here: a refused query must overwrite it with null.
  p = &p;
  EXPECT_EQ(s->QueryInterface(win::IID_IStream, &p), win::E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(s->QueryInterface(win::IID_IUnknown, nullptr), win::E_INVALIDARG);
}

TEST(Streams, ResponseFileAppearsAtTheFirstWrite) {
  Fixture f;
  fs::path file = nimbrel::test::MakeTempDir("sink") / "out.bin";
  WriteFile(file, "old contents");
  win::ComPtr<HttpStream> s;
  s.Attach(new HttpResponseFileStream(f.request, Wide(file)));
  s->Finish();
  EXPECT_EQ(ReadFile(file), "old contents");  // no write, no truncation
  uint32_t n = 0;
  // The earlier Finish did not close the stream for good: a Write after it still opens the file
  // and replaces what was there.
  EXPECT_EQ(s->Write("new", 3, &n), win::S_OK);
  s->Finish();
  EXPECT_EQ(ReadFile(file), "new");
}

TEST(Streams, MemorySinkStopsAtItsCap) {
  Fixture f;
  std::vector<uint8_t> bytes;
  win::ComPtr<HttpStream> s;
  s.Attach(new HttpResponseMemoryStream(f.request, &bytes));
  // The cap is set on the class, not on one sink, so it holds for other memory sinks too until it
  // is changed again.
  HttpResponseMemoryStream::SetMaxBodySize(4);
  uint32_t n = 0;
  EXPECT_EQ(s->Write("abc", 3, &n), win::S_OK);
  // 3 + 2 is 5, over the cap of 4, and the write is refused as a whole: the vector keeps "abc" and
  // does not take the "d" that would still fit.
  EXPECT_EQ(s->Write("de", 2, &n), win::E_FAIL);
  // Raised again because the memory downloads further down would fail with a cap of 4.
  HttpResponseMemoryStream::SetMaxBodySize(64ull << 20);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abc");
}

// Every body kind and size through a real exchange: the server receives
// exactly the bytes, with one progress call per 32768-byte chunk.
enum class Kind { kString, kData, kFile, kStream };

class BodySizes : public ::testing::TestWithParam<std::tuple<Kind, size_t>> {};

TEST_P(BodySizes, SameBytesArrive) {
  const auto [kind, size] = GetParam();
  RawTlsServer server({nimbrel::test::Answer("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n")},
                      nimbrel::test::TlsOptions());
  Fixture f;
  f.request->SetUrl(server.Url("/body"));
  f.request->SetMethod("PUT");
  std::string expected;
  const std::string text = nimbrel::test::Pattern(size);
  switch (kind) {
    case Kind::kString:
      expected = text;
      f.request->SetBodyString(text);
      break;
    case Kind::kData:
      expected = text;
      // The request keeps only the pointer, so text has to stay alive until Send has returned.
      f.request->SetBodyData(text.data(), text.size());
      break;
    case Kind::kFile: {
      fs::path file = nimbrel::test::MakeTempDir("body") / "body.bin";
      WriteFile(file, text);
      expected = text;
      f.request->SetBodyFile(file.string());
      break;
    }
    case Kind::kStream: {
      auto* caller = new GeneratedStream(size, 4096);  // short reads from the caller
      f.request->SetBodyStream(caller, size);
      caller->Release();
      // The request uses up the first generator, so a second one of the same size produces the
      // expected bytes. Its large limit lets a single Read return them all.
      GeneratedStream reference(size, 1 << 30);
      expected.resize(size);
      uint32_t n = 0;
      if (size) reference.Read(expected.data(), static_cast<uint32_t>(size), &n);
      break;
    }
  }
  ASSERT_EQ(f.request->Send(), 201u);
  ASSERT_EQ(server.Requests().size(), 1u);
  const std::string wire = server.Requests()[0];
  // The 4 steps over the blank line, so head_end is the index of the first body byte.
  const size_t head_end = wire.find("\r\n\r\n") + 4;
  EXPECT_EQ(wire.size() - head_end, size);
  // Comparing to a bool keeps a mismatch from printing up to 100000 bytes twice.
  EXPECT_TRUE(wire.compare(head_end, std::string::npos, expected) == 0);
  EXPECT_NE(wire.find("\r\nContent-Length: " + std::to_string(size) + "\r\n"), std::string::npos);
  // The caller's stream gives at most 4096 bytes a read, so its progress count need not follow the
  // 32768-byte chunks.
  if (kind != Kind::kStream) {
    // Division rounded up: 32768 bytes give 1 call, 32769 give 65536 / 32768 = 2, and 0 give none,
    // which is why back() is guarded below.
    EXPECT_EQ(f.observer->up.size(), (size + 32767) / 32768);
    if (size) {
      EXPECT_EQ(f.observer->up.back().transferred, size);
    }
  }
}

// Four kinds by eight sizes make 32 uploads. The sizes sit on and beside 512 and 32768, where an
// off-by-one in chunking would show; 0 covers a body that is set but empty.
INSTANTIATE_TEST_SUITE_P(Upload, BodySizes,
                         ::testing::Combine(::testing::Values(Kind::kString, Kind::kData, Kind::kFile, Kind::kStream),
                                            ::testing::Values(0, 1, 511, 512, 32767, 32768, 32769, 100000)));

enum class Sink { kMemory, kFile, kStream };

class ResponseSizes : public ::testing::TestWithParam<std::tuple<Sink, size_t>> {};

TEST_P(ResponseSizes, SameBytesArrive) {
  const auto [sink, size] = GetParam();
  const std::string body = nimbrel::test::Pattern(size);
  RawTlsServer server({nimbrel::test::Answer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                                             "\r\n\r\n" + body)},
                      nimbrel::test::TlsOptions());
  Fixture f;
  f.request->SetUrl(server.Url("/get"));
  fs::path file = nimbrel::test::MakeTempDir("get") / "out.bin";
  win::ComPtr<CollectingStream> collected;
  collected.Attach(new CollectingStream());
  // With neither a file nor a stream set, the body is collected in memory and read from the
  // response.
  if (sink == Sink::kFile) f.request->SetResponseFile(file.string());
  if (sink == Sink::kStream) f.request->SetResponseStream(collected.Get());
  ASSERT_EQ(f.request->Send(), 200u);
  // The file sink creates its file at the first write, so an empty body may leave none behind;
  // that counts as an empty result.
  std::string got = sink == Sink::kMemory ? f.request->GetResponse()->GetBody()
                    : sink == Sink::kFile ? (fs::exists(file) ? ReadFile(file) : std::string())
                                          : collected->data;
  EXPECT_TRUE(got == body) << got.size();
  if (size) {
    ASSERT_FALSE(f.observer->down.empty());
    EXPECT_EQ(f.observer->down.back().transferred, size);
    EXPECT_EQ(f.observer->down.back().total, size);
  } else {
    EXPECT_TRUE(f.observer->down.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Download, ResponseSizes,
                         ::testing::Combine(::testing::Values(Sink::kMemory, Sink::kFile, Sink::kStream),
                                            ::testing::Values(0, 1, 511, 512, 32767, 32768, 32769, 100000)));

}  // namespace
