// Invitations to a parcel through the bridge against the services stand-in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/SendRequestBodies.h"
#include "platform/text/utf.h"
#include "tests/bridge/common/SendTestEnvironment.h"
#include "tests/support/TestEnvironment.h"

namespace {

using nimbrel::test::Answer;
using nimbrel::test::Bridge;
using nimbrel::test::Dm;
using nimbrel::test::ErrorBody;
using nimbrel::test::HostCalls;
using nimbrel::test::Server;

std::u16string Wide(const std::string& s) { return nimbrel::text::Utf8ToUtf16(s); }
std::string Narrow(const std::u16string& s) { return nimbrel::text::Utf16ToUtf8(s); }

// The body is compared as exact text, spacing included, and canShare is the string "false", not a
// boolean. An empty list still gives an array, and a quote in a recipient comes out escaped.
TEST(InvitationBody, RecipientsInOrderAndCanShareFalse) {
  EXPECT_EQ(BuildInvitationBody({"bob@example.test", "eve@example.test"}),
            R"({ "recipients": ["bob@example.test", "eve@example.test"], "canShare": "false" })");
  EXPECT_EQ(BuildInvitationBody({}), R"({ "recipients": [], "canShare": "false" })");
  // A recipient stays inside its string, also one that names the other marker.
  EXPECT_EQ(BuildInvitationBody({"a\"b@x", "%%CANSHARE%%"}),
            R"({ "recipients": ["a\"b@x", "%%CANSHARE%%"], "canShare": "false" })");
}

// Each test gets a connected session and a fresh parcel holding one uploaded file, so invitations
// recorded on the parcel come from that test alone.
class InvitationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nimbrel::test::ResetSendState();
    nimbrel::test::ConnectOrFail();
    // An active parcel of an uploaded file.
    const auto file = nimbrel::test::WriteTestFile(nimbrel::test::MakeTempDir("invite"), "Plan.pdf", 500);
    asset_ = nimbrel::test::UploadForTest(file);
    ASSERT_FALSE(asset_.empty());
    std::u16string asset = Wide(asset_), path = Wide(file.string()), preview;
    ASSERT_EQ(Bridge().CreateParcel(&asset, &path, &preview, 0, nullptr, nullptr, 0, 0, "", nullptr, 0), kSendOk);
    const std::string url = Narrow(preview);
    // The parcel id is the last path segment of the preview link: a link ending in "/parcel/P1"
    // gives "P1".
    parcel_id_ = url.substr(url.rfind('/') + 1);
    preview_ = url;
    path_ = "/send/v1/parcels/" + parcel_id_ + "/invitation";
  }
  void TearDown() override { nimbrel::test::ResetSendState(); }

  std::string asset_, parcel_id_, preview_, path_;
};

