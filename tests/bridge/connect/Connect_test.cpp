// Connect, the sign-in check with the limits request, and the user getters,
// through the bridge against the services stand-in.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/bridge/common/SendTestEnvironment.h"

namespace {

using nimbrel::test::Bridge;
using nimbrel::test::Dm;
using nimbrel::test::HostCalls;
using nimbrel::test::Requests;
using nimbrel::test::Server;
using nimbrel::test::Service;
using nimbrel::services::Fault;

constexpr char kLimits[] = "/send/v1/users/me/limits/";

// The reset after each test matters as much as the one before: a forced offline state or a
// standing fault would otherwise reach whatever runs next.
class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override { nimbrel::test::ResetSendState(); }
  void TearDown() override { nimbrel::test::ResetSendState(); }
};

Fault Answer(const std::string& method, const std::string& path, int status, const std::string& body = "",
             int times = 1) {
  Fault f;
  f.method = method;
  f.path = path;
  f.status = status;
  f.body = body;
  f.times = times;
  return f;
}

// Pre-checks stop an operation before its request: offline is 9 with no
// request at all; without a token 8; discovery answered 410 or 500 gives 11
// or 7 on connect.
TEST_F(ConnectTest, PreCheckTable) {
  IServerBridge& bridge = Bridge();
  // The outputs start as "keep", so a stopped operation that still writes to them is noticed.
  std::u16string path = u"/tmp/report.pdf", asset = u"keep", link = u"keep", parcel = u"P1";
  std::vector<std::string> to = {"bob@example.test"};
  UploadFilesRequest upload;
  upload.file_paths = {path};
  HostCalls calls;

  nimbrel::test::ForceOffline();
  EXPECT_FALSE(bridge.IsNetworkAvailable());
  EXPECT_EQ(bridge.Connect(), kSendNetworkUnavailable);
  EXPECT_EQ(bridge.CreatePublicLink(&asset, &path, &link, 0, nullptr, nullptr, 0, 0, ""), kSendNetworkUnavailable);
  EXPECT_EQ(bridge.UploadFiles(upload, HostCalls::OnUpload, nullptr, &calls), kSendNetworkUnavailable);
  EXPECT_EQ(bridge.SendInvitation(&parcel, &to, 0, nullptr, 0, nullptr), kSendNetworkUnavailable);
  std::u16string email = u"keep";
  EXPECT_FALSE(bridge.GetUserEmail(&email));
  EXPECT_EQ(email, u"keep");
  // The log was empty after the reset, so a size of 0 covers the six calls above together: not
  // even a token request went out.
  EXPECT_EQ(Server().log().Size(), 0u);
  EXPECT_TRUE(calls.uploads.empty());
  EXPECT_EQ(asset, u"keep");

  // No token can be had: every grant is refused.
  nimbrel::test::ForceOnline();
  // The fault has to stay, as each operation below may ask for a token again; a single refusal
  // would let a later one sign in.
  Server().faults().Add(Answer("POST", "/kelm/token/v1", 400, R"({"error":"invalid_grant"})", 0));
  EXPECT_EQ(bridge.Connect(), kSendNotSignedIn);
  EXPECT_EQ(Requests("GET", "/api/base_uris"), 0u);  // nothing goes out before the token
  EXPECT_EQ(bridge.CreatePublicLink(&asset, &path, &link, 0, nullptr, nullptr, 0, 0, ""), kSendNotSignedIn);
  EXPECT_EQ(bridge.CreateParcel(&asset, &path, &link, 0, nullptr, nullptr, 0, 0, "", nullptr, 0), kSendNotSignedIn);
  EXPECT_EQ(bridge.SendInvitation(&parcel, &to, 0, nullptr, 1, nullptr), kSendNotSignedIn);
  EXPECT_EQ(bridge.UploadFiles(upload, HostCalls::OnUpload, nullptr, &calls), kSendNotSignedIn);
  EXPECT_TRUE(calls.uploads.empty());
  EXPECT_EQ(Requests("POST", "/send/v1/invitation/publicLink"), 0u);
  // Here the output is cleared, unlike in the offline case above, where the call also fails but
  // leaves "keep" in place.
  EXPECT_FALSE(bridge.GetUserEmail(&email));
  EXPECT_EQ(email, u"");
  Server().faults().Clear();

  const struct {
    int status;
    uint32_t expected;
  } discovery[] = {{410, kSendDiscoveryGone}, {500, kSendHttpFailure}};
  for (const auto& c : discovery) {
    // Each row needs a fresh state, because a discovery answer is kept once found and a later
    // Connect would not ask again. The reset also drops the previous row's fault.
    nimbrel::test::ResetSendState();
    Server().faults().Add(Answer("GET", "/api/base_uris", c.status));
    EXPECT_EQ(bridge.Connect(), c.expected) << c.status;
  }
}

