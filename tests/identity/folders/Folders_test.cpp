// Limits, the folder search and creation, and the upload folder's lookup,
// against the services stand-in's real folders (scripted answers where the
// reading of a result list matters, a raw server for exact bodies).
#include <gtest/gtest.h>

#include <string>

#include "identity/COrviaDataManager.h"
#include "tests/identity/common/DataManagerTestPeer.h"
#include "tests/identity/common/IdentityEnvironment.h"
#include "tests/identity/common/TokenText.h"
#include "tests/support/TestPki.h"

namespace {

using nimbrel::test::IdentityEnvironment;
using nimbrel::test::RawTlsServer;
using Peer = COrviaDataManagerTestPeer;

COrviaDataManager* Dm() { return COrviaDataManager::GetInstance(); }

// An extension is refused only when limits are held, audio and video are switched off and the list
// contains it. Upper and lower case are equal, so "Mov" matches "mov", but the whole text must
// match: "mp", "mp4x" and "mp4 " with its blank are allowed.
TEST(Limits, ExtensionTable) {
  COrviaDataManager* dm = Dm();
  dm->SetLimits(nullptr);
  EXPECT_TRUE(dm->IsFileExtensionAllowed("mp4"));  // no limits held
  dm->SetUserLimits(1, 1, {"mp4"});
  EXPECT_TRUE(dm->IsFileExtensionAllowed("mp4"));  // audio and video allowed
  // The second argument is the audio and video switch. At 0 the list takes effect; at 1, as above,
  // a listed extension still passes.
  dm->SetUserLimits(1, 0, {"mp4", "mov"});
  const std::pair<const char*, bool> cases[] = {{"mp4", false}, {"MP4", false}, {"Mov", false}, {"pdf", true},
                                                {"", true},     {"mp4 ", true}, {"mp", true},   {"mp4x", true}};
  for (const auto& [extension, allowed] : cases) EXPECT_EQ(dm->IsFileExtensionAllowed(extension), allowed) << extension;
  EXPECT_EQ(dm->GetLimits()->can_send_to_individuals, 1);
  dm->SetLimits(nullptr);
}

// Each test starts signed in, discovered, with the root folder id already held and an empty log.
// The request counts in the tests therefore cover just what the test itself causes.
class FoldersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { IdentityEnvironment::Get(); }
  void SetUp() override {
    nimbrel::test::ResetDataManager();
    // The order matters: discovery supplies the API base that the root lookup needs. If an
    // assertion fails in SetUp, GoogleTest skips the test body.
    ASSERT_TRUE(nimbrel::test::SignInByDeviceGrant());
    ASSERT_EQ(Dm()->Initialize(nullptr), 1);
    Dm()->GetRootFolderId(&root_);
    ASSERT_FALSE(root_.empty());
    // Last in SetUp, so that the sign-in, discovery and root requests are not counted.
    log().Clear();
  }
  void TearDown() override { nimbrel::test::ResetDataManager(); }
  nimbrel::services::RequestLog& log() { return IdentityEnvironment::Get().server().log(); }
  size_t Count(const char* method, const std::string& path) { return log().Matching(method, path).size(); }
  size_t Searches() { return Count("POST", "/api/v1/search"); }
  // Counts creations directly under the root folder; one under another parent has a different
  // path.
  size_t Creations() { return Count("POST", "/api/v1/folders/" + root_); }
  // Replaces the service's result list for the next search, for lists that real folders could not
  // produce.
  void ScriptSearch(const std::string& body) {
    nimbrel::services::Fault fault;
    fault.method = "POST";
    fault.path = "/api/v1/search";
    fault.status = 200;
    fault.body = body;
    IdentityEnvironment::Get().server().faults().Add(fault);
  }
  // The send API knows no upload folder of its own (it knows the one named
  // "Sent Files" once that exists).
  void NoServiceFolder() {
    nimbrel::services::Fault fault;
    fault.method = "POST";
    fault.path = "/send/v1/find_upload_folder";
    fault.status = 404;
    // A test may ask this route more than once, as MigrationMakesTheLookupsRunAgain does, so the
    // fault is not left at its default count.
    fault.times = 0;
    IdentityEnvironment::Get().server().faults().Add(fault);
  }
  // Goes through the data manager's own CreateFolder, so its request is logged as a creation.
  // Tests that count creations clear the log after it.
  std::string MakeFolder(const std::string& name) {
    std::string id;
    // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_EQ(Dm()->CreateFolder(name, root_, &id), 1) << name;
    return id;
  }
  std::string root_;
};

