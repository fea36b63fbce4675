// Parcels through the bridge against the services stand-in: what the
// request asks for, and the polling of a parcel under review, which always
// ends with exactly one callback.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "bridge/SendRequestBodies.h"
#include "platform/text/utf.h"
#include "runtime/settings/RegistrySettings.h"
#include "tests/bridge/common/SendTestEnvironment.h"
#include "tests/support/RegistryTestUtil.h"
#include "tests/support/TestEnvironment.h"

namespace {

namespace fs = std::filesystem;
using nimbrel::services::ParcelInfo;
using nimbrel::services::ReviewScript;
using nimbrel::test::Answer;
using nimbrel::test::Bridge;
using nimbrel::test::Dm;
using nimbrel::test::ErrorBody;
using nimbrel::test::HostCalls;
using nimbrel::test::RequestsWithPrefix;
using nimbrel::test::Server;

// The collection's own path takes the POST that creates a parcel, and a poll is a GET on a path
// below it. The same text therefore serves as the exact path of a creation fault, as the prefix
// for counting requests and, with "*" added, as the pattern for polls.
constexpr char kParcels[] = "/send/v1/parcels/";

std::u16string Wide(const std::string& s) { return nimbrel::text::Utf8ToUtf16(s); }
std::string Narrow(const std::u16string& s) { return nimbrel::text::Utf16ToUtf8(s); }

// The parcel behind a preview address of the stand-in (".../parcel/ID").
std::optional<ParcelInfo> ParcelOf(const std::u16string& preview_url) {
  // The ID is what follows the last slash: ".../parcel/P-1" gives "P-1". Without a slash rfind
  // gives npos, and npos + 1 wraps to 0, so the whole text is looked up.
  const std::string url = Narrow(preview_url);
  return Server().state().Parcel(url.substr(url.rfind('/') + 1));
}

// Writes the machine-wide policy, 1 to allow the instant link and 0 to forbid it, and reads it
// back through the product's own function at once. Without that read, a call made later in the
// test could still go by the value of the case before.
void SetInstantLinkPolicy(uint32_t allowed) {
  nimbrel::test::SetDword(win::HKEY_LOCAL_MACHINE, kInstantLinkPolicyKey, u"bNimbrelInstantLink", allowed);
  IsInstantLinkAllowedByPolicy();  // the value read last is kept
}

// Only a review changes the subject: the last extension is cut, so "archive.tar.gz" becomes
// "archive.tar", while "a.b.pdf" without review stays whole. The case of the extension does not
// matter. A name without any extension still goes to review; another extension than pdf turns
// for_review off and sets non_pdf. Both flags stay false when no review is asked for.
TEST(ParcelBody, SubjectsAndReview) {
  const struct {
    const char* name;
    bool review;
    const char* subject;
    bool for_review, non_pdf;
  } kCases[] = {
      {"Report.PDF", true, "Report", true, false},   {"notes.docx", true, "notes", false, true},
      {"README", true, "README", true, false},       {"a.b.pdf", false, "a.b.pdf", false, false},
      {"archive.tar.gz", true, "archive.tar", false, true},
  };
  for (const auto& c : kCases) {
    const ParcelSubject s = MakeParcelSubject(c.name, c.review);
    EXPECT_EQ(s.subject, c.subject) << c.name;
    EXPECT_EQ(s.for_review, c.for_review) << c.name;
    EXPECT_EQ(s.non_pdf, c.non_pdf) << c.name;
  }
}

// The bodies are compared as text, blanks included, so a change in spacing or member order fails
// here even where the JSON means the same. The first body has a token, public recipients and the
// review members; the second shows what takes their place.
TEST(ParcelBody, TextRecipientsAndTags) {
  ParcelBodyFields f;
  f.subject = "Report";
  f.asset_id = "A-1";
  f.file_name = "Report.pdf";
  f.size = 1234;
  f.content_type = "application/pdf";
  f.public_link_token = "tok";
  f.for_review = true;
  EXPECT_EQ(BuildParcelBody(f),
            R"({ "email_subject": "Report", "files": [ {"id": "A-1", "name": "Report.pdf", "size": 1234, )"
            R"("content_type": "application/pdf" } ],"public_link_token": "tok", "recipients": )"
            R"(["PARCEL_PUBLIC_SHARING"],"can_make_comments":true, "review" : {"review_info":{}} })");
  // The same fields are used again with three changes. A cleared token drops its member altogether
  // instead of sending it empty, and without review both the comments member and the review member
  // go. The access mode puts "predefinedRecipients" where "recipients" stood, so the two never
  // share a body here.
  f.public_link_token.clear();
  f.for_review = false;
  f.predefined_access_mode = "orgEverybody";
  f.subject = "say \"hi\"";
  EXPECT_EQ(BuildParcelBody(f),
            R"({ "email_subject": "say \"hi\"", "files": [ {"id": "A-1", "name": "Report.pdf", "size": 1234, )"
            R"("content_type": "application/pdf" } ],"predefinedRecipients": ["orgEverybody"] })");

  EXPECT_EQ(PredefinedAccessMode("orgEverybody", 1), "");  // source 1 always shares publicly
  // An empty result is what sends a parcel to the public recipients; RequestTable shows the same
  // for "legacy" on a real request.
  EXPECT_EQ(PredefinedAccessMode("legacy", 0), "");
  EXPECT_EQ(PredefinedAccessMode("", 0), "");
  EXPECT_EQ(PredefinedAccessMode("orgEverybody", 0), "orgEverybody");
  // Source 0 and the unlisted 42 give the same tag, so a source without an entry of its own falls
  // back to that one and does not fail.
  const std::pair<SourceApplication, const char*> tags[] = {
      {1, "outlookparvue"}, {5, "pdfKilnxls"},     {6, "pdfKilnword"},       {7, "pdfKilnppt"},
      {8, "outlookreply"},  {9, "pdfKilnoutlook"}, {0, "outlooksendaslink"}, {42, "outlooksendaslink"}};
  for (const auto& [source, tag] : tags) EXPECT_STREQ(ParcelUserAgent(source), tag) << source;
}

class ParcelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nimbrel::test::ResetSendState();
    nimbrel::test::ConnectOrFail();
    dir_ = nimbrel::test::MakeTempDir("parcel");
  }
  void TearDown() override {
    // Set back here and not at the end of the test, because an ASSERT that fails in RequestTable's
    // policy case leaves the test while the value is still 0.
    SetInstantLinkPolicy(1);
    nimbrel::test::ResetSendState();
  }

