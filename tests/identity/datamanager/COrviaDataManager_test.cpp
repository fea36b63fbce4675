/*
 * Tests the data manager's configuration, text setters, held limits and reaction to the migration
 * signal, without a server. The configuration is read at first use, so it is tested in child
 * processes, while the later tests share the one instance of this process and change it in place.
 * A test that needs a known starting value therefore sets it itself. Fields without a setter here
 * are filled through the peer class, which writes them under the manager's own lock.
 */
#include "identity/COrviaDataManager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <thread>

#include "runtime/settings/RegistrySettings.h"
#include "tests/support/RegistryTestUtil.h"
#include "tests/support/TestEnvironment.h"

namespace {

const std::u16string kRoot = kSettingsRoot;

// One registry content and the fields it must lead to. An empty map writes nothing for its key.
// Both keys use the value name tMasterURL: under Pellwick it becomes storage_api_base, under Kelm
// identity_host.
struct ConfigCase {
  const char* name;
  std::map<std::u16string, std::u16string> pellwick, kelm;
  const char* storage_api_base;
  const char* identity_host;
  const char* client_id;
  const char* client_secret;
  const char* user_id;
};

// The instance reads its configuration once, at first use: each case runs in
// a child process of its own, against a registry of its own.
void CheckConfiguration(const ConfigCase& c) {
  // Must come before the registry writes and before GetInstance, so that a case neither sees nor
  // leaves values in a directory shared with another.
  setenv("XDG_CONFIG_HOME", nimbrel::test::MakeTempDir("cfg").c_str(), 1);
  if (!c.pellwick.empty()) WriteRegistryStrings(u"Pellwick", c.pellwick);
  if (!c.kelm.empty()) WriteRegistryStrings(u"Kelm", c.kelm);
  // The first use in the child, which fixes the configuration: a registry value written after this
  // line would not be seen.
  COrviaDataManager::Fields f = COrviaDataManager::GetInstance()->Snapshot();
  // The fields after user_id have no column in the table, because registry values must not affect
  // them: they hold their starting values in each case.
  bool ok = f.storage_api_base == c.storage_api_base && f.identity_host == c.identity_host &&
            f.identity_client_id == c.client_id && f.identity_client_secret == c.client_secret &&
            f.user_id == c.user_id && f.locale == "en_us" && f.api_client_id == kDefaultApiClientId &&
            f.discovered == 0 && f.access_token.empty() && !f.limits && f.signed_in == 0;
  // The exit code is the one thing the parent learns. Returning instead of exiting would fail the
  // EXPECT_EXIT that runs this.
  std::exit(ok ? 0 : 1);
}

// GoogleTest runs suites whose name ends in DeathTest before the others. That matters when the
// child is a plain fork: it would inherit an instance already made by another test, along with
// that instance's configuration.
TEST(COrviaDataManagerDeathTest, ConfigurationTable) {
  const ConfigCase cases[] = {
      {"nothing configured", {}, {}, "", "", "BrevantFolinar9", "", ""},
      {"everything configured",
       {{u"tMasterURL", u"https://storage.test/api"}},
       {{u"tMasterURL", u"https://id.test"},
        {u"tClientID", u"Other9"},
        {u"tClientSecret", u"0f8fad5b-d9cb-469f-a165-70867728950e"},
        {u"tClientGUID", u"user-1"}},
       "https://storage.test/api", "https://id.test", "Other9", "0f8fad5b-d9cb-469f-a165-70867728950e", "user-1"},
      {"empty values count as absent",
       {{u"tMasterURL", u""}},
       {{u"tClientID", u""}, {u"tClientGUID", u""}},
       "", "", "BrevantFolinar9", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(CheckConfiguration(c), ::testing::ExitedWithCode(0), "") << c.name;
  }
}

TEST(COrviaDataManager, AccessorsCopyInAndOut) {
  COrviaDataManager* dm = COrviaDataManager::GetInstance();
  ASSERT_NE(dm, nullptr);
  EXPECT_EQ(dm, COrviaDataManager::GetInstance());
  dm->SetLocale("de_de");
  dm->SetApiClientId("Host_1");
  dm->SetUploadFolderName("Sent \xC3\xA9");
  dm->SetSignedIn(1);
  dm->SetDefaultAccessMode("orgEverybody");
  auto limits = std::make_shared<UserLimits>();
  limits->can_send_to_individuals = 1;
  limits->audio_video_extensions = {"mp4"};
  dm->SetLimits(limits);
  COrviaDataManager::Fields f = dm->Snapshot();
  EXPECT_EQ(f.locale, "de_de");
  EXPECT_EQ(dm->GetApiClientId(), "Host_1");
  EXPECT_EQ(f.upload_folder_name, "Sent \xC3\xA9");
  EXPECT_EQ(dm->GetSignedIn(), 1);
  EXPECT_EQ(dm->GetDefaultAccessMode(), "orgEverybody");
  EXPECT_EQ(dm->GetLimits()->audio_video_extensions.count("mp4"), 1u);
  // Null takes the limits away, and GetLimits then gives a null pointer, which callers must check
  // before use.
  dm->SetLimits(nullptr);
  EXPECT_FALSE(dm->GetLimits());
}

// The host's texts for requests: a control character or an over-long value
// is refused and changes nothing; the empty value is the default.
TEST(COrviaDataManager, SetterTable) {
  COrviaDataManager* dm = COrviaDataManager::GetInstance();
  using Setter = bool (COrviaDataManager::*)(const std::string&);
  using Getter = std::string (COrviaDataManager::*)() const;
  // Pairs each setter with its getter, so that the value table below runs unchanged against the
  // three texts.
  const struct {
    const char* name;
    Setter set;
    Getter get;
    const char* empty_gives;
  } setters[] = {
      {"api client id", &COrviaDataManager::SetApiClientId, &COrviaDataManager::GetApiClientId, kDefaultApiClientId},
      {"upload folder name", &COrviaDataManager::SetUploadFolderName, &COrviaDataManager::GetUploadFolderName, ""},
      {"locale", &COrviaDataManager::SetLocale, &COrviaDataManager::GetLocale, "en_us"},
  };
  const struct {
    // A std::string and not a char pointer, so that the value with a NUL inside keeps its length
    // of 3.
    std::string value;
    bool taken;
  } values[] = {
      {"Host_1.2 (x)", true},
      {"Sent \xC3\xA9 \xE2\x82\xAC", true},
      {std::string(1024, 'a'), true},
      {std::string(1025, 'a'), false},
      {std::string(10 << 20, 'a'), false},
      {std::string("a\0b", 3), false},
      {"a\r\nX-Injected: 1", false},
      {"a\tb", false},
      {"a\x1B[2Jb", false},
      {"a\x7F", false},
      {"a\xC2\x85", false},
  };
  for (const auto& setter : setters) {
    for (const auto& v : values) {
      // A known value first, so that a refused one can be seen to leave it in place.
      ASSERT_TRUE((dm->*setter.set)("before")) << setter.name;
      // The length cut keeps the 10 MiB value out of a failure message. The check works on
      // characters, not single bytes: the euro sign holds the byte 0x82 and passes, while C2 85,
      // which encodes the control character U+0085, is refused.
      EXPECT_EQ((dm->*setter.set)(v.value), v.taken) << setter.name << " " << v.value.substr(0, 20);
      EXPECT_EQ((dm->*setter.get)(), v.taken ? v.value : "before") << setter.name << " " << v.value.substr(0, 20);
    }
    EXPECT_TRUE((dm->*setter.set)("")) << setter.name;
    EXPECT_EQ((dm->*setter.get)(), setter.empty_gives) << setter.name;
  }

  // The bound is a setting.
  const std::u16string pellwick = kRoot + u"Pellwick";
  // The bound is looked up when a setter is called, not once at start: with 8 set, eight
  // characters pass and nine are refused on the same instance.
  nimbrel::test::SetDword(win::HKEY_CURRENT_USER, pellwick, u"iMaxRequestTextLength", 8);
  EXPECT_TRUE(dm->SetApiClientId("12345678"));
  EXPECT_FALSE(dm->SetApiClientId("123456789"));
  EXPECT_EQ(dm->GetApiClientId(), "12345678");
  // Without this the small bound would stay for later tests in the process. The nine characters
  // refused above are now taken.
  nimbrel::test::DeleteValue(win::HKEY_CURRENT_USER, pellwick, u"iMaxRequestTextLength");
  EXPECT_TRUE(dm->SetApiClientId("123456789"));
  dm->SetApiClientId("");
  dm->SetLocale("");
  dm->SetUploadFolderName("");
}

TEST(COrviaDataManager, LimitsReplacedWhileAnotherThreadReads) {
  COrviaDataManager* dm = COrviaDataManager::GetInstance();
  std::thread reader([dm] {
    for (int i = 0; i < 20000; ++i) {
      // The local shared pointer keeps this object alive while it is read, even if the writer
      // replaces it in the meantime.
      if (auto l = dm->GetLimits()) {
        ASSERT_LE(l->can_send_to_individuals, 1);
      }
    }
  });
  for (int i = 0; i < 20000; ++i) {
    // A new object per round, filled before SetLimits hands it over and not touched afterwards.
    // Changing a published one in place would race with the reader.
    auto l = std::make_shared<UserLimits>();
    l->can_send_to_individuals = static_cast<uint8_t>(i & 1);
    dm->SetLimits(std::move(l));
  }
  // A std::thread destroyed while still joinable ends the process.
  reader.join();
}

}  // namespace

// Sets fields the way discovery, sign-in and the folder lookups will.
class COrviaDataManagerTestPeer {
 public:
  static void MarkDiscovered(COrviaDataManager* dm) {
    std::lock_guard<std::mutex> lock(dm->mutex_);
    auto& f = dm->fields_;
    f.discovered = 1;
    f.storage_api_base = "https://storage.test/api";
    f.upload_base = f.download_base = f.rendition_base = f.api_base = f.send_api_base = f.users_base =
        "https://storage.test/x/";
    f.identity_host = "https://id.test";
    f.root_folder_id = "root";
    f.upload_folder_id = "up";
    f.access_token = "token";
  }
};

namespace {

// The signal counts when the result is 403 and the value begins with "completed;" in upper or
// lower case. Text after that semicolon is free, but a blank before the word or before the
// semicolon spoils the match.
struct MigrationCase {
  uint32_t result;
  const char* value;
  bool drops;
};

TEST(COrviaDataManager, MigrationSignalTable) {
  const MigrationCase cases[] = {
      {403, "completed;moved to eu", true},
      {403, "COMPLETED;", true},
      {403, "Completed;x;y", true},
      {200, "completed;moved", false},
      {403, "completed", false},
      {403, " completed;", false},
      {403, "completed ;", false},
      {403, "started;", false},
      {403, "", false},
      {401, "completed;", false},
  };
  COrviaDataManager* dm = COrviaDataManager::GetInstance();
  for (const auto& c : cases) {
    // Discovered state, as discovery and the folder lookups leave it.
    COrviaDataManagerTestPeer::MarkDiscovered(dm);
    dm->OnMigrationInfo(&c.result, c.value);
    COrviaDataManager::Fields f = dm->Snapshot();
    EXPECT_EQ(f.discovered == 0, c.drops) << c.result << " '" << c.value << "'";
    EXPECT_EQ(f.send_api_base.empty(), c.drops) << c.value;
    EXPECT_EQ(f.identity_host.empty(), c.drops) << c.value;
    EXPECT_EQ(f.upload_folder_id.empty() && f.root_folder_id.empty(), c.drops) << c.value;
    // The configured storage base and the token outlive a drop: the next discovery starts from the
    // one and can send the other.
    EXPECT_EQ(f.storage_api_base, "https://storage.test/api");
    EXPECT_EQ(f.access_token, "token");
  }
  // A null result pointer must be tolerated. There is nothing to compare; the call has to return.
  dm->OnMigrationInfo(nullptr, "completed;");
}

}  // namespace