TEST_F(FoldersTest, SearchTheServiceFolders) {
  const std::string exact = MakeFolder("Search Me");
  const std::string longer = MakeFolder("Reports 2024");
  log().Clear();
  std::string id;
  // The last two arguments ask for a folder rather than a file, and for a prefix match rather than
  // the whole name. Case is ignored either way.
  EXPECT_EQ(Dm()->SearchFolder("search ME", root_, &id, 1, 0), 1);
  EXPECT_EQ(id, exact);
  id.clear();
  // "Reports" is only the beginning of "Reports 2024", so the whole-name search misses it and the
  // prefix search below finds it.
  EXPECT_EQ(Dm()->SearchFolder("Reports", root_, &id, 1, 0), 0);
  EXPECT_EQ(id, "");
  EXPECT_EQ(Dm()->SearchFolder("reports", root_, &id, 1, 1), 1);
  EXPECT_EQ(id, longer);
  EXPECT_EQ(Dm()->SearchFolder("Search Me", root_, &id, 0, 0), 0);  // no file of that name
  EXPECT_EQ(Searches(), 4u);
  // An empty name or parent id is refused before a request is made, which is why the count below
  // stays at 4.
  EXPECT_EQ(Dm()->SearchFolder("", root_, &id, 1, 1), 0);
  EXPECT_EQ(Dm()->SearchFolder("x", "", &id, 1, 1), 0);
  EXPECT_EQ(Searches(), 4u);  // nothing sent for those
}

// Builds one result entry. The texts are inserted unescaped, so they must not contain quotes or
// backslashes; an empty id leaves the member out.
std::string Entry(const std::string& name, const std::string& type, const std::string& id) {
  std::string e = R"({"name":")" + name + R"(","object_type":")" + type + "\"";
  if (!id.empty()) e += R"(,"id":")" + id + "\"";
  return e + "}";
}

struct ResultCase {
  const char* name;
  const char* wanted;
  // Passed on as the last two arguments of SearchFolder.
  uint16_t folder, prefix;
  std::string results;
  uint16_t answer;
  const char* id;
};

// Entries of the wrong type or without an id are passed over. A whole-name match wins wherever it
// stands; otherwise the last name beginning with the wanted text is taken, so "Wanted A" followed
// by "wanted b" gives "b".
TEST_F(FoldersTest, ResultListTable) {
  std::string many = R"({"results":[)";
  // Fills indexes 0 to 9999, so the wanted entry stands at index 10000 and is found only if the
  // list is read to its end.
  for (int i = 0; i < 10000; ++i) many += Entry("other " + std::to_string(i), "folder", "o" + std::to_string(i)) + ",";
  many += Entry("Wanted", "folder", "past-9999") + "]}";
  const ResultCase cases[] = {
      {"a file never stands in for a folder", "Wanted", 1, 1,
       R"({"results":[)" + Entry("Wanted", "file", "f1") + "]}", 0, ""},
      {"a file when files are wanted", "Wanted", 0, 0, R"({"results":[)" + Entry("wanted", "file", "f1") + "]}", 1,
       "f1"},
      {"a folder when files are wanted", "Wanted", 0, 1, R"({"results":[)" + Entry("Wanted", "folder", "d1") + "]}",
       0, ""},
      {"the later candidate wins", "Wanted", 1, 1,
       R"({"results":[)" + Entry("Wanted A", "folder", "a") + "," + Entry("wanted b", "folder", "b") + "]}", 1, "b"},
      {"an exact match beats candidates", "Wanted", 1, 1,
       R"({"results":[)" + Entry("Wanted A", "folder", "a") + "," + Entry("WANTED", "folder", "x") + "," +
           Entry("Wanted B", "folder", "b") + "]}",
       1, "x"},
      {"an entry without an id", "Wanted", 1, 1,
       R"({"results":[)" + Entry("Wanted", "folder", "") + "," + Entry("Wanted 2", "folder", "w2") + "]}", 1, "w2"},
      {"a shorter name is no candidate", "Wanted", 1, 1, R"({"results":[)" + Entry("Want", "folder", "s") + "]}", 0,
       ""},
      {"results past index 9999", "Wanted", 1, 0, many, 1, "past-9999"},
      {"no results member", "Wanted", 1, 1, "{}", 0, ""},
  };
  for (const auto& c : cases) {
    ScriptSearch(c.results);
    // A fresh string per case, so that an id from the previous case cannot pass for this one's.
    std::string id;
    EXPECT_EQ(Dm()->SearchFolder(c.wanted, root_, &id, c.folder, c.prefix), c.answer) << c.name;
    EXPECT_EQ(id, c.id) << c.name;
  }
}

