// The workspace service of the services stand-in, as the synchronizer
// reaches it with a user's workspace key, and the workspace pages its links
// open.
#include <gtest/gtest.h>

#include "standins/services/Sha256.h"
#include "tests/standins/services/ServicesFixture.h"

namespace nimbrel::services::test {
namespace {

using nlohmann::json;

// Two users with a key each: Ann's is the default in PutFile, and Bob's stands for the outsider in
// one test and the limited user in another.
constexpr char kAnnKey[] = "workspace-key-ann";
constexpr char kBobKey[] = "workspace-key-bob";

class WorkspaceRoutesTest : public ServicesFixture {
 protected:
  // Indexes users[0] and users[1] directly, so the base fixture's config must already hold at
  // least two users. Only the second gets a limit; the first keeps the default, which provisioning
  // reports as unlimited.
  void Configure(ServicesConfig* config) override {
    config->users[0].workspace_key = kAnnKey;
    config->users[1].workspace_key = kBobKey;
    config->users[1].workspace_limit = 1;
  }

  std::string Workspace(const std::string& path) { return server().bases().at("workspace") + path; }

  // The name goes into the query as it is given, so callers percent-encode it themselves:
  // "a%20b.pdf" is stored as "a b.pdf". This also lets a test send a name that is empty or decodes
  // to a slash.
  HttpAnswer PutFile(const std::string& collection, const std::string& name, const std::string& bytes,
                     const std::string& key = kAnnKey) {
    return Send({"PUT", Workspace("collections/" + collection + "/files?name=" + name),
                 {"x-api-client-id: sync", "Authorization: Bearer " + key, "Content-Type: application/octet-stream"},
                 bytes});
  }
};

TEST_F(WorkspaceRoutesTest, OnlyAWorkspaceKeyWithAClientIdIsServed) {
  const std::string token = AccessToken();  // an access token is no workspace key
  struct Case {
    std::vector<std::string> headers;
    long status;
  };
  // The client id is checked ahead of the key: with neither header the answer is 400, not 401, and
  // even Ann's valid key gets 400 without the id. Once the id is there, a missing, foreign or
  // unknown key gives 401.
  const Case cases[] = {
      {{}, 400},
      {{"x-api-client-id: sync"}, 401},
      {{"x-api-client-id: sync", "Authorization: Bearer " + token}, 401},
      {{"x-api-client-id: sync", "Authorization: Bearer nope"}, 401},
      {{"Authorization: Bearer " + std::string(kAnnKey)}, 400},
      {{"x-api-client-id: sync", "Authorization: Bearer " + std::string(kAnnKey)}, 200},
  };
  for (const Case& c : cases) {
    const HttpAnswer a = Send({"GET", Workspace("provisioning"), c.headers});
    EXPECT_EQ(a.status, c.status) << a.body;
  }
}

TEST_F(WorkspaceRoutesTest, ACollectionIsCreatedSharedFilledAndOpened) {
  // A quantity of -1 goes with creation_limited false and means no count applies.
  EXPECT_EQ(Api("GET", Workspace("provisioning"), kAnnKey).Json(),
            (json{{"creation_limited", false}, {"creation_quantity", -1}}));
  const HttpAnswer made = Api("POST", Workspace("collections"), kAnnKey,
                              R"({"name": "Report_2024-03-05_14-07-09", "view_type": "grid", "locale": "en-US"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = made.Json()["collection_id"];

  const json link = Api("GET", Workspace("collections/" + id + "/share_link"), kAnnKey).Json();
  // The braces are literal: the server hands out a template, and whoever opens the link fills in
  // the id, as the page requests below do by appending it.
  EXPECT_EQ(link["share_link_template"], server().BaseUrl() + "/workspace/s/{+space_id}");
  EXPECT_EQ(link["durable_link_base_uri"], server().BaseUrl() + "/workspace/id/{+asset_id}");
  // 403 marks a collection that exists but is not shared; an unknown id gives 404 further down.
  EXPECT_EQ(Send({"GET", Url("/workspace/s/" + id)}).status, 403);  // not shared yet

  EXPECT_EQ(Api("POST", Workspace("collections/" + id + "/share"), kAnnKey,
                R"({"collaborator": "all", "role": "owner"})").status, 400);
  EXPECT_EQ(Api("POST", Workspace("collections/" + id + "/share"), kAnnKey,
                R"({"collaborator": "all", "role": "viewer"})").status, 200);
  // The explicit length keeps the NUL inside the literal, where a plain C string would end after 9
  // characters. 13 also takes in the literal's closing NUL, so the file is 100013 bytes, and size,
  // hash and download must all cover them.
  const std::string bytes = std::string("%PDF-1.4\n\0\x01\xff", 13) + std::string(100000, 'x');
  const HttpAnswer added = PutFile(id, "a%20b.pdf", bytes);
  ASSERT_EQ(added.status, 201) << added.body;
  EXPECT_EQ(added.Json()["name"], "a b.pdf");
  EXPECT_EQ(added.Json()["size"], bytes.size());
  EXPECT_EQ(added.Json()["sha256"], Sha256::Hex(bytes));

  // Both address forms lead to the same collection, and neither request carries a key: sharing
  // with "all" is what opens the page.
  for (const std::string& page : {"/workspace/s/" + id, "/workspace/link/spaces/" + id}) {
    const HttpAnswer opened = Send({"GET", Url(page)});
    EXPECT_EQ(opened.status, 200);
    EXPECT_NE(opened.body.find("Report_2024-03-05_14-07-09"), std::string::npos);
    EXPECT_NE(opened.body.find("1 file: a b.pdf."), std::string::npos);
  }
  EXPECT_EQ(Send({"GET", Url("/workspace/s/" + id + "/files/a%20b.pdf")}).body, bytes);
  EXPECT_EQ(Send({"GET", Url("/workspace/s/" + id + "/files/other.pdf")}).status, 404);
  EXPECT_EQ(Send({"GET", Url("/workspace/s/nope")}).status, 404);

  // Another user's key reaches none of it; names are checked.
  EXPECT_EQ(Api("GET", Workspace("collections/" + id + "/share_link"), kBobKey).status, 404);
  // A foreign key gets the same 404 as an unknown id, for writing as well as for reading.
  EXPECT_EQ(PutFile(id, "c.pdf", "x", kBobKey).status, 404);
  EXPECT_EQ(PutFile(id, "a%2Fb.pdf", "x").status, 400);
  EXPECT_EQ(PutFile(id, "", "x").status, 400);
  EXPECT_EQ(Api("POST", Workspace("collections"), kAnnKey, R"({"name": ""})").status, 400);
  // Of all the uploads only "a b.pdf" was kept, so the refused ones left nothing behind.
  EXPECT_EQ(server().workspaces().FindOf(kUser, id)->files.size(), 1u);
}

TEST_F(WorkspaceRoutesTest, ALimitedUserIsRefusedOnceItsCollectionsAreUsed) {
  // The quantity is what remains, not the limit: 1 allowed less 0 made gives 1 here, and 0 after
  // the first collection.
  EXPECT_EQ(Api("GET", Workspace("provisioning"), kBobKey).Json(),
            (json{{"creation_limited", true}, {"creation_quantity", 1}}));
  EXPECT_EQ(Api("POST", Workspace("collections"), kBobKey, R"({"name": "one"})").status, 201);
  EXPECT_EQ(Api("GET", Workspace("provisioning"), kBobKey).Json(),
            (json{{"creation_limited", true}, {"creation_quantity", 0}}));
  // The name differs from the first one, so the refusal can come only from the used-up limit and
  // not from a duplicate.
  const HttpAnswer refused = Api("POST", Workspace("collections"), kBobKey, R"({"name": "two"})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.Json()["error"]["code"], "CollectionLimitReached");
}

}  // namespace
}  // namespace nimbrel::services::test
