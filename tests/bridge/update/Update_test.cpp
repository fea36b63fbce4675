// The update check through the bridge against the services stand-in: what
// each answer makes of the host's key and of the call's answer, the address
// it asks, and the key paths it refuses.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <optional>
#include <string>

#include "bridge/COrviaSendService.h"
#include "platform/registry/registry.h"
#include "platform/text/utf.h"
#include "runtime/settings/RegistrySettings.h"
#include "tests/bridge/common/SendTestEnvironment.h"
#include "tests/support/RegistryTestUtil.h"

namespace {

using nimbrel::test::Answer;
using nimbrel::test::Bridge;
using nimbrel::test::Server;

// Runs CheckForUpdates against the local server and reads back what it leaves: the registry values
// under the host's key, the returned flag with its two version strings, and the GET in the
// server's log. The fixture points tUpdateServiceURL at that server and removes the host's keys
// before and after each test. The tests then set up an answer, a "url" value or the offline state,
// make the call and compare. Registry and log outlive a single call, so the rows that expect a
// request start by deleting the key and clearing the log. The rules for key paths are also checked
// directly, without a request.
constexpr char16_t kHostKey[] = u"Software\\Brevant\\Host Add-in\\Update";
constexpr char kCheckPath[] = "/update/v1/check";

std::u16string Wide(const std::string& s) { return nimbrel::text::Utf8ToUtf16(s); }

// Every value under the key as text (REG_SZ data without its NUL); nullopt
// when the key does not exist.
std::optional<std::map<std::u16string, std::u16string>> Values(const std::u16string& key_path) {
  win::HKEY key = nullptr;
  if (win::RegOpenKeyExW(win::HKEY_CURRENT_USER, key_path.c_str(), 0, win::KEY_READ, &key) != win::ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::map<std::u16string, std::u16string> values;
  for (uint32_t i = 0;; ++i) {
    char16_t name[256];
    // Both sizes are set anew on each turn, because RegEnumValueW overwrites them with the lengths
    // it found; otherwise a short value would shrink the room for the next one. name_size counts
    // characters, size counts bytes (2048 characters of two bytes).
    uint32_t name_size = 256, type = 0, size = 4096;
    char16_t data[2048];
    // Whatever is not a success ends the loop, the regular end of the values included.
    if (win::RegEnumValueW(key, i, name, &name_size, nullptr, &type, reinterpret_cast<uint8_t*>(data), &size) !=
        win::ERROR_SUCCESS) {
      break;
    }
    EXPECT_EQ(type, win::REG_SZ);
    EXPECT_EQ(size % 2, 0u);
    EXPECT_GE(size, 2u);
    EXPECT_EQ(data[size / 2 - 1], u'\0') << "stored with its NUL";
    // The name's length comes back without a NUL, the data's size with it and in bytes: "yes"
    // arrives as 8 bytes, so 8 / 2 - 1 = 3 characters are kept.
    values[std::u16string(name, name_size)] = std::u16string(data, size / 2 - 1);
  }
  win::RegCloseKey(key);
  return values;
}

// Takes the subkeys along and drops the result, so a key that does not exist is no failure here.
void DeleteKey(const std::u16string& key_path) { win::RegDeleteTreeW(win::HKEY_CURRENT_USER, key_path.c_str()); }

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nimbrel::test::ResetSendState();
    WriteRegistryStrings(u"Pellwick", {{u"tUpdateServiceURL", Wide(Server().UpdateUrl())}});
    // This is the parent of kHostKey, so values an earlier run left under Update cannot pass for
    // results of this test.
    DeleteKey(u"Software\\Brevant\\Host Add-in");
  }
  void TearDown() override {
    DeleteKey(u"Software\\Brevant\\Host Add-in");
    nimbrel::test::ResetSendState();
  }
};

