// The instant public link through the bridge, asynchronous and synchronous,
// against the services stand-in.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "bridge/SendRequestBodies.h"
#include "platform/text/utf.h"
#include "tests/bridge/common/SendTestEnvironment.h"

namespace {

using nimbrel::test::Answer;
using nimbrel::test::Bridge;
using nimbrel::test::Dm;
using nimbrel::test::ErrorBody;
using nimbrel::test::HostCalls;
using nimbrel::test::Server;

constexpr char kLinkPath[] = "/send/v1/invitation/publicLink";

std::string Narrow(const std::u16string& s) { return nimbrel::text::Utf16ToUtf8(s); }

class PublicLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nimbrel::test::ResetSendState();
    nimbrel::test::ConnectOrFail();
  }
  void TearDown() override { nimbrel::test::ResetSendState(); }
};

// The review flag is sent as a quoted string, not as a JSON boolean. The content type is
// application/pdf whatever the name says, even for "report.docx".
TEST(PublicLinkBody, TemplateWithItsThreeValues) {
  EXPECT_EQ(BuildPublicLinkBody("report.docx", true),
            R"({ "content_types": ["application/pdf"] ,"is_review":"true", "asset_name": "report.docx" })");
  EXPECT_EQ(BuildPublicLinkBody("", false),
            R"({ "content_types": ["application/pdf"] ,"is_review":"false", "asset_name": "" })");
  // A name cannot leave its string, nor stand in for a marker.
  EXPECT_EQ(BuildPublicLinkBody("a\"b\\%%IS_REVIEW%%", false),
            R"({ "content_types": ["application/pdf"] ,"is_review":"false", "asset_name": "a\"b\\%%IS_REVIEW%%" })");
}