TEST_F(FoldersTest, SearchAndCreationBodiesOnTheWire) {
  // The answers are used in order: the empty list for the search, then the created folder. The
  // length 13 is that of the short JSON body and must change with it.
  RawTlsServer raw({nimbrel::test::Answer(nimbrel::test::HttpOk(R"({"results":[]})")),
                    nimbrel::test::Answer("HTTP/1.1 201 Created\r\nContent-Length: 13\r\n\r\n{\"id\": \"f-1\"}")},
                   nimbrel::test::TlsOptions());
  const std::string api = raw.Url("/api/v1/");
  Peer::Edit([&](COrviaDataManager::Fields& f) { f.api_base = api; });
  const std::string token = Dm()->Snapshot().access_token;
  std::string id;
  // Finds nothing, as the list is empty. The name is not part of the request: the service is asked
  // for the folders under the parent, and the names are compared on this side.
  EXPECT_EQ(Dm()->SearchFolder("N\xC3\xA9 \"x\"", "p-1", &id, 1, 1), 0);
  EXPECT_EQ(Dm()->CreateFolder("N\xC3\xA9 \"x\"", "p-1", &id), 1);
  EXPECT_EQ(id, "f-1");
  const auto requests = raw.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string head =
      "Host: " + raw.Url("").substr(8) +
      "\r\nAccept: application/vnd.brevant.veltrix+json;version=1\r\nAuthorization: Bearer " + token +
      "\r\nContent-Type: application/vnd.brevant.veltrix+json;version=1; charset=utf-8\r\n"
      "x-api-client-id: Iwazvwj_Dfzbm_N_90.7.77272\r\nContent-Length: ";
  const std::string search_body =
      R"({ "q": { "parent_id": "p-1", "object_type": "folder" }, "metadata": [ "name", "content_type", "id", "object_type" ] })";
  // Quotes in the name are escaped, while the accented letter stays as plain UTF-8. It takes two
  // bytes, so the 22 characters of this body give a Content-Length of 23.
  const std::string create_body = "{ \"name\": \"N\xC3\xA9 \\\"x\\\"\" }";
  const std::string tail = "\r\n\r\n";
  EXPECT_EQ(requests[0], "POST /api/v1/search HTTP/1.1\r\n" + head + std::to_string(search_body.size()) + tail +
                             search_body);
  EXPECT_EQ(requests[1], "POST /api/v1/folders/p-1 HTTP/1.1\r\n" + head + std::to_string(create_body.size()) + tail +
                             create_body);
}

// The parent id comes from the service: it reaches the path as one segment,
// and one that would name another resource creates nothing.
TEST_F(FoldersTest, ParentIdGoesIntoThePathAsOneSegment) {
  RawTlsServer raw({nimbrel::test::Answer("HTTP/1.1 201 Created\r\nContent-Length: 13\r\n\r\n{\"id\": \"f-1\"}")},
                   nimbrel::test::TlsOptions());
  Peer::Edit([&](COrviaDataManager::Fields& f) { f.api_base = raw.Url("/api/v1/"); });
  std::string id;
  // Escaping would not help with "..", since a dot segment still means the parent path, so it is
  // refused. The server has one answer ready, for the next call.
  EXPECT_EQ(Dm()->CreateFolder("N", "..", &id), 0);
  EXPECT_EQ(Dm()->CreateFolder("N", "urn:a/../b?c#d", &id), 1);
  const auto requests = raw.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // Slash, question mark and hash are escaped, so they can neither split the path nor begin a
  // query or fragment. Colon and dots stay as they are.
  EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")), "POST /api/v1/folders/urn:a%2F..%2Fb%3Fc%23d HTTP/1.1");
}

// The first step of the lookup: if the send API names a folder, neither a search nor a creation
// follows.
TEST_F(FoldersTest, UploadFolderFoundByTheSendApi) {
  Dm()->SetUploadFolderName("Sent Files");  // the name the service keeps
  const std::string made = MakeFolder("Sent Files");
  log().Clear();
  std::string id;
  Dm()->GetUploadFolderId(&id);
  EXPECT_EQ(id, made);
  EXPECT_EQ(Count("POST", "/send/v1/find_upload_folder"), 1u);
  EXPECT_EQ(Searches() + Creations(), 0u);
  Dm()->GetUploadFolderId(&id);  // kept
  // Still the single request from the first call, so the second was answered from the held id.
  EXPECT_EQ(log().Size(), 1u);
}