TEST_F(UpdateTest, AnswerTable) {
  // The last character lies outside the basic plane: four bytes of UTF-8 in the body, a surrogate
  // pair in the registry. A conversion that handles only single UTF-16 units would fail here.
  const std::u16string kNonAscii = u"Version \u00e4 \u6587 \U0001F4CE";
  const struct {
    const char* what;
    int status;  // 0: the stand-in's own answer
    std::string body;
    // What the call returns. Among the readable answers only the exact text "yes" gives false;
    // "YES", "no" and the empty text give true. Failures give false as well, so the flag alone
    // does not tell "yes" from a failed check.
    bool answer;
    // The values written beside "last_update_check"; none for a failure.
    std::map<std::u16string, std::u16string> written;
  } kCases[] = {
      {"the stand-in's answer", 0, "", false,
       {{u"service_available", u"yes"}, {u"latest_version", u"26.2.22031"}, {u"least_supported_version", u"24.0.0"},
        {u"release_notes_url", u""}, {u"download_url", u""}}},
      {"\"yes\" with one version", 200, R"({"update":{"service_available":"yes","latest_version":"3.1"}})", false,
       {{u"service_available", u"yes"}, {u"latest_version", u"3.1"}, {u"least_supported_version", u""},
        {u"release_notes_url", u""}, {u"download_url", u""}}},
      {"\"YES\"", 200,
       R"({"update":{"service_available":"YES","latest_version":"4","least_supported_version":"2",)"
       R"("release_notes_url":"https://notes.example.test/4","download_url":"https://dl.example.test/4.pkg"}})",
       true,
       {{u"service_available", u"YES"}, {u"latest_version", u"4"}, {u"least_supported_version", u"2"},
        {u"release_notes_url", u"https://notes.example.test/4"}, {u"download_url", u"https://dl.example.test/4.pkg"}}},
      {"an empty text", 200, R"({"update":{"service_available":""}})", true,
       {{u"service_available", u""}, {u"latest_version", u""}, {u"least_supported_version", u""},
        {u"release_notes_url", u""}, {u"download_url", u""}}},
      {"\"no\", numbers not read", 200, R"({"update":{"service_available":"no","latest_version":5}})", true,
       {{u"service_available", u"no"}, {u"latest_version", u""}, {u"least_supported_version", u""},
        {u"release_notes_url", u""}, {u"download_url", u""}}},
      {"non-ASCII texts as UTF-16", 200,
       "{\"update\":{\"service_available\":\"no\",\"latest_version\":\"Version \xC3\xA4 \xE6\x96\x87 "
       "\xF0\x9F\x93\x8E\"}}",
       true,
       {{u"service_available", u"no"}, {u"latest_version", kNonAscii}, {u"least_supported_version", u""},
        {u"release_notes_url", u""}, {u"download_url", u""}}},
      {"hostile texts are written empty", 200,
       R"({"update":{"service_available":"no","latest_version":"1\u001b]0;x\u0007",)"
       R"j("least_supported_version":"0","release_notes_url":"javascript:alert(1)",)j"
       R"("download_url":"file:///usr/bin/id"}})",
       true,
       {{u"service_available", u"no"}, {u"latest_version", u""}, {u"least_supported_version", u"0"},
        {u"release_notes_url", u""}, {u"download_url", u""}}},
      {"no service_available", 200, R"({"update":{"latest_version":"9"}})", false, {}},
      {"service_available not a text", 200, R"({"update":{"service_available":true,"latest_version":"9"}})", false,
       {}},
      {"no update object", 200, R"({"service_available":"no"})", false, {}},
      {"204", 204, "", false, {}},
      {"304", 304, "", false, {}},
      {"500", 500, R"({"update":{"service_available":"no"}})", false, {}},
      {"not JSON", 200, "<html>update</html>", false, {}},
      {"JSON cut short", 200, R"({"update":{"service_available":"no")", false, {}},
      {"an empty body", 200, "", false, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Without this a failing row would find the values the row before it wrote, and its
    // expectation of none would not hold.
    DeleteKey(kHostKey);
    Server().log().Clear();
    Server().faults().Clear();
    if (c.status != 0) Server().faults().Add(Answer("GET", kCheckPath, c.status, c.body));
    // A marker no answer contains, so that a string left alone can be told from one set to empty.
    std::string latest = "untouched", least = "untouched";
    // The stamp is taken somewhere inside the call, so it is checked against the clock on both
    // sides instead of one exact value.
    const int64_t before = std::time(nullptr);
    EXPECT_EQ(Bridge().CheckForUpdates(kHostKey, &latest, &least), c.answer);
    const int64_t after = std::time(nullptr);

    const auto values = Values(kHostKey);
    // The key has to exist for the failing rows too, since the time of the check is recorded
    // whatever the answer was.
    ASSERT_TRUE(values);
    std::map<std::u16string, std::u16string> rest = *values;
    ASSERT_EQ(rest.count(u"last_update_check"), 1u);
    const int64_t stamp = std::stoll(nimbrel::text::Utf16ToUtf8(rest[u"last_update_check"]));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    rest.erase(u"last_update_check");
    // Compares the whole map, so a value too many fails just as a missing one does. The stamp had
    // to be taken out first because no row can predict it.
    EXPECT_EQ(rest, c.written);
    // An empty map marks a failed check, which must leave the caller's strings as they were.
    if (c.written.empty()) {
      EXPECT_EQ(latest, "untouched");
      EXPECT_EQ(least, "untouched");
    } else {
      // After a readable answer both strings are set, also to empty: for the row with version
      // "3.1" latest becomes "3.1" and least becomes "", not "untouched".
      EXPECT_EQ(Wide(latest), c.written.at(u"latest_version"));
      EXPECT_EQ(Wide(least), c.written.at(u"least_supported_version"));
    }

    // A plain GET: no client id, no token.
    const auto sent = Server().log().Matching("GET", kCheckPath);
    ASSERT_EQ(sent.size(), 1u);
    // Counts requests to any path, so a second request elsewhere would show.
    EXPECT_EQ(Server().log().Size(), 1u);
    EXPECT_FALSE(sent[0].HasHeader("Authorization"));
    EXPECT_FALSE(sent[0].HasHeader("x-api-client-id"));
    EXPECT_EQ(sent[0].Header("Accept"), "application/vnd.brevant.veltrix+json;version=1");
    EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].body_size, 0u);
  }
}