// Runs every row twice, first with a callback and then blocking, against the same parcel. A row
// gives the code expected from each way, whether the callback carries the asset id and link, and
// the sharing flag left behind.
TEST_F(InvitationTest, AnswerTable) {
  const struct {
    const char* what;
    int status;  // 0: the stand-in's own answer
    std::string body;
    std::vector<std::string> recipients;
    uint32_t async_code, sync_code;
    bool strings;
    uint16_t restricted;
  } kCases[] = {
      {"200", 0, "", {"bob@example.test", "eve@example.test"}, 0, 0, true, 0},
      {"200 without the three keys", 200, "{}", {"bob@example.test"}, 0, 0, false, 0},
      {"201", 201, R"({"asset_id":"A"})", {"bob@example.test"}, 1, 1, false, 0},
      {"403 sharing restricted", 403, ErrorBody("SharingRestrictions"), {"bob@example.test"}, 4, 4, false, 1},
      {"400 from the stand-in: no address", 0, "", {"not-an-address"}, 1, 1, false, 0},
      // The status decides: a 200 is delivered; only fit texts reach the host.
      {"200, not JSON", 200, "busy", {"bob@example.test"}, 0, 0, false, 0},
      {"200 with a hostile id and link", 200, R"j({"asset_id":"A\u001b[2J","public_link":"javascript:alert(1)"})j",
       {"bob@example.test"}, 0, 0, false, 0},
      {"200 with an http link", 200, R"({"asset_id":"..","public_link":"http://x.example/p"})", {"bob@example.test"},
       0, 0, false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    for (const bool async : {true, false}) {
      // The flag outlives a call: the 403 row sets it to 1, and without this reset the row after
      // it would read 1 where 0 is expected.
      Dm()->SetSharingRestricted(0);
      Server().faults().Clear();
      if (c.status != 0) Server().faults().Add(Answer("POST", path_, c.status, c.body));
      std::u16string parcel = Wide(parcel_id_);
      std::vector<std::string> recipients = c.recipients;
      if (async) {
        HostCalls calls;
        // In this mode the return value only says that the call was accepted. Even the 403 row
        // returns kSendOk here and reports its 4 through the callback.
        ASSERT_EQ(Bridge().SendInvitation(&parcel, &recipients, 1, HostCalls::OnInvitation, 0, &calls), kSendOk);
        ASSERT_TRUE(nimbrel::test::PumpUntil([&] { return !calls.invitations.empty(); }));
        // Pumping on for a moment after the first callback lets a duplicate arrive, which the size
        // check below would then catch.
        nimbrel::test::PumpFor(std::chrono::milliseconds(50));
        ASSERT_EQ(calls.invitations.size(), 1u);
        const HostCalls::Link& end = calls.invitations[0];
        EXPECT_EQ(end.code, c.async_code);
        if (c.strings) {
          EXPECT_EQ(Narrow(end.asset_id), asset_);
          EXPECT_EQ(Narrow(end.link), preview_);
        } else {
          EXPECT_TRUE(end.asset_id.empty() && end.link.empty() && end.token.empty());
        }
      } else {
        // Without a callback the outcome is the return value itself, so the 403 row gives 4
        // directly.
        EXPECT_EQ(Bridge().SendInvitation(&parcel, &recipients, 0, nullptr, 0, nullptr), c.sync_code);
      }
      EXPECT_EQ(Dm()->GetSharingRestricted(), c.restricted);
    }
  }
  // The stand-in's own answers added the two addresses, twice.
  const auto parcel = Server().state().Parcel(parcel_id_);
  ASSERT_TRUE(parcel);
  // Only the first row adds addresses, once per mode, and repeats are kept, hence bob, eve, bob,
  // eve. Canned answers and the refused address leave the list alone.
  EXPECT_EQ(parcel->invitations, (std::vector<std::string>{"bob@example.test", "eve@example.test",
                                                           "bob@example.test", "eve@example.test"}));
  const auto sent = Server().log().Matching("POST", path_);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
}

TEST_F(InvitationTest, ParcelIdsGoIntoThePathAsOneSegment) {
  // A lone "." or ".." has no character to escape and would be read as a step within the path, so
  // the call fails before a request is made.
  for (const char16_t* id : {u".", u".."}) {
    std::u16string parcel = id;
    std::vector<std::string> to = {"bob@example.test"};
    EXPECT_EQ(Bridge().SendInvitation(&parcel, &to, 0, nullptr, 0, nullptr), kSendRequestNotBuilt);
  }
  std::u16string parcel = u"x/../" + Wide(parcel_id_);
  std::vector<std::string> to = {"bob@example.test"};
  // Clearing the log drops the requests made by the setup, so the single entry expected below is
  // this invitation.
  Server().log().Clear();
  EXPECT_EQ(Bridge().SendInvitation(&parcel, &to, 0, nullptr, 0, nullptr), kSendFailed);  // no such parcel
  const auto entries = Server().log().Entries();
  ASSERT_EQ(entries.size(), 1u);
  // The slashes inside the id are escaped and its dots stay, so "x/../P1" travels as
  // "x%2F..%2FP1". Left raw, it could resolve to the real parcel P1 and the invitation would
  // succeed.
  EXPECT_EQ(entries[0].target, "/send/v1/parcels/x%2F..%2F" + parcel_id_ + "/invitation");
}

}  // namespace
