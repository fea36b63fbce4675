#include "bridge/COrviaServerBridge.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "identity/COrviaDataManager.h"
#include "runtime/settings/RegistrySettings.h"
#include "tests/support/RegistryTestUtil.h"

namespace {

// One counter serves the four callback forms below, so a single check for 0 shows that none of
// them ran.
int g_callbacks = 0;
void OnLink(uint32_t, std::u16string&, std::u16string&, std::u16string&, void*) { ++g_callbacks; }
void OnInvitation(uint32_t, std::u16string&, std::u16string&, std::u16string&, void*) { ++g_callbacks; }
void OnParcel(uint32_t, std::u16string&, std::u16string&, uint8_t, void*, std::string*) { ++g_callbacks; }
void OnComplete(uint32_t, std::u16string, std::u16string, void*, std::u16string) { ++g_callbacks; }

// Both factories have the same signature, so ArgumentGuards can loop over them as function
// pointers.
std::unique_ptr<COrviaServerBridge> WithService() {
  return std::make_unique<COrviaServerBridge>(std::make_unique<COrviaSendService>());
}
std::unique_ptr<COrviaServerBridge> WithoutService() { return std::make_unique<COrviaServerBridge>(nullptr); }

// Guards that hold whatever the service can do: they answer before it is
// reached and call no callback.
TEST(ServerBridge, ArgumentGuards) {
  // The same expectations run with and without a service. UploadFiles shows the order: bad
  // arguments give kSendBadArgument even without a service, while NoServiceAnswers gets
  // kSendFailed for good ones.
  for (auto make : {WithService, WithoutService}) {
    auto bridge = make();
    g_callbacks = 0;
    std::u16string a, b, c;
    EXPECT_EQ(bridge->CreatePublicLink(&a, &b, &c, 1, nullptr, nullptr, 0, 0, std::string(1000, 'x')), kSendFailed);
    EXPECT_EQ(bridge->CreateParcel(&a, &b, &c, 1, nullptr, nullptr, 0, 0, "pdf", &a, 0), kSendFailed);
    // The 1 in third place comes with a null callback, and that decides the answer: ConnectTest
    // passes 0 there with the same null list and gets kSendBadArgument instead of kSendFailed.
    EXPECT_EQ(bridge->SendInvitation(&a, nullptr, 1, nullptr, 0, nullptr), kSendFailed);

    UploadFilesRequest empty;
    EXPECT_EQ(bridge->UploadFiles(empty, OnComplete, nullptr, nullptr), kSendBadArgument);  // sync, empty
    // A file path alone is not enough here: an asynchronous upload has no other way to report its
    // end, so it needs the completion callback.
    UploadFilesRequest async_without_callback;
    async_without_callback.async = 1;
    async_without_callback.file_paths = {u"/tmp/a.pdf"};
    EXPECT_EQ(bridge->UploadFiles(async_without_callback, nullptr, nullptr, nullptr), kSendBadArgument);

    EXPECT_EQ(bridge->CreateSharedWorkspace(u"ws", nullptr, nullptr, nullptr, nullptr, nullptr), kSendBadArgument);
    EXPECT_EQ(g_callbacks, 0);
  }
}

// The outputs start with marker values ("keep", 77), so a call that fails but still writes to them
// is noticed.
TEST(ServerBridge, NoServiceAnswers) {
  auto bridge = WithoutService();
  std::u16string text = u"keep";
  uint32_t value = 77;
  std::string latest = "keep";
  std::u16string a, b, c;
  EXPECT_FALSE(bridge->IsBlockUploadEnabled());
  EXPECT_EQ(bridge->Connect(), kSendFailed);
  EXPECT_EQ(bridge->CreatePublicLink(&a, &b, &c, 1, OnLink, nullptr, 0, 0, ""), kSendFailed);
  UploadFilesRequest one;
  one.file_paths = {u"/tmp/a.pdf"};
  EXPECT_EQ(bridge->UploadFiles(one, OnComplete, nullptr, nullptr), kSendFailed);
  // There is no result to check; the call must simply return when no service is there to take the
  // value.
  bridge->SetServiceValue(3);
  EXPECT_FALSE(bridge->GetUserDisplayName(&text));
  EXPECT_FALSE(bridge->GetUserEmail(&text));
  EXPECT_EQ(text, u"keep");
  // Signing out without a service counts as success, unlike the operations around it.
  EXPECT_TRUE(bridge->SignOut(0));
  EXPECT_EQ(bridge->CreateParcel(&a, &b, &c, 1, OnParcel, nullptr, 0, 0, "", &a, 0), kSendFailed);
  EXPECT_FALSE(bridge->IsAutomationEnabled());
  EXPECT_FALSE(bridge->IsAutoTestGetPublicLinkEnabled(&value));
  EXPECT_EQ(value, 77u);
  EXPECT_EQ(bridge->OpenSentFilesPage(), kSendFailed);
  EXPECT_FALSE(bridge->CheckForUpdates(u"Software\\Host", &latest, &latest));
  EXPECT_EQ(latest, "keep");
  EXPECT_FALSE(bridge->IsNetworkAvailable());
  EXPECT_EQ(bridge->SendInvitation(&a, nullptr, 1, OnInvitation, 0, nullptr), kSendFailed);
  EXPECT_FALSE(bridge->SendMessagingRequest("/x"));
  EXPECT_EQ(bridge->CreateSharedWorkspace(u"ws", OnComplete, nullptr, nullptr, nullptr, nullptr), kSendFailed);

  // A locale needs a service; the data manager's setters do not.
  COrviaDataManager* dm = COrviaDataManager::GetInstance();
  // The locale goes in directly first, so "en_us" afterwards proves that the bridge without a
  // service dropped "fr_fr". With a service the same call gets through, and the value stays after
  // that temporary bridge is gone.
  dm->SetLocale("en_us");
  bridge->SetLocale("fr_fr");
  EXPECT_EQ(dm->GetLocale(), "en_us");
  WithService()->SetLocale("fr_fr");
  EXPECT_EQ(dm->GetLocale(), "fr_fr");
}

TEST(ServerBridge, DataManagerQueriesAndSetters) {
  auto bridge = WithService();
  COrviaDataManager* dm = COrviaDataManager::GetInstance();
  EXPECT_TRUE(bridge->IsServiceSupported());

  // Without a record the answer is true; a default-made record turns it to false, so a missing
  // record and an empty one must not be treated alike.
  dm->SetLimits(nullptr);
  EXPECT_TRUE(bridge->CanSendToIndividuals());  // no limits record held
  auto limits = std::make_shared<UserLimits>();
  dm->SetLimits(limits);
  EXPECT_FALSE(bridge->CanSendToIndividuals());
  limits = std::make_shared<UserLimits>();
  limits->can_send_to_individuals = 1;
  dm->SetLimits(limits);
  EXPECT_TRUE(bridge->CanSendToIndividuals());
  dm->SetLimits(nullptr);

  // The comparison is exact: another case or a trailing space makes a different mode, so
  // "orgEverybody " answers true like "anyone".
  const std::pair<const char*, bool> modes[] = {
      {"", true}, {"orgEverybody", false}, {"orgeverybody", true}, {"orgEverybody ", true}, {"anyone", true}};
  for (const auto& [mode, expected] : modes) {
    dm->SetDefaultAccessMode(mode);
    EXPECT_EQ(bridge->IsDefaultAccessModeNotOrgEverybody(), expected) << '"' << mode << '"';
  }
  dm->SetDefaultAccessMode("");

  bridge->SetApiClientId("Outlook_Addin_1.2");
  EXPECT_EQ(dm->GetApiClientId(), "Outlook_Addin_1.2");
  // The id is put back because the data manager is shared by the whole process.
  bridge->SetApiClientId(kDefaultApiClientId);
  // The name goes in as UTF-16 and is kept as UTF-8: U+00FC becomes the two bytes C3 BC, and
  // U+1F600, a surrogate pair in UTF-16, becomes the four bytes F0 9F 98 80. Converting each
  // 16-bit unit separately would break the second.
  bridge->SetUploadFolderName(u"Gesendet \u00FC\U0001F600");
  EXPECT_EQ(dm->GetUploadFolderName(), "Gesendet \xC3\xBC\xF0\x9F\x98\x80");

  bridge->SetServiceValue(12345);
  EXPECT_EQ(bridge->service()->GetServiceValue(), 12345u);
  // Null is ruled out first, since two null sessions would also compare equal on the next line.
  ASSERT_NE(bridge->service()->GetSession(), nullptr);
  EXPECT_EQ(bridge->service()->GetSession(), bridge->service()->GetSession());
}

// The sharing answer is cached for the process after the first connect, and
// a failed first connect caches false: run in a child of its own.
TEST(ServerBridgeDeathTest, SharingRestrictedCachedAfterFailedConnect) {
  // The data manager is set to 1 beforehand, so two false answers can't come from its value. The
  // child exits with 0 only when both calls answered false.
  EXPECT_EXIT(
      {
        auto bridge = WithService();
        COrviaDataManager::GetInstance()->SetSharingRestricted(1);
        bool first = bridge->IsSharingRestricted();
        bool second = bridge->IsSharingRestricted();
        std::exit(!first && !second ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ServerBridgeDeathTest, BlockUploadSwitchesReadOncePerProcess) {
  // The switches are written before the first read. iVariant then changes from 2 to 1, and the
  // second answer must still be true, which shows that the registry is not consulted again.
  EXPECT_EXIT(
      {
        nimbrel::test::ClearProductKeys();
        const std::u16string exp = std::u16string(kSettingsRoot) + u"JUVExperiments\\cOutlookBlockUpload";
        nimbrel::test::SetDword(win::HKEY_CURRENT_USER, exp, u"bIsApplicableForCurrentLocale", 1);
        nimbrel::test::SetDword(win::HKEY_CURRENT_USER, exp, u"bIsApplicableForCurrentGeo", 1);
        nimbrel::test::SetDword(win::HKEY_CURRENT_USER, exp, u"iVariant", 2);
        auto bridge = WithService();
        bool on = bridge->IsBlockUploadEnabled();
        nimbrel::test::SetDword(win::HKEY_CURRENT_USER, exp, u"iVariant", 1);
        bool still_on = bridge->IsBlockUploadEnabled();
        std::exit(on && still_on ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