  // An uploaded file, ready to go into a parcel.
  std::u16string Uploaded(const std::string& name, std::u16string* path) {
    // RequestTable expects these 2048 bytes back as the size in the parcel's file entry; change
    // both together.
    const fs::path file = nimbrel::test::WriteTestFile(dir_, name, 2048);
    *path = Wide(file.string());
    const std::string id = nimbrel::test::UploadForTest(file);
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and so cannot stand
    // in a function that gives back a string.
    EXPECT_FALSE(id.empty());
    return Wide(id);
  }

  // The asynchronous parcel, pumped to its one callback (and a while after).
  HostCalls::Parcel CreateAndWait(const std::string& name, bool for_review) {
    std::u16string path;
    std::u16string asset = Uploaded(name, &path);
    // Cleared after the upload, so that the counts a caller takes later cover the parcel's
    // requests alone.
    Server().log().Clear();
    // The callback writes into this local through the pointer given to CreateParcel, so the
    // function has to stay here, pumping, until the callback has come.
    HostCalls calls;
    EXPECT_EQ(Bridge().CreateParcel(&asset, &path, nullptr, 1, HostCalls::OnParcel, &calls, 0, for_review ? 1 : 0,
                                    "pdf", nullptr, 0),
              kSendOk);
    EXPECT_TRUE(nimbrel::test::PumpUntil([&] { return !calls.parcels.empty(); }));
    // The wait above ends with the first callback. This one gives a second the time to arrive;
    // without it the count below would be 1 even if another were on its way.
    nimbrel::test::PumpFor(std::chrono::milliseconds(100));
    EXPECT_EQ(calls.parcels.size(), 1u) << "exactly one callback";
    // A value that no caller takes for success: the code 99 makes their checks fail, where reading
    // the first element of an empty vector would be undefined.
    if (calls.parcels.empty()) return {99, {}, {}, 9, "none"};
    EXPECT_EQ(calls.parcels[0].asset_id, asset);
    return calls.parcels[0];
  }

  fs::path dir_;
};