// Offline, or with no address configured: only the time stamp is written,
// and nothing is sent.
TEST_F(UpdateTest, OfflineOrNoAddressWritesOnlyTheTime) {
  // Offline runs first; the second turn goes online again, so that there the missing address is
  // the only reason for sending nothing.
  for (const bool offline : {true, false}) {
    SCOPED_TRACE(offline ? "offline" : "no address");
    DeleteKey(kHostKey);
    Server().log().Clear();
    if (offline) {
      nimbrel::test::ForceOffline();
    } else {
      nimbrel::test::ForceOnline();
      nimbrel::test::DeleteValue(win::HKEY_CURRENT_USER, u"Software\\Brevant\\Brevant Folinar\\ZD\\Pellwick",
                                 u"tUpdateServiceURL");
    }
    std::string latest = "untouched";
    // The second output is null here: a caller may leave out a version it does not want.
    EXPECT_FALSE(Bridge().CheckForUpdates(kHostKey, &latest, nullptr));
    EXPECT_EQ(latest, "untouched");
    const auto values = Values(kHostKey);
    ASSERT_TRUE(values);
    EXPECT_EQ(values->size(), 1u);
    EXPECT_EQ(values->count(u"last_update_check"), 1u);
    EXPECT_EQ(Server().log().Size(), 0u);
  }
}