// The test starts online but not signed in, so a call that got past its null check would have to
// ask for a token. The empty log therefore shows that the arguments are checked before anything is
// sent.
TEST_F(ConnectTest, NullArgumentsAreRefusedAndNullOutputsLeftAlone) {
  IServerBridge& bridge = Bridge();
  std::u16string text;
  EXPECT_EQ(bridge.CreatePublicLink(&text, nullptr, &text, 0, nullptr, nullptr, 0, 0, ""), kSendBadArgument);
  EXPECT_EQ(bridge.CreateParcel(nullptr, &text, &text, 0, nullptr, nullptr, 0, 0, "", nullptr, 0), kSendBadArgument);
  EXPECT_EQ(bridge.CreateParcel(&text, nullptr, &text, 0, nullptr, nullptr, 0, 0, "", nullptr, 0), kSendBadArgument);
  std::vector<std::string> to;
  EXPECT_EQ(bridge.SendInvitation(nullptr, &to, 0, nullptr, 0, nullptr), kSendBadArgument);
  EXPECT_EQ(bridge.SendInvitation(&text, nullptr, 0, nullptr, 0, nullptr), kSendBadArgument);
  EXPECT_EQ(Server().log().Size(), 0u);
  nimbrel::test::ConnectOrFail();
  // A null output is no error for the getters: once signed in they still answer true and just have
  // nowhere to write.
  EXPECT_TRUE(bridge.GetUserEmail(nullptr));
  EXPECT_TRUE(bridge.GetUserDisplayName(nullptr));
}

// The second Connect must live on what the first one left: one discovery request and one limits
// request in total, although both calls answer kSendOk.
TEST_F(ConnectTest, ConnectSignsInOnceAndFetchesTheLimitsOnce) {
  IServerBridge& bridge = Bridge();
  EXPECT_EQ(bridge.Connect(), kSendOk);
  EXPECT_EQ(bridge.Connect(), kSendOk);
  EXPECT_EQ(Requests("GET", kLimits), 1u);
  EXPECT_EQ(Requests("GET", "/api/base_uris"), 1u);
  ASSERT_TRUE(Dm()->GetLimits());
  EXPECT_TRUE(bridge.CanSendToIndividuals());
  EXPECT_TRUE(bridge.IsFileExtensionAllowed("MP4"));  // the stand-in allows audio and video

  // The four headers of the send API's requests.
  const auto limits = Server().log().Matching("GET", kLimits);
  // Stops the test when the request is missing, since the lines below index the first entry.
  ASSERT_EQ(limits.size(), 1u);
  EXPECT_EQ(limits[0].Header("x-api-client-id"), kDefaultApiClientId);
  // Only the scheme is compared, because the token behind it is not fixed by the test.
  EXPECT_EQ(limits[0].Header("Authorization").rfind("Bearer ", 0), 0u);
  EXPECT_EQ(limits[0].Header("Accept"), "application/vnd.brevant.veltrix+json;version=1");
  EXPECT_EQ(limits[0].Header("Content-Type"), "application/json");

  std::u16string email, name;
  EXPECT_TRUE(bridge.GetUserEmail(&email));
  EXPECT_EQ(email, u"ann@example.test");
  EXPECT_TRUE(bridge.GetUserDisplayName(&name));
  EXPECT_EQ(name, u"Ann Example");
}