// What the stand-in received, case by case.
TEST_F(ParcelTest, RequestTable) {
  std::u16string path;
  std::u16string asset = Uploaded("Report.PDF", &path);
  // The link is reserved under another directory than the file that is uploaded, but with the same
  // file name, so "Report.PDF" is the expected name whichever asset the parcel holds.
  std::u16string reserved_path = u"/mail/Report.PDF";
  // Each row sets the inputs first (source, mode, token, policy, review) and then names what the
  // server must have received. The fourth and fifth rows differ only in the policy: both hand over
  // a token, and only with policy 1 is it sent. With policy 0 the parcel is still made, with
  // public recipients.
  const struct {
    const char* what;
    SourceApplication source;
    const char* mode;
    bool with_token;
    uint32_t policy;
    bool review;
    const char* agent;
    bool predefined, token_sent, for_review;
    const char* subject;
  } kCases[] = {
      {"source 1 shares publicly whatever the mode", 1, "orgEverybody", false, 1, false, "outlookparvue", false, false,
       false, "Report.PDF"},
      {"legacy mode", 0, "legacy", false, 1, false, "outlooksendaslink", false, false, false, "Report.PDF"},
      {"an organisation mode", 9, "orgEverybody", false, 1, false, "pdfKilnoutlook", true, false, false, "Report.PDF"},
      {"the token of the instant link", 0, "", true, 1, false, "outlooksendaslink", false, true, false, "Report.PDF"},
      {"the policy forbids the instant link", 0, "", true, 0, false, "outlooksendaslink", false, false, false,
       "Report.PDF"},
      {"a PDF for review", 8, "", false, 1, true, "outlookreply", false, false, true, "Report"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Dm()->SetDefaultAccessMode(c.mode);
    SetInstantLinkPolicy(c.policy);
    // Cases without a token share the one asset uploaded above; a case with a token puts the asset
    // reserved by its link here instead.
    std::u16string parcel_asset = asset;
    std::u16string preview = u"untouched";
    std::u16string use_token;
    if (c.with_token) {
      // An instant link (its token comes with the asynchronous answer), and
      // the upload that fills its asset.
      std::u16string a, l;
      // The asynchronous call leaves a and l as they are. The token and the asset ID are taken
      // from the recorded callback, which is why the pump has to come before they are read.
      HostCalls calls;
      ASSERT_EQ(Bridge().CreatePublicLink(&a, &reserved_path, &l, 1, HostCalls::OnLink, &calls, 0, 0, ""), kSendOk);
      ASSERT_TRUE(nimbrel::test::PumpUntil([&] { return !calls.links.empty(); }));
      use_token = calls.links[0].token;
      parcel_asset = calls.links[0].asset_id;
      UploadFilesRequest fill;
      fill.async = 1;
      fill.file_paths = {path};
      // Maps the local path to the reserved asset, so the content goes into that asset and not
      // into a new one. The key must be the same string as the entry in file_paths.
      fill.replace_asset_ids[path] = parcel_asset;
      HostCalls filled;
      Bridge().UploadFiles(fill, HostCalls::OnUpload, nullptr, &filled);
      ASSERT_TRUE(nimbrel::test::PumpUntil([&] { return !filled.uploads.empty(); }));
      ASSERT_EQ(filled.uploads[0].code, kSendOk);
    }
    // The synchronous form: no callback, and the preview address is there when the call returns.
    // An empty token string is passed where the case has none.
    ASSERT_EQ(Bridge().CreateParcel(&parcel_asset, &path, &preview, 0, nullptr, nullptr, 0, c.review ? 1 : 0, "",
                                    &use_token, c.source),
              kSendOk);
    // Had the call left the preview alone, "untouched" would be looked up as an ID and the next
    // assertion would stop the test.
    const std::optional<ParcelInfo> parcel = ParcelOf(preview);
    ASSERT_TRUE(parcel) << Narrow(preview);
    EXPECT_EQ(parcel->request.user_agent, c.agent);
    EXPECT_EQ(parcel->request.subject, c.subject);
    EXPECT_EQ(parcel->request.for_review, c.for_review);
    // The permission to comment has no column of its own, since it goes with the review: both are
    // sent or neither is.
    EXPECT_EQ(parcel->request.can_make_comments, c.for_review);
    if (c.predefined) {
      EXPECT_EQ(parcel->request.predefined_recipients, std::vector<std::string>{c.mode});
      EXPECT_TRUE(parcel->request.recipients.empty());
    } else {
      EXPECT_EQ(parcel->request.recipients, std::vector<std::string>{"PARCEL_PUBLIC_SHARING"});
    }
    EXPECT_EQ(!parcel->request.public_link_token.empty(), c.token_sent);
    ASSERT_EQ(parcel->request.files.size(), 1u);
    EXPECT_EQ(parcel->request.files[0].name, "Report.PDF");
    EXPECT_EQ(parcel->request.files[0].size, 2048);
    EXPECT_EQ(parcel->request.files[0].content_type, "application/pdf");
  }
}

// Every way a parcel under review can go, each ending in one callback.
TEST_F(ParcelTest, PollingStateMachine) {
  // The first number of the script is how many polls are answered as pending. With 3, three polls
  // find the parcel pending and the fourth finds it active, which makes 4. With 30 the 31st poll
  // still succeeds, and it is also the last: a parcel pending for longer is polled 31 times and
  // then created anew without review, hence 2 creations and under_review 0.
  const struct {
    const char* what;
    ReviewScript review;
    std::vector<nimbrel::services::Fault> faults;
    const char* name;
    size_t polls, creations;
    // A poll answered 500 ends with 1 after a single creation: a failed request is not taken for a
    // failed review, so nothing is made again and under_review stays 1. A refused creation is
    // tried once more without review; here the fault meets both attempts, and the callback gets 4.
    uint32_t code;
    uint8_t under_review;
    // The type passed in is "pdf" in every case, but it comes back only where no review was asked
    // for. A document that is no PDF gives "NonPdf", a failed review gives its reason, and the
    // other cases give an empty text.
    const char* document_type;
  } kCases[] = {
      {"pending 3 times, then active", {3, "ACTIVE", ""}, {}, "Report.pdf", 4, 1, 0, 1, ""},
      {"active at the last poll: ready", {30, "ACTIVE", ""}, {}, "Report.pdf", 31, 1, 0, 1, ""},
      {"pending for ever: made again without review", {1000, "ACTIVE", ""}, {}, "Report.pdf", 31, 2, 0, 0, ""},
      {"failed for a virus: made again, the reason as type", {0, "FAILED", "virus"}, {}, "Report.pdf", 1, 2, 0, 0,
       "virus"},
      {"the poll answered 500", {1, "ACTIVE", ""}, {Answer("GET", "/send/v1/parcels/*", 500, "", 0)}, "Report.pdf", 1,
       1, 1, 1, ""},
      {"a document that is no PDF goes without review", {1, "ACTIVE", ""}, {}, "notes.docx", 0, 1, 0, 0, "NonPdf"},
      {"refused: made again without review, refused again", {1, "ACTIVE", ""},
       {Answer("POST", kParcels, 403, ErrorBody("SharingRestrictions"), 0)}, "Report.pdf", 0, 2, 4, 0, ""},
      {"without review asked", {1, "ACTIVE", ""}, {}, "plain.pdf", 0, 1, 0, 0, "pdf"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Set before the parcel is created, since the script decides how that parcel's polls are
    // answered.
    Server().state().SetReview(c.review);
    const bool review = std::string(c.name) != "plain.pdf";
    // Faults apply to the parcel requests only, after the file is uploaded.
    std::u16string path;
    std::u16string asset = Uploaded(c.name, &path);
    Server().log().Clear();
    for (const auto& f : c.faults) Server().faults().Add(f);
    HostCalls calls;
    ASSERT_EQ(Bridge().CreateParcel(&asset, &path, nullptr, 1, HostCalls::OnParcel, &calls, 0, review ? 1 : 0, "pdf",
                                    nullptr, 0),
              kSendOk);
    ASSERT_TRUE(nimbrel::test::PumpUntil([&] { return !calls.parcels.empty(); }));
    nimbrel::test::PumpFor(std::chrono::milliseconds(100));
    // Cleared ahead of the checks and of the next round, whose upload must run without this case's
    // faults.
    Server().faults().Clear();
    ASSERT_EQ(calls.parcels.size(), 1u) << "exactly one callback";
    const HostCalls::Parcel& end = calls.parcels[0];
    EXPECT_EQ(end.code, c.code);
    EXPECT_EQ(end.asset_id, asset);
    EXPECT_EQ(end.under_review, c.under_review);
    EXPECT_EQ(end.document_type, c.document_type);
    if (c.code == kSendOk) {
      EXPECT_NE(end.preview_url.find(u"/parcel/"), std::u16string::npos);
      const std::optional<ParcelInfo> parcel = ParcelOf(end.preview_url);
      ASSERT_TRUE(parcel);
      EXPECT_EQ(parcel->state, "ACTIVE");
      // The address handed over belongs to the parcel made last. After a second creation that is
      // the one without review, so its request must agree with under_review 0.
      EXPECT_EQ(parcel->request.for_review, c.under_review == 1);
    }
    // Both counts start at the log's clearing after the upload. A missing limit on the polls or a
    // needless second creation shows here, even if the callback itself looks right.
    EXPECT_EQ(RequestsWithPrefix("GET", kParcels), c.polls);
    EXPECT_EQ(RequestsWithPrefix("POST", kParcels), c.creations);
  }
}

// A preview that is no safe link never reaches the host: the parcel is 1,
// whether the creation or the poll names it.
TEST_F(ParcelTest, HostilePreviewTable) {
  const auto created = [](const std::string& preview) {
    return R"({"parcel":{"parcel_id":"P-1","state":"ACTIVE","invitations":[{"parcel_id":"P-1","preview_url":)" +
           preview + "}]}}";
  };
  const struct {
    const char* what;
    std::string body;
    bool poll;  // the answer of the poll of a parcel under review
  } kCases[] = {
      {"javascript", created(R"j("javascript:alert(1)")j"), false},
      {"http", created(R"("http://p.example/parcel/P-1")"), false},
      {"CR, LF and ESC", created(R"("https://p.example/parcel/P-1\r\n\u001b]0;x\u0007")"), false},
      {"no preview", R"({"parcel":{"parcel_id":"P-1","state":"ACTIVE","invitations":[]}})", false},
      {"not JSON", "<html>", false},
      {"a poll naming javascript",
       R"j({"parcels":[{"state":"ACTIVE","invitations":[{"preview_url":"javascript:alert(1)"}]}]})j", true},
      {"a poll naming no preview", R"({"parcels":[{"state":"ACTIVE"}]})", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::u16string path;
    std::u16string asset = Uploaded("Hostile.pdf", &path);
    // One pending answer makes sure that a parcel under review is polled. In the poll cases the
    // creation gets the server's own answer, and only the GET gets the body from the table.
    Server().state().SetReview({1, "ACTIVE", ""});
    const std::string method = c.poll ? "GET" : "POST";
    Server().faults().Add(Answer(method, c.poll ? std::string(kParcels) + "*" : kParcels, 200, c.body, 0));
    HostCalls calls;
    ASSERT_EQ(Bridge().CreateParcel(&asset, &path, nullptr, 1, HostCalls::OnParcel, &calls, 0, c.poll ? 1 : 0, "",
                                    nullptr, 0),
              kSendOk);
    ASSERT_TRUE(nimbrel::test::PumpUntil([&] { return !calls.parcels.empty(); }));
    nimbrel::test::PumpFor(std::chrono::milliseconds(50));
    ASSERT_EQ(calls.parcels.size(), 1u);
    EXPECT_EQ(calls.parcels[0].code, kSendFailed);
    EXPECT_TRUE(calls.parcels[0].preview_url.empty());
    // The fault is still in place, so a second, synchronous creation gets the same answer. It has
    // to report the failure and leave the caller's string as it was. The poll cases are checked
    // through the callback only.
    if (!c.poll) {
      std::u16string preview = u"untouched";
      EXPECT_EQ(Bridge().CreateParcel(&asset, &path, &preview, 0, nullptr, nullptr, 0, 0, "", nullptr, 0),
                kSendFailed);
      EXPECT_EQ(preview, u"untouched");
    }
    Server().faults().Clear();
  }
}

// The poll's wait runs on the completion thread: with a delay, each poll
// comes at least that long after the answer before it.
TEST_F(ParcelTest, PollsWaitTheirDelay) {
  // Applies to the polls of the parcel created below, so it has to be set first.
  nimbrel::test::Service().SetParcelPollDelay(std::chrono::milliseconds(150));
  Server().state().SetReview({1, "ACTIVE", ""});
  const auto start = std::chrono::steady_clock::now();
  const HostCalls::Parcel end = CreateAndWait("Delay.pdf", true);
  EXPECT_EQ(end.code, kSendOk);
  // One pending answer means two polls, each after its own wait: 2 x 150 ms = 300 ms. Only a lower
  // bound is checked, so a slow machine does not fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));  // two polls
  EXPECT_EQ(RequestsWithPrefix("GET", kParcels), 2u);
}

}  // namespace