// The key's "url" is taken only as an https address; anything else asks the
// configured address.
TEST_F(UpdateTest, TheHostsAddressMustBeHttps) {
  // The query string marks whose address was asked. It reaches the same server and path as the
  // configured address, so only "?host=own" in the logged target tells them apart.
  const std::string own = Server().UpdateUrl() + "?host=own";
  const std::string http = "http://" + Server().BaseUrl().substr(8) + kCheckPath + "?host=http";
  const struct {
    const char* what;
    std::optional<std::u16string> url;  // nullopt: no value
    std::string target;                 // the request's path and query
  } kCases[] = {
      {"no value", std::nullopt, kCheckPath},
      {"an empty value", u"", kCheckPath},
      {"an https address", Wide(own), std::string(kCheckPath) + "?host=own"},
      {"an http address", Wide(http), kCheckPath},
      {"a file", u"file:///etc/passwd", kCheckPath},
      {"a relative one", u"/update/v1/check?host=relative", kCheckPath},
      {"a line break", Wide(own + "\r\nX-Evil: 1"), kCheckPath},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    DeleteKey(kHostKey);
    // The row without a value relies on the key having just been deleted; it differs from the row
    // that stores an empty text.
    if (c.url) nimbrel::test::SetText(win::HKEY_CURRENT_USER, kHostKey, u"url", *c.url);
    Server().log().Clear();
    EXPECT_FALSE(Bridge().CheckForUpdates(kHostKey, nullptr, nullptr));  // the stand-in says "yes"
    // Takes the whole log, not only requests to the check path, so a request to a refused address
    // on this server would be seen.
    const auto sent = Server().log().Entries();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, c.target);
    EXPECT_FALSE(sent[0].HasHeader("X-Evil"));
  }
}

// A path is usable when it is not empty, holds no NUL, and none of its parts between backslashes
// is empty, "." or "..". A leading, doubled or trailing backslash makes an empty part. Dots inside
// a longer name are fine, as in "..." or ".x".
TEST(UpdateHostKey, OnlyAKeyOfItsOwn) {
  const struct {
    // A std::u16string and not a pointer, because one row holds a NUL: its length of 21 is 15
    // characters for Software\Update, the NUL, and 5 for Other. A plain literal would end at the
    // NUL and look usable.
    std::u16string key;
    bool usable;
  } kCases[] = {
      {u"Software\\Brevant\\Host Add-in\\Update", true},
      {u"Update", true},
      {u"Software\\a.b\\...\\.x\\x.", true},
      {u"Software/With/Slashes", true},  // "/" is a name character of the registry
      {u"", false},
      {u"\\Software\\Update", false},
      {u"Software\\\\Update", false},
      {u"Software\\Update\\", false},
      {u".", false},
      {u"..", false},
      {u"Software\\..\\..\\Update", false},
      {u"Software\\.\\Update", false},
      {u"Software\\Update\\..", false},
      {std::u16string(u"Software\\Update\0Other", 21), false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(COrviaSendService::IsUsableHostKey(c.key), c.usable) << nimbrel::text::Utf16ToUtf8(c.key);
  }
}

// A refused key is neither written nor read, and nothing is sent.
TEST_F(UpdateTest, AHostileKeyIsRefused) {
  for (const std::u16string& key :
       {std::u16string(u"Software\\Brevant\\Host Add-in\\..\\..\\Victim"),
        std::u16string(u"\\Software\\Brevant\\Host Add-in"), std::u16string(u"Software\\Brevant\\Host Add-in\\"),
        std::u16string(u"Software\\Brevant\\Host Add-in\0\\Update", 36)}) {
    SCOPED_TRACE(nimbrel::text::Utf16ToUtf8(key));
    Server().log().Clear();
    std::string latest = "untouched";
    EXPECT_FALSE(Bridge().CheckForUpdates(key, &latest, nullptr));
    EXPECT_EQ(latest, "untouched");
    // SetUp removed this key, so finding it would mean that the path was cut at the NUL or
    // stripped of its outer backslashes and then used.
    EXPECT_FALSE(Values(u"Software\\Brevant\\Host Add-in"));
    // Where the first path would lead if its two ".." steps were resolved: up from Host Add-in and
    // Brevant to Software, then down to Victim.
    EXPECT_FALSE(Values(u"Software\\Victim"));
    EXPECT_FALSE(Values(u"Victim"));
    EXPECT_EQ(Server().log().Size(), 0u);
  }
}

}  // namespace