TEST_F(FoldersTest, UploadFolderFoundBySearchOrCreated) {
  NoServiceFolder();
  Dm()->SetUploadFolderName("Archive A");
  std::string id;
  // With the send API answering 404, the lookup searches by name, finds nothing and creates the
  // folder.
  Dm()->GetUploadFolderId(&id);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(Searches(), 1u);
  EXPECT_EQ(Creations(), 1u);
  std::string found;
  ASSERT_EQ(Dm()->SearchFolder("Archive A", root_, &found, 1, 0), 1);
  EXPECT_EQ(found, id);

  // A new process finds it by the search, and creates nothing.
  Peer::Edit([](COrviaDataManager::Fields& f) { f.upload_folder_id.clear(); });
  // Only the upload folder id was cleared; discovery and root id are still held, so the counts
  // below concern this lookup alone.
  log().Clear();
  std::string again;
  Dm()->GetUploadFolderId(&again);
  EXPECT_EQ(again, id);
  EXPECT_EQ(Searches(), 1u);
  EXPECT_EQ(Creations(), 0u);
}

TEST_F(FoldersTest, UploadFolderNameTakenGetsSuffix) {
  NoServiceFolder();
  MakeFolder("Archive B");
  Dm()->SetUploadFolderName("Archive B");
  // The failed search hides the existing folder, so the lookup goes on to create "Archive B". The
  // service refuses the taken name, and a second attempt with "_1" succeeds, which makes two
  // creations.
  nimbrel::services::Fault fault;  // the search fails, the name is taken
  fault.method = "POST";
  fault.path = "/api/v1/search";
  fault.status = 500;
  IdentityEnvironment::Get().server().faults().Add(fault);
  // After MakeFolder, whose own request would otherwise raise the count of creations to three.
  log().Clear();
  std::string id;
  Dm()->GetUploadFolderId(&id);
  EXPECT_EQ(Creations(), 2u);
  std::string suffixed;
  // The scripted failure has been used up by the lookup, so this search reaches the real folders.
  ASSERT_EQ(Dm()->SearchFolder("Archive B_1", root_, &suffixed, 1, 0), 1);
  EXPECT_EQ(id, suffixed);
}

TEST_F(FoldersTest, EmptyUploadFolderNameCreatesNothing) {
  NoServiceFolder();
  Dm()->SetUploadFolderName("");
  // A non-empty start shows that the output is overwritten when no folder is found, unlike in
  // GetUserDisplayName.
  std::string id = "x";
  Dm()->GetUploadFolderId(&id);
  EXPECT_EQ(id, "");
  EXPECT_EQ(Count("POST", "/send/v1/find_upload_folder"), 1u);
  EXPECT_EQ(Searches() + Creations(), 0u);
}

TEST_F(FoldersTest, MigrationMakesTheLookupsRunAgain) {
  NoServiceFolder();
  Dm()->SetUploadFolderName("Archive C");
  std::string id;
  Dm()->GetUploadFolderId(&id);
  ASSERT_FALSE(id.empty());
  const uint32_t forbidden = 403;
  Dm()->OnMigrationInfo(&forbidden, "completed;");
  // The drop also cleared the service bases, so they must be discovered again before the folders
  // can be looked up.
  ASSERT_EQ(Dm()->Initialize(nullptr), 1);
  log().Clear();
  std::string again, root;
  Dm()->GetUploadFolderId(&again);
  EXPECT_EQ(again, id);
  EXPECT_EQ(Count("POST", "/send/v1/find_upload_folder"), 1u);
  // The root id was dropped as well, and the upload lookup fetches it again because it searches
  // under the root.
  EXPECT_EQ(Count("GET", "/api/v1/root"), 1u);
  Dm()->GetRootFolderId(&root);
  EXPECT_EQ(root, root_);
  EXPECT_EQ(Count("GET", "/api/v1/root"), 1u);  // kept
}

TEST_F(FoldersTest, DisplayName) {
  std::string name;
  EXPECT_EQ(Dm()->GetUserDisplayName(&name), 1);
  EXPECT_EQ(name, nimbrel::test::kDisplayName);
  nimbrel::test::ResetDataManager();  // signed out, no account: no token
  name = "untouched";
  EXPECT_EQ(Dm()->GetUserDisplayName(&name), 0);
  // On failure the caller's string is left as it was, so the return value must be checked before
  // using the name.
  EXPECT_EQ(name, "untouched");
}

}  // namespace
