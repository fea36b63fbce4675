// Every route of the services stand-in over real TLS on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "standins/services/Sha256.h"
#include "tests/standins/services/ServicesFixture.h"
#include "tests/support/TestEnvironment.h"

extern char** environ;

namespace nimbrel::services::test {
namespace {

using nlohmann::json;

// Ends in dashes of its own, so a parser can't take the first "--" after some boundary text for
// the closing mark. The upload helper puts the same string in the request header unless a test
// passes another one.
constexpr char kBoundary[] = "---------BZDFileStore4711BZDFileStore---------";

// Binary mode keeps the bytes unchanged, line ends included, so the result can be compared with
// what was uploaded. A file that can't be opened reads as an empty string, the same as an empty
// file.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Gathers six bits per character and emits a byte whenever eight or more are waiting. "TWFu" has
// the values 19, 22, 5 and 46: after two characters 12 bits are held and 'M' leaves, then 'a'
// leaves from 10 bits and 'n' from 8, which gives "Man".
std::string Base64Decode(const std::string& text) {  // the standard alphabet only, as the library reads it
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const size_t v = kAlphabet.find(c);
    // Stops at '=' padding and equally at '-' or '_', so text in the URL-safe alphabet comes back
    // cut short instead of raising an error.
    if (v == std::string::npos) break;
    acc = (acc << 6) | uint32_t(v);
    // The subtraction inside the shift leaves the count of bits still held, and the mask drops the
    // ones already emitted. Older bits run off the top of the unsigned accumulator without effect.
    if ((bits += 6) >= 8) out.push_back(char((acc >> (bits -= 8)) & 0xff));
  }
  return out;
}

// Adds the request shapes that several tests share. The helpers that build JSON join strings
// without escaping, so names and ids passed to them must hold no quotes or backslashes.
class ServicesServerTest : public ServicesFixture {
 protected:
  // Callers append the rest of the path directly, as in Base("api") + "root", so a base has to end
  // in a slash. StorageApiBase() is different: its caller adds the slash.
  std::string Base(const std::string& key) { return server().bases().at(key); }

  // The boundary given here goes into the Content-Type header alone; the body was built with its
  // own. The two must agree for an upload to be accepted, and passing a different one is how the
  // mismatch case is made.
  HttpAnswer Upload(const std::string& method, const std::string& url, const std::string& token,
                    const std::string& body, const std::string& boundary = kBoundary) {
    return Send({method, url,
                 {"Authorization: Bearer " + token, "Accept: application/vnd.brevant.veltrix+json;version=1",
                  "x-api-client-id: Iwazvwj_Dfzbm_N_90.7.77272", UploadContentType(boundary),
                  "User-Agent: Brevant Folinar (26.2.22031) / BZDFileStore Uploader"},
                 body});
  }

  std::string MakeFolder(const std::string& token, const std::string& name) {
    // The parent is the root of kUser whatever token is passed, so the token must belong to that
    // user; another user's token gets a 404 for this folder.
    const std::string root = server().state().RootFolderId(kUser);
    const HttpAnswer a = Api("POST", Base("api") + "folders/" + root, token, "{ \"name\": \"" + name + "\" }");
    // EXPECT and not ASSERT, because ASSERT returns without a value and can't be used in a
    // function that returns a string. After a failure the test goes on, with an empty id if the
    // answer is an object without one.
    EXPECT_EQ(201, a.status) << a.body;
    return a.Json().value("id", std::string());
  }

  // A new asset in `folder` holding `bytes`; its id.
  std::string NewAsset(const std::string& token, const std::string& folder, const std::string& name,
                       const std::string& bytes) {
    // The folder travels in the body's metadata part, not in the address. A name already taken in
    // that folder still gives 201, but under a changed name, so look at the state or the answer
    // when the name matters.
    const HttpAnswer a = Upload("POST", Base("upload") + "assets", token, UploadBody(kBoundary, name, folder, bytes));
    EXPECT_EQ(201, a.status) << a.body;
    return a.Json().value("id", std::string());
  }