TEST_F(ConnectTest, LimitsAnswerTable) {
  // Each row pairs one limits answer with the state expected after it. `record` tells whether a
  // limits record must exist; when it is false, the three limit fields go unchecked. In the first
  // row "MP4" and "mp4" fall together in lower case, "Mov" becomes "mov", and the number 7 becomes
  // an empty string. An answer of 200 that is not JSON still makes a record with nothing granted,
  // while a 500 makes none and its body is ignored, although it would parse.
  const struct {
    const char* what;
    int status;
    const char* body;
    bool record;
    uint8_t individuals, audio_video;
    std::set<std::string> extensions;
    const char* mode;  // after the answer; "old" was set before
    uint16_t restricted;
  } kCases[] = {
      {"everything", 200,
       R"({"can_send_to_individuals":true,"can_send_av":false,"av_extensions":["MP4","mp4","Mov",7],)"
       R"("default_access_mode":"orgEverybody","restrictions":true})",
       true, 1, 0, {"mp4", "mov", ""}, "orgEverybody", 1},
      {"nothing", 200, "{}", true, 0, 0, {}, "old", 0},
      {"empty mode keeps the old one", 200, R"({"can_send_av":true,"default_access_mode":""})", true, 0, 1, {}, "old",
       0},
      {"not JSON", 200, "oops", true, 0, 0, {}, "old", 0},
      {"refused", 500, R"({"can_send_to_individuals":true,"restrictions":true})", false, 0, 0, {}, "old", 0},
  };
  for (const auto& c : kCases) {
    nimbrel::test::ResetSendState();
    // Set after the reset and before the answer, so that a mode which was kept can be told from
    // one which was overwritten.
    Dm()->SetDefaultAccessMode("old");
    Dm()->SetSharingRestricted(0);
    Server().faults().Add(Answer("GET", kLimits, c.status, c.body));
    ASSERT_EQ(Bridge().Connect(), kSendOk) << c.what;  // a failed limits request does not fail the sign-in
    const std::shared_ptr<const UserLimits> limits = Dm()->GetLimits();
    ASSERT_EQ(static_cast<bool>(limits), c.record) << c.what;
    if (limits) {
      EXPECT_EQ(limits->can_send_to_individuals, c.individuals) << c.what;
      EXPECT_EQ(limits->can_send_audio_video, c.audio_video) << c.what;
      EXPECT_EQ(limits->audio_video_extensions, c.extensions) << c.what;
      EXPECT_EQ(Bridge().CanSendToIndividuals(), c.individuals != 0) << c.what;
      // An extension is refused only when audio and video are not allowed and the list names it,
      // whatever its case. In the first row audio_video is 0 and "mov" is listed, so "MOV" is
      // refused; in the second the list is empty, so it is allowed; in the third audio_video is 1,
      // which is enough.
      EXPECT_EQ(Bridge().IsFileExtensionAllowed("MOV"), c.audio_video != 0 || c.extensions.count("mov") == 0)
          << c.what;
    } else {
      // With no record, sending to individuals counts as allowed, so a failed limits request
      // doesn't lock the user out.
      EXPECT_TRUE(Bridge().CanSendToIndividuals()) << c.what;
    }
    EXPECT_EQ(Dm()->GetDefaultAccessMode(), c.mode) << c.what;
    EXPECT_EQ(Dm()->GetSharingRestricted(), c.restricted) << c.what;
  }
  // A refused first limits request is made again at the next sign-in check.
  ASSERT_EQ(Bridge().Connect(), kSendOk);
  // Counts the refused request of the last row and its repeat. This needs the "refused" row to
  // stay last: the reset at the start of each row clears the log, and a row that ended with a
  // record would leave nothing to fetch again.
  EXPECT_EQ(Requests("GET", kLimits), 2u);
  EXPECT_TRUE(Dm()->GetLimits());
}

TEST_F(ConnectTest, AFailedSignInCheckDropsTheLimits) {
  nimbrel::test::ConnectOrFail();
  ASSERT_TRUE(Dm()->GetLimits());
  // The stored account is gone and no grant works any more.
  nimbrel::test::ResetSendState();
  // The reset removed the limits, so a record is put in by hand; otherwise the check for its
  // absence below would pass without anything having been dropped.
  Dm()->SetUserLimits(1, 1, {});
  Server().faults().Add(Answer("POST", "/kelm/token/v1", 400, R"({"error":"invalid_grant"})", 0));
  EXPECT_FALSE(Service().EnsureSignedIn());
  EXPECT_FALSE(Dm()->GetLimits());
  // Starts at 7 to show that a failed check writes 0 to its output instead of leaving it alone.
  uint16_t out = 7;
  EXPECT_FALSE(Service().EnsureSignedIn(&out));
  EXPECT_EQ(out, 0);
}

}  // namespace
