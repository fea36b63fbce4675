// The workspace texts as tables: the collection name, the two link
// builders, the document's keys, the outcome texts and the error events.
#include <gtest/gtest.h>

#include <string>

#include "synchronizer/client/WorkspaceText.h"

namespace {

// A fixed tm keeps the result independent of the clock. Its years count from 1900 and its months
// from 0, so tm_mon 2 is printed as 03, and single digits are padded to two. An empty name becomes
// Untitled.
TEST(WorkspaceText, CollectionNameCarriesTheLocalTimeStamp) {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 14;
  t.tm_min = 7;
  t.tm_sec = 9;
  EXPECT_EQ(CollectionName("Quarterly report", t), "Quarterly report_2024-03-05_14-07-09");
  EXPECT_EQ(CollectionName("", t), "Untitled_2024-03-05_14-07-09");
}

// One row for either link builder. When ok is false, link holds the value that the output had
// before the call.
struct LinkCase {
  const char* what;
  std::string text;  // template or base
  std::string id;
  bool ok;
  std::u16string link;
};

TEST(WorkspaceText, ExpandShareLinkTemplate) {
  const LinkCase cases[] = {
      {"space placeholder", "https://h/s/{+space_id}?v=1", "abc", true, u"https://h/s/abc?v=1"},
      {"only the first of two", "https://h/{+space_id}/{+space_id}", "abc", true, u"https://h/abc/{+space_id}"},
      {"space before project", "https://h/{+project_id}/{+space_id}", "abc", true, u"https://h/{+project_id}/abc"},
      {"workspace before project", "https://h/{+project_id}/{+workspace_id}", "abc", true,
       u"https://h/{+project_id}/abc"},
      {"project alone", "https://h/p/{+project_id}", "abc", true, u"https://h/p/abc"},
      {"no placeholder: the last segment", "https://h/open/xyz", "abc", true, u"https://h/open/abc"},
      {"no placeholder, ending in /", "https://h/open/", "abc", true, u"https://h/open/abc"},
      {"no placeholder and no /", "nothing-here", "abc", false, u"unchanged"},
      {"empty template", "", "abc", false, u"unchanged"},
      {"empty id", "https://h/s/{+space_id}", "", false, u"unchanged"},
      {"an id decoded as UTF-8", "https://h/s/{+space_id}", "\xc3\xa9t\xc3\xa9", true, u"https://h/s/\u00e9t\u00e9"},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The marker shows that a failed call leaves the caller's string alone.
    std::u16string link = u"unchanged";
    EXPECT_EQ(ExpandShareLinkTemplate(c.text, c.id, &link), c.ok);
    EXPECT_EQ(link, c.link);
  }
}

// The base needs both /id/ and the asset placeholder, or the call fails. The first /id/ turns into
// /link/spaces/ and the first placeholder into the id; later ones stay as they are.
TEST(WorkspaceText, BuildDurableSpaceLink) {
  const LinkCase cases[] = {
      {"id and asset", "https://h/id/{+asset_id}", "abc", true, u"https://h/link/spaces/abc"},
      {"first /id/ and first asset only", "https://h/id/{+asset_id}/id/{+asset_id}", "abc", true,
       u"https://h/link/spaces/abc/id/{+asset_id}"},
      {"no /id/", "https://h/link/{+asset_id}", "abc", false, u"unchanged"},
      {"no asset placeholder", "https://h/id/x", "abc", false, u"unchanged"},
      {"empty base", "", "abc", false, u"unchanged"},
      {"empty id", "https://h/id/{+asset_id}", "", false, u"unchanged"},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::u16string link = u"unchanged";
    EXPECT_EQ(BuildDurableSpaceLink(c.text, c.id, &link), c.ok);
    EXPECT_EQ(link, c.link);
  }
}

TEST(WorkspaceText, DocumentKeysFallBackToTheirDefaults) {
  const WorkspaceAnswer full = ReadWorkspaceAnswer(
      R"({"uuid":"u1","error":true,"collection_id":"C","http_code":-7,"qn_creation_limited":true,)"
      R"("qn_creation_quantity":0})");
  EXPECT_EQ(full.uuid, "u1");
  EXPECT_TRUE(full.error);
  EXPECT_EQ(full.collection_id, "C");
  EXPECT_EQ(full.http_code, -7);
  EXPECT_TRUE(full.creation_limited);
  // Zero is a real quantity and differs from the default of -1, which stands for an absent or
  // mistyped value.
  EXPECT_EQ(full.creation_quantity, 0);

  // Mistyped, absent or no document at all.
  for (const std::string& document : {std::string(R"({"uuid":5,"error":1,"http_code":"500","qn_creation_quantity":1.5,)"
                                                 R"("qn_creation_limited":"true"})"),
                                     std::string("{}"), std::string("not json"), std::string()}) {
    SCOPED_TRACE(document);
    // Types are not converted: the number 1 is not true, the text "500" is not a code and 1.5 is
    // not cut to 1. Text that does not parse gives the same defaults as an empty object, without
    // an exception reaching the caller.
    const WorkspaceAnswer a = ReadWorkspaceAnswer(document);
    EXPECT_EQ(a.uuid, "");
    EXPECT_FALSE(a.error);
    EXPECT_EQ(a.http_code, 0);
    EXPECT_FALSE(a.creation_limited);
    EXPECT_EQ(a.creation_quantity, -1);
    EXPECT_EQ(GetNotificationUuid(document), "");
    EXPECT_FALSE(NotificationHasError(document));
  }
  EXPECT_EQ(GetNotificationUuid(R"({"uuid":"u2"})"), "u2");
  EXPECT_TRUE(NotificationHasError(R"({"error":true})"));
}

// A code of 0 means that there is no reason, so neither the reason nor its separator appears.
// Negative codes are kept.
TEST(WorkspaceText, OutcomeTexts) {
  EXPECT_EQ(HttpCodeReason(0), u"");
  EXPECT_EQ(HttpCodeReason(404), u"http_code:404");
  EXPECT_EQ(HttpCodeReason(-1), u"http_code:-1");
  EXPECT_EQ(WorkspaceOutcomeText(u"", 0), u"duration_ms:0");
  EXPECT_EQ(WorkspaceOutcomeText(u"http_code:404", 61234), u"http_code:404|duration_ms:61234");
  // This is the largest 64-bit unsigned value, so a signed or narrower conversion would show here.
  EXPECT_EQ(DurationDetail(18446744073709551615u), "duration_ms:18446744073709551615");
}

TEST(WorkspaceText, ErrorEventText) {
  struct Case {
    const char* document;
    const char* text;
  };
  // The parts keep a fixed order: code, source, reason, detail. A kvi_error_code replaces the
  // numeric code, and a missing or fractional error_code is shown as 0. A non-empty error_source
  // decides before origin does. Matching is case-sensitive: only sdk_or_local or CLIENT gives
  // client, other values give server, and with neither key the source part is left out.
  const Case cases[] = {
      {R"({"error_code":403,"origin":"CLIENT","error_reason":"quota"})", "err_code:403|err_source:client|reason:quota"},
      {R"({"kvi_error_code":"K12","error_code":5,"custom":"x"})", "err:K12|err_detail:x"},
      {R"({"error_code":-5,"error_source":"sdk_or_local"})", "err_code:-5|err_source:client"},
      {R"({"error_source":"SDK_OR_LOCAL","origin":"CLIENT"})", "err_code:0|err_source:server"},
      {R"({"error_source":"","origin":"CLIENT"})", "err_code:0|err_source:client"},
      {R"({"origin":"client"})", "err_code:0|err_source:server"},
      {R"({"error_code":1.5,"error_reason":"r","custom":"c"})", "err_code:0|reason:r|err_detail:c"},
      {"{}", "err_code:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    EXPECT_EQ(WorkspaceErrorText(ReadWorkspaceAnswer(c.document)), c.text);
  }
}

}  // namespace