  // The size is stated by the caller and not measured, which lets a test claim a wrong one. An
  // empty token leaves its key out of the JSON altogether, and `review` adds the two keys that
  // make the new parcel start as PENDING.
  std::string ParcelBody(const std::string& asset, const std::string& name, size_t size, bool review,
                         const std::string& token = std::string()) {
    std::string body = "{ \"email_subject\": \"" + name + "\", \"files\": [ {\"id\": \"" + asset + "\", \"name\": \"" +
                       name + "\", \"size\": " + std::to_string(size) + ", \"content_type\": \"application/pdf\" } ],";
    if (!token.empty()) body += "\"public_link_token\": \"" + token + "\", ";
    body += "\"recipients\": [\"PARCEL_PUBLIC_SHARING\"]";
    if (review) body += ",\"can_make_comments\":true, \"review\" : {\"review_info\":{}}";
    return body + " }";
  }
};

TEST_F(ServicesServerTest, GrantsIssueTokensThatTheStorageAccepts) {
  const json code_answer = SignIn();
  ASSERT_TRUE(code_answer.is_object());
  for (const char* key : {"access_token", "refresh_token", "displayName", "name", "first_name", "email", "userId"}) {
    EXPECT_TRUE(code_answer[key].is_string()) << key;
  }
  EXPECT_EQ(3600000, code_answer["expires_in"]);
  EXPECT_EQ("U1", code_answer["userId"]);
  EXPECT_EQ("Ann Example", code_answer["displayName"]);

  // The refresh token's payload reads in full with the standard alphabet.
  const std::string refresh = code_answer["refresh_token"];
  // One check on the second dot covers both. If there is no first dot, npos + 1 wraps to 0, the
  // second search starts at the beginning and finds none either.
  const size_t dot1 = refresh.find('.');
  const size_t dot2 = refresh.find('.', dot1 + 1);
  ASSERT_NE(std::string::npos, dot2);
  const std::string payload = refresh.substr(dot1 + 1, dot2 - dot1 - 1);
  // Checked before decoding, since Base64Decode would stop at either character and the parser
  // would then fail on half a document, hiding the real reason.
  EXPECT_EQ(std::string::npos, payload.find_first_of("-_"));
  const json claims = json::parse(Base64Decode(payload));
  // This claim is a string of digits, while expires_in in the answer above is a number. The JSON
  // comparison does not convert between the two, so a change of type on either side fails the
  // test.
  EXPECT_EQ("1209600000", claims["expires_in"]);

  const std::string client = "&client_id=" + std::string(kClientId) + "&client_secret=" + secret();
  // The scope goes out with its commas and spaces unescaped, so the token endpoint has to cope
  // with a form value written that way.
  const HttpAnswer refreshed = Form("grant_type=refresh_token" + client + "&refresh_token=" + refresh +
                                    "&scope=BrevantID, openid, veltrix, ZDAPI");
  ASSERT_EQ(200, refreshed.status) << refreshed.body;
  const HttpAnswer device = Form("grant_type=device&device_id=" + std::string(kDeviceId) + client +
                                 "&device_token=" + kDeviceToken);
  ASSERT_EQ(200, device.status) << device.body;

  // A 200 alone would show just that the token is valid. Comparing the root folder id also shows
  // that the refresh and device grants lead to the same user as the sign-in code.
  for (const HttpAnswer* a : {&refreshed, &device}) {
    const HttpAnswer root = Api("GET", Base("api") + "root", a->Json()["access_token"]);
    EXPECT_EQ(200, root.status) << root.body;
    EXPECT_EQ(server().state().RootFolderId(kUser), root.Json()["id"]);
  }
}

TEST_F(ServicesServerTest, BadGrantsAreRefused) {
  const std::string client = "&client_id=" + std::string(kClientId) + "&client_secret=" + secret();
  // The code is cut from the Location header up to its end, so this relies on the code being the
  // last parameter there.
  const std::string location = Send({"GET", Url("/kelm/jump/v1?token=" + std::string(kSignInCode))}).Header("Location");
  const std::string code = location.substr(location.find("code=") + 5);
  // The rows run in order and share one code. The wrong secret comes first and must not use the
  // code up, the next row redeems it, and the one after that shows that a second use is refused.
  const struct {
    std::string form;
    long status;
    const char* error;
  } kCases[] = {
      {"grant_type=authorization_code&client_id=BrevantFolinar9&client_secret=wrong&code=" + code, 401,
       "invalid_client"},
      {"grant_type=authorization_code" + client + "&code=" + code, 200, nullptr},
      {"grant_type=authorization_code" + client + "&code=" + code, 400, "invalid_grant"},  // used once already
      {"grant_type=refresh_token" + client + "&refresh_token=eyJ.eyJ.x", 400, "invalid_grant"},
      {"grant_type=device&device_id=other-device" + client + "&device_token=" + kDeviceToken, 400, "invalid_grant"},
      {"grant_type=password" + client, 400, "unsupported_grant_type"},
      {"client_id=BrevantFolinar9", 400, "invalid_request"},
  };
  for (const auto& c : kCases) {
    const HttpAnswer a = Form(c.form);
    EXPECT_EQ(c.status, a.status) << c.form << ": " << a.body;
    // The accepted row has a null error, as its answer carries tokens and no error name to
    // compare.
    if (c.error) {
      EXPECT_EQ(c.error, a.Json().value("error", std::string())) << c.form;
    }
  }
  // Even with the right address and method, a JSON body is refused: the token endpoint takes form
  // data.
  EXPECT_EQ(400, Send({"POST", Url("/kelm/token/v1"), {"Content-Type: application/json"}, "{}"}).status);
  EXPECT_EQ(400, Send({"GET", Url("/kelm/jump/v1?token=nobody")}).status);

  // The jump address as the identity library builds it, with its other parameters.
  const std::string page = server().SuccessPage();
  // Ends with an empty client_id so that the calls below can append a good or a wrong one while
  // the rest of the address stays the same.
  const std::string jump = Url("/kelm/jump/v1?token=" + std::string(kSignInCode) + "&redirect_uri=" + page +
                               "&scope=BrevantID%2C%20openid&response_type=code&client_id=");
  const HttpAnswer good = Send({"GET", jump + kClientId});
  EXPECT_EQ(200, good.status);
  // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means
  // "starts with". The same idiom checks prefixes in the tests below.
  EXPECT_EQ(0u, good.Header("Location").rfind(page + "?code=", 0)) << good.Header("Location");
  EXPECT_EQ(400, Send({"GET", jump + "SomeOtherClient"}).status);
  // A redirect target other than the server's own success page is refused even though the sign-in
  // token is good.
  EXPECT_EQ(400, Send({"GET", Url("/kelm/jump/v1?token=" + std::string(kSignInCode) +
                                  "&redirect_uri=https://elsewhere.example/")})
                     .status);
}

TEST_F(ServicesServerTest, StorageRequestsNeedAGoodBearerToken) {
  const std::string token = AccessToken();
  const std::string root = Base("api") + "root";
  EXPECT_EQ(200, Api("GET", root, token).status);
  EXPECT_EQ(401, Api("GET", root, "").status);
  const HttpAnswer wrong = Api("GET", root, token + "x");
  EXPECT_EQ(401, wrong.status);
  EXPECT_EQ("Unauthorized", wrong.Json()["error"]["code"]);
  EXPECT_NE("", wrong.Header("WWW-Authenticate"));
  // Goes through Send, as Api would add the client id that this request has to lack. The bearer
  // token is good, so the answer is 400 and not 401.
  EXPECT_EQ(400, Send({"GET", root, {"Authorization: Bearer " + token}}).status);  // no x-api-client-id

  // Expired and unknown tokens both give 401, and the error code is what tells them apart:
  // TokenExpired here, Unauthorized for the altered token above. The token was accepted earlier in
  // this test, so the expiry is the one thing that changed.
  server().state().ExpireAccessTokens();
  const HttpAnswer expired = Api("GET", root, token);
  EXPECT_EQ(401, expired.status);
  EXPECT_EQ("TokenExpired", expired.Json()["error"]["code"]);
}

TEST_F(ServicesServerTest, DiscoveryAnswersTheBasesAndCanBeScriptedTo410) {
  const std::string url = server().StorageApiBase() + "/base_uris";
  const HttpAnswer anonymous = Api("GET", url, "");
  ASSERT_EQ(200, anonymous.status);
  const json bases = anonymous.Json();
  for (const char* key : {"upload", "download", "rendition", "kelm", "api", "send_api", "users"}) {
    ASSERT_TRUE(bases[key].is_string()) << key;
    EXPECT_EQ(0u, bases[key].get<std::string>().rfind(server().BaseUrl(), 0)) << key;
  }
  EXPECT_EQ(server().BaseUrl() + "/", bases["kelm"]);
  // Discovery works without a token, but a token that is sent must still be valid; a bad one is
  // not treated as anonymous.
  EXPECT_EQ(401, Api("GET", url, "not-a-token").status);

  Fault gone;
  gone.path = "/api/base_uris";
  gone.status = 410;
  // The fault answers two matching requests and is then spent, so the third reaches the real route
  // again. The path is matched as the server sees it, without scheme or host.
  gone.times = 2;
  server().faults().Add(gone);
  EXPECT_EQ(410, Api("GET", url, "").status);
  EXPECT_EQ(410, Api("GET", url, "").status);
  EXPECT_EQ(200, Api("GET", url, "").status);
}

TEST_F(ServicesServerTest, FoldersAreFoundSearchedAndCreated) {
  const std::string token = AccessToken();
  const std::string root = Api("GET", Base("api") + "root", token).Json()["id"];
  // Has to run before the folder below exists: the lookup reports 404 and does not create the
  // folder itself.
  EXPECT_EQ(404, Api("POST", Base("send_api") + "find_upload_folder", token).status);

  const std::string upload_folder = MakeFolder(token, "Files from Tarvo for Microsoft Outlook");
  const HttpAnswer found = Api("POST", Base("send_api") + "find_upload_folder", token);
  ASSERT_EQ(200, found.status);
  EXPECT_EQ(upload_folder, found.Json()["id"]);

  // The same name in lower case counts as a duplicate, so names within a folder are compared
  // without regard to case. Unlike a duplicate file upload, which is renamed, a duplicate folder
  // is refused.
  const HttpAnswer duplicate = Api("POST", Base("api") + "folders/" + root, token,
                                   "{ \"name\": \"files from tarvo for microsoft outlook\" }");
  EXPECT_EQ(409, duplicate.status);
  EXPECT_EQ("DuplicateName", duplicate.Json()["error"]["code"]);
  EXPECT_EQ(404, Api("POST", Base("api") + "folders/no-such-folder", token, "{ \"name\": \"x\" }").status);
  // Two kinds of bad body, both 400: well-formed JSON whose name is a number, and JSON that breaks
  // off before the value.
  EXPECT_EQ(400, Api("POST", Base("api") + "folders/" + root, token, "{ \"name\": 5 }").status);
  EXPECT_EQ(400, Api("POST", Base("api") + "folders/" + root, token, "{ \"name\": ").status);

  MakeFolder(token, "Files from Tarvo for Microsoft Outlook_1");
  NewAsset(token, root, "loose.pdf", "x");
  // Asks for four metadata fields. The check on item.size() below relies on that number, so a
  // field added here must be counted there too.
  auto search = [&](const std::string& parent, const std::string& type) {
    return Api("POST", Base("api") + "search", token,
               "{ \"q\": { \"parent_id\": \"" + parent + "\", \"object_type\": \"" + type +
                   "\" }, \"metadata\": [ \"name\", \"content_type\", \"id\", \"object_type\" ] }");
  };
  const HttpAnswer folders = search(root, "folder");
  ASSERT_EQ(200, folders.status) << folders.body;
  const json found_folders = folders.Json()["results"];
  // The root now holds two folders and one file. Two results show that the type filter keeps
  // loose.pdf out, and the file search further down shows the opposite.
  ASSERT_EQ(2u, found_folders.size());
  for (const auto& item : found_folders) {
    EXPECT_EQ("folder", item["object_type"]);
    EXPECT_EQ(4u, item.size());
  }
  const HttpAnswer files = search(root, "file");
  ASSERT_EQ(1u, files.Json()["results"].size());
  EXPECT_EQ("loose.pdf", files.Json()["results"][0]["name"]);
  EXPECT_EQ(404, search("no-such-folder", "folder").status);

  // Another user sees none of it.
  const std::string bob = AccessToken(kLimitedSignInCode);
  // Ann's root exists, but for Bob it answers 404 like an id that was never given out, so the
  // answer doesn't reveal that the folder is there.
  EXPECT_EQ(404, Api("POST", Base("api") + "folders/" + root, bob, "{ \"name\": \"x\" }").status);
}

TEST_F(ServicesServerTest, LimitsComeFromTheUsersConfiguration) {
  // Both users are asked for the same fields and get different values for sending to individuals,
  // access mode and restrictions, so an answer with fixed values couldn't pass.
  const json ann = Api("GET", Base("send_api") + "users/me/limits/", AccessToken()).Json();
  EXPECT_EQ(true, ann["can_send_to_individuals"]);
  EXPECT_EQ(true, ann["can_send_av"]);
  EXPECT_EQ("legacy", ann["default_access_mode"]);
  EXPECT_EQ(false, ann["restrictions"]);
  const json bob = Api("GET", Base("send_api") + "users/me/limits/", AccessToken(kLimitedSignInCode)).Json();
  EXPECT_EQ(false, bob["can_send_to_individuals"]);
  EXPECT_EQ(json::array({"mp4", "mov"}), bob["av_extensions"]);
  EXPECT_EQ("orgEverybody", bob["default_access_mode"]);
  EXPECT_EQ(true, bob["restrictions"]);
}

TEST_F(ServicesServerTest, UploadStoresTheBytesSentAndRenamesADuplicate) {
  const std::string token = AccessToken();
  const std::string folder = MakeFolder(token, "uploads");
  // 3 MiB + 17 is 3145745 bytes, large and not a round size, so the data is unlikely to end on a
  // buffer edge. The fixed seed gives the same bytes on each run, which makes a failure
  // repeatable.
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 random(1);
  for (char& c : bytes) c = static_cast<char>(random());
  // Plants a near miss of the delimiter in the data: line end, two dashes and the first 40 of the
  // boundary's 46 characters, then a lone "--" line. The parser must take it as file content. The
  // inserted text has 50 bytes and replaces 60, so the upload ends up at 3145735 bytes.
  bytes.replace(1000, 60, "\r\n--" + std::string(kBoundary).substr(0, 40) + "\r\n--\r\n");

  const std::string id = NewAsset(token, folder, "report.pdf", bytes);
  const std::optional<AssetInfo> asset = server().state().Asset(id);
  ASSERT_TRUE(asset);
  EXPECT_TRUE(asset->filled);
  EXPECT_EQ(folder, asset->parent_id);
  EXPECT_EQ("application/pdf", asset->content_type);
  // The recorded hash and the file on disk are checked separately, as either could be right while
  // the other is wrong.
  EXPECT_EQ(Sha256::Hex(bytes), asset->sha256);
  EXPECT_EQ(bytes, ReadFile(asset->file));

  const HttpAnswer second =
      Upload("POST", Base("upload") + "assets", token, UploadBody(kBoundary, "report.pdf", folder, "v2", true, false));
  ASSERT_EQ(201, second.status) << second.body;
  EXPECT_EQ("report (1).pdf", second.Json()["name"]);
  // Uploads pass through the tmp directory; after two successful ones nothing may be left behind
  // there.
  EXPECT_TRUE(std::filesystem::is_empty(state_dir_ / "tmp"));
}

TEST_F(ServicesServerTest, FileNamesWithQuotesBackslashesAndLineEndsKeepToTheirHeader) {
  const std::string token = AccessToken();
  const std::string root = server().state().RootFolderId(kUser);
  // If the line end in this name reached the part header unescaped, the rest would read as a
  // header line of its own. The server has to hand back exactly the name that was sent.
  const std::string name = "a \"b\" c\\d\r\nContent-Type: x.pdf";
  const HttpAnswer ok = Upload("POST", Base("upload") + "assets", token, UploadBody(kBoundary, name, root, "DATA"));
  ASSERT_EQ(201, ok.status) << ok.body;
  EXPECT_EQ(name, ok.Json()["name"]);

  std::string bare = UploadBody(kBoundary, "q.pdf", root, "DATA");
  // 16 is the length of filename="q.pdf" with its quotes. The replacement has a bare quote after
  // q, which closes the value early and leaves .pdf" as stray text. The search depends on
  // UploadBody writing the parameter in exactly this form.
  bare.replace(bare.find("filename=\"q.pdf\""), 16, "filename=\"q\".pdf\"");
  const HttpAnswer refused = Upload("POST", Base("upload") + "assets", token, bare);
  EXPECT_EQ(400, refused.status);
  EXPECT_EQ("MalformedMultipart", refused.Json()["error"]["code"]) << refused.body;
}

TEST_F(ServicesServerTest, MalformedUploadsAreRefusedAndLeaveNothing) {
  const std::string token = AccessToken();
  const std::string root = server().state().RootFolderId(kUser);
  const std::string good = UploadBody(kBoundary, "a.pdf", root, "DATA");
  // Each row spoils one thing about an otherwise good upload: the boundary in the header, the last
  // two bytes of the body, which is enough for the closing delimiter to count as missing, or the
  // parent folder.
  const struct {
    const char* what;
    std::string body;
    std::string boundary;
    const char* code;
  } kCases[] = {
      {"header boundary differs", good, "---------BZDFileStore1BZDFileStore---------", "MalformedMultipart"},
      {"no closing boundary", good.substr(0, good.size() - 2), kBoundary, "MalformedMultipart"},
      {"unknown folder", UploadBody(kBoundary, "a.pdf", "no-such-folder", "DATA"), kBoundary, "NotFound"},
  };
  for (const auto& c : kCases) {
    const HttpAnswer a = Upload("POST", Base("upload") + "assets", token, c.body, c.boundary);
    EXPECT_GE(a.status, 400) << c.what;
    EXPECT_EQ(c.code, a.Json()["error"]["code"]) << c.what << ": " << a.body;
    EXPECT_FALSE(a.Json()["error"]["message"].get<std::string>().empty());
  }
  const HttpAnswer not_multipart = Send({"POST", Base("upload") + "assets",
                                         {"Authorization: Bearer " + token, "x-api-client-id: c",
                                          "Content-Type: application/octet-stream"},
                                         "DATA"});
  EXPECT_EQ(400, not_multipart.status);
  // No asset has been uploaded successfully in this test, so the list and both directories must be
  // empty. A refused upload may leave neither an entry nor a partly written file.
  EXPECT_TRUE(server().state().Assets(kUser).empty());
  EXPECT_TRUE(std::filesystem::is_empty(state_dir_ / "tmp"));
  EXPECT_TRUE(std::filesystem::is_empty(state_dir_ / "assets"));
}

TEST_F(ServicesServerTest, PublicLinkReservesAnAssetThatTheUploadFills) {
  const std::string token = AccessToken();
  // The link and the asset id are handed out before there is any content, which is why the asset
  // exists but isn't filled yet. The review flag is sent as the text "false"; the JSON boolean
  // true further down gets a 400.
  const HttpAnswer link = Api("POST", Base("send_api") + "invitation/publicLink", token,
                              "{ \"content_types\": [\"application/pdf\"] ,\"is_review\":\"false\", "
                              "\"asset_name\": \"report.docx\" }");
  ASSERT_EQ(200, link.status) << link.body;
  const std::string id = link.Json()["asset_id"];
  EXPECT_EQ(0u, link.Json()["public_link"].get<std::string>().rfind("https://", 0));
  EXPECT_FALSE(link.Json()["public_link_token"].get<std::string>().empty());
  ASSERT_TRUE(server().state().Asset(id));
  EXPECT_FALSE(server().state().Asset(id)->filled);

  const std::string folder = MakeFolder(token, "uploads");
  // A PUT to the reserved id answers 200 and not 201, because the asset already exists. The folder
  // comes from this body's metadata, as the reservation named none.
  const HttpAnswer filled =
      Upload("PUT", Base("upload") + "assets/" + id, token, UploadBody(kBoundary, "report.docx", folder, "DOCX"));
  ASSERT_EQ(200, filled.status) << filled.body;
  const AssetInfo asset = *server().state().Asset(id);
  EXPECT_TRUE(asset.filled);
  EXPECT_EQ(folder, asset.parent_id);
  EXPECT_EQ("DOCX", ReadFile(asset.file));
  // The link opens the file without a sign-in.
  const HttpAnswer opened = Send({"GET", link.Json()["public_link"].get<std::string>()});
  EXPECT_EQ(200, opened.status);
  EXPECT_EQ("DOCX", opened.body);
  EXPECT_EQ(404, Send({"GET", Url("/link/no-such-link")}).status);

  EXPECT_EQ(400, Api("POST", Base("send_api") + "invitation/publicLink", token,
                     "{ \"content_types\": [\"application/pdf\"] ,\"is_review\":true, \"asset_name\": \"x\" }")
                     .status);
  const HttpAnswer restricted = Api("POST", Base("send_api") + "invitation/publicLink", AccessToken(kLimitedSignInCode),
                                    "{ \"content_types\": [\"application/pdf\"] ,\"is_review\":\"false\", "
                                    "\"asset_name\": \"x\" }");
  EXPECT_EQ(403, restricted.status);
  EXPECT_EQ("SharingRestrictions", restricted.Json()["error"]["code"]);
}

TEST_F(ServicesServerTest, ReplacementByIdAndByNameKeepsTheAsset) {
  const std::string token = AccessToken();
  const std::string folder = MakeFolder(token, "uploads");
  const std::string id = NewAsset(token, folder, "notes.txt", "one");

  // By id, with the metadata part.
  ASSERT_EQ(200, Upload("PUT", Base("upload") + "assets/" + id, token,
                        UploadBody(kBoundary, "notes.txt", folder, "two"))
                     .status);
  EXPECT_EQ("two", ReadFile(server().state().Asset(id)->file));
  // By name: found by a file search, then sent without the metadata part.
  const HttpAnswer found = Api("POST", Base("api") + "search", token,
                               "{ \"q\": { \"parent_id\": \"" + folder +
                                   "\", \"object_type\": \"file\" }, \"metadata\": [ \"name\", \"id\" ] }");
  ASSERT_EQ(id, found.Json()["results"][0]["id"]);
  // With no metadata part there is no new name or folder to apply, so the asset keeps its name and
  // only the content changes.
  const HttpAnswer by_name = Upload("PUT", Base("upload") + "assets/" + id, token,
                                    UploadBody(kBoundary, "notes.txt", "", "three", /*metadata=*/false));
  ASSERT_EQ(200, by_name.status) << by_name.body;
  const AssetInfo asset = *server().state().Asset(id);
  EXPECT_EQ("three", ReadFile(asset.file));
  // The first upload is version 1, the PUT by id makes it 2 and this one 3. The single asset
  // counted below shows that the replacements created no copies.
  EXPECT_EQ(3, asset.version);
  EXPECT_EQ("notes.txt", asset.name);
  EXPECT_EQ(1u, server().state().Assets(kUser).size());

  // A PUT does not create an asset under an id the server doesn't know.
  EXPECT_EQ(404, Upload("PUT", Base("upload") + "assets/no-such-asset", token,
                        UploadBody(kBoundary, "n.txt", "", "x", false))
                     .status);
  EXPECT_EQ(400, Upload("POST", Base("upload") + "assets", token, UploadBody(kBoundary, "n.txt", "", "x", false))
                     .status);  // a new asset needs its metadata
}

TEST_F(ServicesServerTest, ParcelsUnderReviewArePendingForTheScriptedPolls) {
  const std::string token = AccessToken();
  const std::string root = server().state().RootFolderId(kUser);
  const std::string asset = NewAsset(token, root, "Report.pdf", "PDFDATA");
  const struct {
    int pending_polls;
    const char* final_state;
    const char* reason;
  } kCases[] = {{2, "ACTIVE", ""}, {0, "FAILED", "virus"}};
  for (const auto& c : kCases) {
    // Set before the parcel is created. Creation answers PENDING even with no pending polls
    // scripted; with 2, the next two polls say PENDING and the third gives the final state, while
    // with 0 the first poll already does.
    server().state().SetReview({c.pending_polls, c.final_state, c.reason});
    const HttpAnswer created = Api("POST", Base("send_api") + "parcels/", token, ParcelBody(asset, "Report", 7, true));
    ASSERT_EQ(200, created.status) << created.body;
    const json parcel = created.Json()["parcel"];
    EXPECT_EQ("PENDING", parcel["state"]);
    const std::string id = parcel["invitations"][0]["parcel_id"];
    EXPECT_FALSE(parcel["invitations"][0]["preview_url"].get<std::string>().empty());
    for (int poll = 0; poll < c.pending_polls; ++poll) {
      EXPECT_EQ("PENDING", Api("GET", Base("send_api") + "parcels/" + id, token).Json()["parcels"][0]["state"]);
    }
    // The element is copied into `last` within this statement. A reference would dangle, as the
    // parsed answer it comes from is a temporary.
    const json last = Api("GET", Base("send_api") + "parcels/" + id, token).Json()["parcels"][0];
    EXPECT_EQ(c.final_state, last["state"]);
    if (std::string(c.final_state) == "FAILED") {
      EXPECT_EQ(c.reason, last["reason_for_failed_state"]);
    }
    EXPECT_FALSE(last["invitations"][0]["preview_url"].get<std::string>().empty());
  }
  // The review script is still the failing one from the last row, yet this parcel is ACTIVE at
  // once: without a review block in the request the script doesn't apply.
  const HttpAnswer plain = Api("POST", Base("send_api") + "parcels/", token, ParcelBody(asset, "Report", 7, false));
  EXPECT_EQ("ACTIVE", plain.Json()["parcel"]["state"]);
  const HttpAnswer page = Send({"GET", plain.Json()["parcel"]["invitations"][0]["preview_url"].get<std::string>()});
  EXPECT_EQ(200, page.status);
  EXPECT_NE(std::string::npos, page.body.find("Shared file: Report"));
  // "PDFDATA" has 7 bytes, so the stated 8 is refused. The server compares the size in the request
  // with the stored asset.
  EXPECT_EQ("SizeMismatch",
            Api("POST", Base("send_api") + "parcels/", token, ParcelBody(asset, "Report", 8, false)).Json()["error"]["code"]);
  EXPECT_EQ(404, Api("POST", Base("send_api") + "parcels/", token, ParcelBody("nope", "R", 1, false)).status);
  EXPECT_EQ(400, Api("POST", Base("send_api") + "parcels/", token, ParcelBody(asset, "R", 7, false, "bad-token")).status);
  EXPECT_EQ(404, Api("GET", Base("send_api") + "parcels/nope", token).status);
}

TEST_F(ServicesServerTest, InvitationsGoToActiveParcels) {
  const std::string token = AccessToken();
  const std::string asset = NewAsset(token, server().state().RootFolderId(kUser), "a.pdf", "A");
  const std::string active =
      Api("POST", Base("send_api") + "parcels/", token, ParcelBody(asset, "a", 1, false)).Json()["parcel"]["parcel_id"];
  const HttpAnswer invited = Api("POST", Base("send_api") + "parcels/" + active + "/invitation", token,
                                 "{ \"recipients\": [\"x@example.com\", \"y@example.com\"], \"canShare\": \"false\" }");
  ASSERT_EQ(200, invited.status) << invited.body;
  EXPECT_EQ(asset, invited.Json()["asset_id"]);
  EXPECT_EQ((std::vector<std::string>{"x@example.com", "y@example.com"}), server().state().Parcel(active)->invitations);

  // Five pending polls are scripted and none is made, so the parcel is sure to be PENDING when the
  // invitation below is refused with 409.
  server().state().SetReview({5, "ACTIVE", ""});
  const std::string pending =
      Api("POST", Base("send_api") + "parcels/", token, ParcelBody(asset, "a", 1, true)).Json()["parcel"]["parcel_id"];
  const std::string one = "{ \"recipients\": [\"x@example.com\"], \"canShare\": \"false\" }";
  EXPECT_EQ(409, Api("POST", Base("send_api") + "parcels/" + pending + "/invitation", token, one).status);
  EXPECT_EQ(400, Api("POST", Base("send_api") + "parcels/" + active + "/invitation", token,
                     "{ \"recipients\": [], \"canShare\": \"false\" }")
                     .status);
  EXPECT_EQ(404, Api("POST", Base("send_api") + "parcels/nope/invitation", token, one).status);
}

TEST_F(ServicesServerTest, UpdateMessagingAndTheSentFilesPage) {
  const HttpAnswer update = Send({"GET", server().UpdateUrl(),
                                  {"Accept: application/vnd.brevant.veltrix+json;version=1",
                                   "Content-Type: application/json"}});
  ASSERT_EQ(200, update.status);
  EXPECT_EQ("yes", update.Json()["update"]["service_available"]);
  EXPECT_TRUE(update.Json()["update"]["latest_version"].is_string());
  EXPECT_EQ(200, Send({"GET", server().MessagingBase() + "messages?locale=en_us&app=folinar"}).status);
  // The request had a query string, but the log is searched by path alone.
  EXPECT_EQ(1u, server().log().Matching("GET", "/ipm/messages").size());

  const std::string token = AccessToken();
  // The server turns a relative page into a full address that carries its own sign-in: the GET
  // below sends no token. The first GET uses it up.
  const HttpAnswer jump =
      Api("POST", Base("send_api") + "parvue/jump_to_browser_url", token, "{ \"url\": \"/sentfiles\" }");
  ASSERT_EQ(200, jump.status) << jump.body;
  const std::string uri = jump.Json()["uri"];
  EXPECT_EQ(200, Send({"GET", uri}).status);
  EXPECT_EQ(404, Send({"GET", uri}).status);  // one time only
}

TEST_F(ServicesServerTest, SignOutEndsTheSessionAndRedirectsToTheSuccessPage) {
  const json tokens = SignIn();
  const std::string token = tokens["access_token"];
  const std::string page = server().SuccessPage();
  const HttpAnswer unknown =
      Send({"GET", Url("/kelm/logout/v1?redirect_uri=" + page + "&access_token=unknown")});
  EXPECT_EQ(200, unknown.status);  // renders an error page instead of redirecting
  EXPECT_EQ("", unknown.Header("Location"));
  // Refused for its foreign redirect target, and it must not end the session on the way: the same
  // token still signs out properly just below.
  EXPECT_EQ(400, Send({"GET", Url("/kelm/logout/v1?redirect_uri=https://elsewhere.example/&access_token=" + token)})
                     .status);

  const HttpAnswer out = Send({"GET", Url("/kelm/logout/v1?redirect_uri=" + page + "&access_token=" + token)});
  EXPECT_EQ(302, out.status);
  EXPECT_EQ(page, out.Header("Location"));
  EXPECT_EQ(200, Send({"GET", page}).status);
  // Signing out has to end both halves of the session. If the refresh token survived, a client
  // could get a new access token from it.
  EXPECT_EQ(401, Api("GET", Base("api") + "root", token).status);
  const HttpAnswer refresh = Form("grant_type=refresh_token&client_id=" + std::string(kClientId) +
                                  "&client_secret=" + secret() + "&refresh_token=" +
                                  tokens["refresh_token"].get<std::string>() + "&scope=x");
  EXPECT_EQ(400, refresh.status);
}

TEST_F(ServicesServerTest, TheLogRecordsEveryRequest) {
  const std::string token = AccessToken();
  // Signing in makes requests of its own. Clearing the log after it leaves exactly the two sent
  // below.
  server().log().Clear();
  const std::string body = "{ \"name\": \"logged\" }";
  Api("POST", Base("api") + "folders/" + server().state().RootFolderId(kUser) + "?trace=1", token, body);
  Send({"DELETE", Url("/nowhere")});
  const std::vector<LoggedRequest> entries = server().log().Entries();
  ASSERT_EQ(2u, entries.size());
  const LoggedRequest& e = entries[0];
  EXPECT_EQ("POST", e.method);
  EXPECT_EQ("/api/v1/folders/" + server().state().RootFolderId(kUser), e.path);
  EXPECT_EQ(e.path + "?trace=1", e.target);
  EXPECT_EQ("Bearer " + token, e.Header("authorization"));
  EXPECT_EQ("Iwazvwj_Dfzbm_N_90.7.77272", e.Header("x-api-client-id"));
  // REMOTE_ADDR describes the connection and isn't a header the client sent, so the log must not
  // list it as one.
  EXPECT_FALSE(e.HasHeader("REMOTE_ADDR"));
  EXPECT_EQ(body.size(), e.body_size);
  EXPECT_EQ(Sha256::Hex(body), e.body_sha256);
  EXPECT_EQ(201, e.status);
  EXPECT_EQ(404, entries[1].status);
  // Compared with each other and not with fixed numbers, because the sign-in requests were logged
  // before the log was cleared.
  EXPECT_EQ(entries[0].seq + 1, entries[1].seq);
}

TEST_F(ServicesServerTest, ScriptedAnswersReplaceTheRouteNTimes) {
  const std::string token = AccessToken();
  Fault migrated;
  migrated.method = "GET";
  migrated.path = "/send/v1/*";
  migrated.status = 403;
  migrated.headers = {{"x-zrl-migration-info", "completed;region=eu"}};
  migrated.body = R"({"error":{"code":"Migrated"}})";
  // The first matching request passes through to the route, the second gets the scripted 403 and
  // the third reaches the route again. The trailing * in the path covers everything below
  // /send/v1/.
  migrated.skip = 1;
  server().faults().Add(migrated);
  const std::string limits = Base("send_api") + "users/me/limits/";
  EXPECT_EQ(200, Api("GET", limits, token).status);  // skipped
  const HttpAnswer moved = Api("GET", limits, token);
  EXPECT_EQ(403, moved.status);
  EXPECT_EQ("completed;region=eu", moved.Header("x-zrl-migration-info"));
  EXPECT_EQ("Migrated", moved.Json()["error"]["code"]);
  EXPECT_EQ(200, Api("GET", limits, token).status);

  // No method is set, and the fault still catches the POST that Form sends. The form lacks most of
  // its fields, yet the answer is 503, so the fault comes before the route's own checks.
  Fault token_error;
  token_error.path = "/kelm/token/v1";
  token_error.status = 503;
  server().faults().Add(token_error);
  EXPECT_EQ(503, Form("grant_type=device").status);
  // Spent faults are removed from the list, so an empty list shows that both were used.
  EXPECT_EQ(0u, server().faults().Size());
}

TEST_F(ServicesServerTest, StallTrickleResetAndRefuse) {
  const std::string url = server().UpdateUrl();
  Fault stall;
  stall.path = "/update/v1/check";
  stall.stall = std::chrono::milliseconds(300);
  server().faults().Add(stall);
  const HttpAnswer stalled = Send({"GET", url});
  EXPECT_EQ(200, stalled.status);
  EXPECT_GE(stalled.seconds, 0.3);
  HttpCall impatient{"GET", url};
  // 200 ms is shorter than the 300 ms stall, so the client gives up first. The stall is added
  // again because the request above used up the first one.
  impatient.timeout_ms = 200;
  server().faults().Add(stall);
  EXPECT_EQ(CURLE_OPERATION_TIMEDOUT, Send(impatient).curl);

  Fault trickle;
  trickle.path = "/update/v1/check";
  trickle.trickle_bytes = 40;
  trickle.trickle_delay = std::chrono::milliseconds(50);
  server().faults().Add(trickle);
  const HttpAnswer slow = Send({"GET", url});
  EXPECT_EQ(200, slow.status);
  EXPECT_TRUE(slow.Json().is_object());
  // 40 bytes leave at a time with 50 ms between them. The division is between integers and drops
  // the remainder: a body of 100 bytes counts as 2 pauses, so at least 0.1 seconds are expected.
  EXPECT_GE(slow.seconds, 0.05 * (slow.body.size() / 40));

  Fault reset;
  reset.path = "/update/v1/check";
  // The cut counts body bytes, so the status line and headers still arrive: the client sees 200
  // together with a transfer error and at most 10 bytes.
  reset.reset_after = 10;
  server().faults().Add(reset);
  const HttpAnswer cut = Send({"GET", url});
  EXPECT_NE(CURLE_OK, cut.curl);
  EXPECT_EQ(200, cut.status);
  EXPECT_LE(cut.body.size(), 10u);

  Fault refuse;
  refuse.path = "/update/v1/check";
  refuse.refuse = true;
  server().faults().Add(refuse);
  const HttpAnswer refused = Send({"GET", url});
  EXPECT_NE(CURLE_OK, refused.curl);
  // No HTTP answer comes at all, so the client's status stays 0. The request is logged even so, as
  // the last entry and with status 0.
  EXPECT_EQ(0, refused.status);
  EXPECT_EQ(0, server().log().Entries().back().status);

  EXPECT_EQ(200, Send({"GET", url}).status);  // back to normal
}

TEST_F(ServicesServerTest, StopEndsAStallAtOnce) {
  Fault stall;
  stall.path = "/update/v1/check";
  stall.stall = std::chrono::seconds(30);
  server().faults().Add(stall);
  // The address is fetched here on the main thread and kept by the lambda, so the client thread
  // doesn't touch the server object. The loop below waits until the request is logged, as stopping
  // earlier would test an idle server.
  std::thread client([url = server().UpdateUrl()] { Send({"GET", url}); });
  while (server().log().Size() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto start = std::chrono::steady_clock::now();
  server().Stop();
  client.join();
  // The bound lies below the client's own 10 second timeout as well as the 30 second stall, so the
  // test can't pass because the client gave up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The protocol and cipher a client that offers everything from `min_version`
// up ends with; empty when the handshake fails.
std::string Handshake(int port, int min_version) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string result;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // Sets the lower limit and leaves the upper one at the library's highest, so the server's
    // choice decides the version.
    SSL_CTX_set_min_proto_version(ctx, min_version);
    SSL_CTX_load_verify_locations(ctx, nimbrel::test::TestPki().ca_cert.c_str(), nullptr);
    // A certificate that doesn't lead to the test CA makes SSL_connect fail, and the caller then
    // gets the empty string.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) result = std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  // SSL_set_fd doesn't hand over the socket, so SSL_free leaves it open and it has to be closed
  // here, on the path where connect failed too.
  close(fd);
  return result;
}

TEST(ServicesTlsTest, Tls12CiphersForceTheVersionAndTheCipher) {
  const std::filesystem::path dir = nimbrel::test::MakeTempDir("tls12");
  // Returns null when the server doesn't start, with the reason in `error`. The servers share one
  // state directory, so each is gone before the next is started.
  auto start = [&](const std::string& ciphers, std::string* error) {
    ServicesOptions options;
    options.state_dir = dir;
    options.cert_file = nimbrel::test::TestPki().server_cert;
    options.key_file = nimbrel::test::TestPki().server_key;
    options.tls12_ciphers = ciphers;
    auto server = std::make_unique<ServicesServer>(std::move(options));
    if (!server->Start(error)) server.reset();
    return server;
  };
  std::string error;
  {
    auto plain = start("", &error);
    ASSERT_TRUE(plain) << error;
    // The client accepts 1.2 and up, so without a cipher list the server must settle on 1.3. A
    // failed handshake gives an empty string, which doesn't match the prefix either.
    EXPECT_EQ(0u, Handshake(plain->port(), TLS1_2_VERSION).rfind("TLSv1.3 ", 0));
  }
  auto forced = start("ECDHE-ECDSA-AES256-GCM-SHA384", &error);
  ASSERT_TRUE(forced) << error;
  EXPECT_EQ("TLSv1.2 ECDHE-ECDSA-AES256-GCM-SHA384", Handshake(forced->port(), TLS1_2_VERSION));
  // Naming a TLS 1.2 cipher also caps the protocol at 1.2: a client that insists on 1.3 finds no
  // common version.
  EXPECT_EQ("", Handshake(forced->port(), TLS1_3_VERSION));
  forced.reset();

  EXPECT_FALSE(start("NO-SUCH-CIPHER", &error));
  EXPECT_NE(std::string::npos, error.find("NO-SUCH-CIPHER")) << error;
}

// libcurl treats any return value other than the number of bytes offered as a write error and
// aborts. Without a callback it would print the bodies to standard output.
size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

// A client that closes each connection itself (the server never sends its
// close_notify then) still resumes its session on the next one, on either
// protocol version, and verifying the host stays on throughout.
TEST(ServicesTlsTest, ClientsResumeSessionsOnNewConnections) {
  // Both protocol versions are covered because they hand out sessions differently: in TLS 1.3 the
  // ticket comes after the handshake, so it must reach the client before that closes the
  // connection.
  for (const char* ciphers : {"", "ECDHE-ECDSA-AES256-GCM-SHA384"}) {
    SCOPED_TRACE(*ciphers ? "TLS 1.2" : "default protocol");
    ServicesOptions options;
    options.state_dir = nimbrel::test::MakeTempDir("resume");
    options.cert_file = nimbrel::test::TestPki().server_cert;
    options.key_file = nimbrel::test::TestPki().server_key;
    options.tls12_ciphers = ciphers;
    ServicesServer server(std::move(options));
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    // One handle serves all requests, since libcurl keeps the sessions to resume in it. A new
    // handle per request would start with none.
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, server.UpdateUrl().c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO, nimbrel::test::TestPki().ca_cert.c_str());
    // Closes the connection after each request. Otherwise the next one would reuse the open
    // connection, and there would be no second handshake to resume in.
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &DiscardBody);
    constexpr int kRequests = 4;
    for (int i = 0; i < kRequests; ++i) {
      long status = 0;
      ASSERT_EQ(CURLE_OK, curl_easy_perform(easy));
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      EXPECT_EQ(200, status);
    }
    curl_easy_cleanup(easy);
    // The first connection needs a full handshake and the other three resume, so 4 requests give
    // 3.
    EXPECT_EQ(kRequests - 1, server.ResumedSessions());
  }
}

