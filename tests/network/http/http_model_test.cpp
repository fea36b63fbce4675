// The request model without the network: headers, body kinds, options and
// responses.
#include <gtest/gtest.h>

#include "network/http/HttpResponse.h"
#include "network/http/Win32HttpRequestImpl.h"
#include "network/http/Win32HttpRequestOptions.h"
#include "network/http/Win32HttpResponseImpl.h"

namespace {

using namespace nuvra::network;

// Exercises the request model by calling setters and reading the getters back, with nothing sent.
// Each test builds its own objects, so no state passes from one to the next. The header tests rest
// on the map's ordering, which decides both lookup and iteration. The rest pin down which setter
// clears which value, what options hold by default, who owns a response's data and how error
// numbers map to results.
TEST(HttpModel, HeaderNamesAreOneKeyWhateverTheirCase) {
  auto r = Win32HttpRequestImpl::Create();
  r->SetHeader("Content-Type", "a");
  r->SetHeader("content-type", "b");
  EXPECT_EQ(r->GetHeader("CONTENT-TYPE"), "b");
  auto headers = r->GetHeaders();
  ASSERT_EQ(headers->size(), 1u);
  EXPECT_EQ(headers->begin()->first, "Content-Type");  // the first spelling stays
  (*headers)["X-New"] = "1";
  EXPECT_EQ(r->GetHeader("X-New"), "");  // a copy
  EXPECT_EQ(r->GetHeader("absent"), "");
}

TEST(HttpModel, HeaderOrderIgnoresCaseAndPutsPrefixesFirst) {
  // Plain byte order would put "A-first" (65) ahead of "a" (97). Without case, "a" is a prefix of
  // the other two a-names and leads, then '-' (45) sorts before 'b' (98).
  HttpHeaderMap map{{"b-second", ""}, {"A-first", ""}, {"ab", ""}, {"a", ""}};
  std::vector<std::string> order;
  for (const auto& h : map) order.push_back(h.first);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "A-first", "ab", "b-second"}));
}

TEST(HttpModel, BodyKindsAreOneChoice) {
  auto r = Win32HttpRequestImpl::Create();
  r->SetBodyFile("/tmp/whatever");
  r->SetBodyString("text");
  EXPECT_EQ(r->GetBodyFile(), "");
  EXPECT_EQ(r->GetBodyString(), "text");
  // The getter must return this same address, so the request points at the caller's buffer instead
  // of copying it, and the buffer has to outlive its use.
  static const char data[] = "data";
  r->SetBodyData(data, 4);
  uint64_t size = 0;
  EXPECT_EQ(r->GetBodyData(&size), data);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(r->GetBodyString(), "");
  r->SetResponseFile("/tmp/out");
  // Choosing a stream drops the file even when the stream is null.
  r->SetResponseStream(nullptr);
  EXPECT_EQ(r->GetResponseFile(), "");
}

TEST(HttpModel, OptionsDefaultsCloneAndNull) {
  auto r = Win32HttpRequestImpl::Create();
  auto shared = Win32HttpRequestOptions::Create();
  shared->SetTimeout(5);
  shared->SetBufferSize(100);
  shared->SetSecureProtocols(0x2800);
  shared->SetMinimumRate(0);
  shared->SetMinimumRateWindow(7);
  r->SetOptions(shared);
  EXPECT_EQ(r->GetOptions(), shared);  // the very object
  auto clone = std::dynamic_pointer_cast<Win32HttpRequestOptions>(shared->Clone());
  ASSERT_TRUE(clone);
  EXPECT_NE(clone, shared);
  EXPECT_EQ(clone->GetSecureProtocols(), 0x2800u);
  EXPECT_EQ(clone->GetBufferSize(), 100u);
  EXPECT_EQ(clone->GetTimeout(), 5.0);
  EXPECT_EQ(clone->GetMinimumRate(), 0u);
  EXPECT_EQ(clone->GetMinimumRateWindow(), 7u);

  // Null does not leave the request without options: the next GetOptions answers an object with
  // the defaults, and nothing set on the shared one carries over.
  r->SetOptions(nullptr);
  auto fresh = std::dynamic_pointer_cast<Win32HttpRequestOptions>(r->GetOptions());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->GetTimeout(), 60.0);
  EXPECT_EQ(fresh->GetBufferSize(), 32768u);
  EXPECT_EQ(fresh->GetRedirectPolicy(), 1u);
  EXPECT_EQ(fresh->GetSecureProtocols(), 0x800u);
  EXPECT_EQ(fresh->GetProxy(), "");
  EXPECT_EQ(fresh->GetMinimumRate(), 1024u);
  EXPECT_EQ(fresh->GetMinimumRateWindow(), 60u);
}

TEST(HttpModel, ResponseOwnsItsHeadersAndBody) {
  auto given = std::make_shared<HttpHeaderMap>(HttpHeaderMap{{"X-A", "1"}});
  Win32HttpResponseImpl response(200, "", given);
  (*given)["X-A"] = "changed";
  EXPECT_EQ(response.GetHeader("x-a"), "1");
  EXPECT_EQ(response.GetHeaders(), response.GetHeaders());  // not a copy
  // Starts at 9 so that the 0 expected below can only come from the call.
  uint64_t size = 9;
  EXPECT_EQ(response.GetBodyData(&size), nullptr);
  EXPECT_EQ(size, 0u);
  std::vector<uint8_t> bytes{'o', 'k'};
  // The call takes the contents over and leaves the caller's vector empty.
  response.SetBodyBytes(bytes);
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(response.GetBody(), "ok");
  EXPECT_EQ(response.GetText(), "");
}

TEST(HttpModel, ResultOfWinHttpErrors) {
  struct Case {
    uint32_t error;
    uint32_t result;
  } cases[] = {{12002, 1004}, {12007, 1002}, {12017, 1007}, {12029, 1002}, {12030, 1003},
               {12032, 1003}, {12152, 1000}, {12175, 1000}, {50, 1000}};
  // The streamed error number tells which of the nine rows failed.
  for (const Case& c : cases) EXPECT_EQ(Win32HttpRequestImpl::ResultOfError(c.error), c.result) << c.error;
}

}  // namespace