// The link reserves an asset named after the file, with nothing in it yet.
TEST_F(PublicLinkTest, ReservesAnAssetNamedAfterTheFile) {
  // Only the last part of the path, "report.docx", becomes the asset's name. This is the
  // synchronous form, so both strings are filled when the call returns.
  std::u16string path = u"/home/ann/Mail/report.docx", asset, link;
  ASSERT_EQ(Bridge().CreatePublicLink(&asset, &path, &link, 0, nullptr, nullptr, 0, 1, "ignored"), kSendOk);
  const auto reserved = Server().state().Asset(Narrow(asset));
  ASSERT_TRUE(reserved);
  EXPECT_EQ(reserved->name, "report.docx");
  EXPECT_FALSE(reserved->filled);
  // Searching backwards from position 0 can only match at the very start, so a result of 0 means
  // that the link begins with this prefix.
  EXPECT_EQ(Narrow(link).rfind(Server().BaseUrl() + "/link/", 0), 0u);
  const auto sent = Server().log().Matching("POST", kLinkPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
}

TEST_F(PublicLinkTest, AnswerTable) {
  // Success takes status 200 together with a usable asset ID and an https link; a 201 with the
  // very same members fails. A missing token is no failure. The oversized link holds 16 << 20,
  // that is 16,777,216 characters after its host, and is turned down although its form is right.
  const struct {
    const char* what;
    int status;  // 0: the stand-in's own answer
    std::string body;
    // The two ways differ for a 200 with an unusable body: the callback gets 19, the synchronous
    // caller 1. Of the 403 answers, the two sharing codes give 4 and another code gives 1 on both
    // ways.
    uint32_t async_code, sync_code;
    bool strings;  // the three texts are filled
    bool token;
    // Only SharingRestrictions sets this mark. The unsupported type also gives 4 but leaves it at
    // 0, so the code alone does not tell the two apart.
    uint16_t restricted;
  } kCases[] = {
      {"200", 0, "", 0, 0, true, true, 0},
      {"200 without a token", 200, R"({"asset_id":"A-1","public_link":"https://l.example/x"})", 0, 0, true, false, 0},
      {"403 unsupported type", 403, ErrorBody("UnsupportedSharingMimeType"), 4, 4, false, false, 0},
      {"403 sharing restricted", 403, ErrorBody("SharingRestrictions"), 4, 4, false, false, 1},
      {"403 another code", 403, ErrorBody("Forbidden"), 1, 1, false, false, 0},
      {"201", 201, R"({"asset_id":"A-1","public_link":"https://l.example/x","public_link_token":"t"})", 1, 1, false,
       false, 0},
      {"200, not JSON", 200, "<html>busy</html>", 19, 1, false, false, 0},
      // No link: a 200 that names no usable asset and safe link.
      {"javascript", 200, R"j({"asset_id":"A-1","public_link":"javascript:alert(1)","public_link_token":"t"})j", 19, 1,
       false, false, 0},
      {"http", 200, R"({"asset_id":"A-1","public_link":"http://l.example/x"})", 19, 1, false, false, 0},
      {"CR, LF and ESC", 200, R"({"asset_id":"A-1","public_link":"https://l.example/x\r\n\u001b[2J"})", 19, 1, false,
       false, 0},
      {"16 MiB", 200, R"({"asset_id":"A-1","public_link":"https://l.example/)" + std::string(16 << 20, 'a') + R"("})",
       19, 1, false, false, 0},
      {"no asset id", 200, R"({"public_link":"https://l.example/x","public_link_token":"t"})", 19, 1, false, false, 0},
      {"an asset id with ESC", 200, R"({"asset_id":"A\u001b]0;x\u0007","public_link":"https://l.example/x"})", 19, 1,
       false, false, 0},
      {"the asset id ..", 200, R"({"asset_id":"..","public_link":"https://l.example/x"})", 19, 1, false, false, 0},
      {"an empty object", 200, "{}", 19, 1, false, false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    for (const bool async : {true, false}) {
      // Taken back before each run, since the restricted case sets it to 1 and the next run would
      // otherwise find the old mark.
      Dm()->SetSharingRestricted(0);
      Server().faults().Clear();
      if (c.status != 0) Server().faults().Add(Answer("POST", kLinkPath, c.status, c.body));
      // Filled beforehand, so that a string left alone can be told from one that was written as
      // empty.
      std::u16string path = u"/tmp/report.pdf", asset = u"untouched", link = u"untouched";
      if (async) {
        HostCalls calls;
        // kSendOk is expected for the failing rows too: it says only that the request was started.
        // How it ended comes with the callback.
        ASSERT_EQ(Bridge().CreatePublicLink(&asset, &path, &link, 1, HostCalls::OnLink, &calls, 0, 0, ""), kSendOk);
        EXPECT_EQ(asset, u"untouched");  // the answer goes to the callback only
        ASSERT_TRUE(nimbrel::test::PumpUntil([&] { return !calls.links.empty(); }));
        // Leaves time for a second callback to show before the count is checked.
        nimbrel::test::PumpFor(std::chrono::milliseconds(50));
        ASSERT_EQ(calls.links.size(), 1u);
        EXPECT_EQ(calls.links[0].code, c.async_code);
        // Covers the asset ID and the link. The token is checked on its own, because a 200 without
        // one still succeeds.
        EXPECT_EQ(!calls.links[0].asset_id.empty() && !calls.links[0].link.empty(), c.strings);
        EXPECT_EQ(!calls.links[0].token.empty(), c.token);
      } else {
        EXPECT_EQ(Bridge().CreatePublicLink(&asset, &path, &link, 0, nullptr, nullptr, 0, 0, ""), c.sync_code);
        if (c.strings) {
          EXPECT_NE(asset, u"untouched");
          EXPECT_EQ(Narrow(link).rfind("https://", 0), 0u);
        } else {
          // A failed synchronous call writes neither string, not even the asset ID when only the
          // link was unusable.
          EXPECT_EQ(asset, u"untouched");
          EXPECT_EQ(link, u"untouched");
        }
      }
      EXPECT_EQ(Dm()->GetSharingRestricted(), c.restricted);
    }
  }
}

// With nobody to tell the outcome to, the call fails before anything is sent: the log must show no
// POST, so no asset is reserved either.
TEST_F(PublicLinkTest, AsynchronousWithoutCallbackIsRefusedAtOnce) {
  std::u16string path = u"/tmp/report.pdf", asset, link;
  EXPECT_EQ(Bridge().CreatePublicLink(&asset, &path, &link, 1, nullptr, nullptr, 0, 0, ""), kSendFailed);
  EXPECT_EQ(Server().log().Matching("POST", kLinkPath).size(), 0u);
}

}  // namespace