TEST(ServicesProgramTest, PrintsItsUrlAndEndsOnSigterm) {
  const std::filesystem::path dir = nimbrel::test::MakeTempDir("program");
  {
    // The inner block closes the stream, so the file is written out in full before the program
    // reads it. The user and the fault in it are each checked by a request below.
    std::ofstream config(dir / "config.json");
    config << R"({"client_secret": "s", "users": [{"id": "U9", "sign_in_code": "c9"}],
                 "faults": [{"path": "/ipm/*", "status": 418}]})";
  }
  int out[2];
  ASSERT_EQ(0, pipe(out));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the write end of the pipe, and it closes the read end,
  // which belongs to the test.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string program = (nimbrel::test::BuildBinDir() / "nimbrel-services").string();
  const std::string state = (dir / "state").string();
  const std::string config = (dir / "config.json").string();
  const auto& pki = nimbrel::test::TestPki();
  // Port 0 lets the system pick a free port, so the printed address is how the test learns where
  // to connect.
  std::vector<std::string> args = {program, "--port",  "0", "--state", state, "--cert", pki.server_cert.string(),
                                   "--key",  pki.server_key.string(), "--config", config};
  std::vector<char*> argv;
  // The pointers refer to the strings in `args`, which must stay unchanged until the spawn. argv
  // has to end with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(0, posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ));
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copy of the write end. Otherwise a child that exits without printing
  // a line would leave the read loop below waiting forever, as the pipe would never report its
  // end.
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  EXPECT_EQ(0u, line.rfind("https://127.0.0.1:", 0)) << line;
  EXPECT_EQ(200, Send({"GET", line + "/kelm/jump/v1?token=c9"}).status);
  EXPECT_EQ(418, Send({"GET", line + "/ipm/x"}).status);
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  // A process killed by the signal's default action would not count as exited, so this shows that
  // the program handles SIGTERM and returns 0 itself.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace nimbrel::services::test
