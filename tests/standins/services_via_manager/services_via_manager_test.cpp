// Every route of the services stand-in once, through the library's own
// request path: CHttpRequest, the request manager and WinHTTP over loopback
// TLS that trusts only the test CA. The main thread owns the manager, so the
// asynchronous row completes while it pumps.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "identity/COrviaDataManager.h"
#include "network/CHttpRequest.h"
#include "network/CHttpRequestManager.h"
#include "platform/user/user.h"
#include "runtime/json/JSONDocument.h"
#include "standins/services/ServicesServer.h"
#include "standins/services/Tokens.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestPki.h"

// Loads and reads the data manager's discovered state.
class COrviaDataManagerTestPeer {
 public:
  // Writes the fields under the manager's own mutex, as requests may touch them from other
  // threads. A base missing from the map makes at() throw, so a service left out by the server
  // fails the test here instead of leaving an empty base.
  static void Discover(const std::map<std::string, std::string>& bases, const std::string& token) {
    COrviaDataManager* dm = COrviaDataManager::GetInstance();
    std::lock_guard<std::mutex> lock(dm->mutex_);
    COrviaDataManager::Fields& f = dm->fields_;
    f.upload_base = bases.at("upload");
    f.download_base = bases.at("download");
    f.rendition_base = bases.at("rendition");
    f.identity_host = bases.at("kelm");
    f.api_base = bases.at("api");
    f.send_api_base = bases.at("send_api");
    f.users_base = bases.at("users");
    f.access_token = token;
    f.root_folder_id = "root";
    f.discovered = 1;
  }
};

namespace {

using nimbrel::services::Fault;
using nimbrel::services::LoggedRequest;
using nimbrel::services::ServicesOptions;
using nimbrel::services::ServicesServer;
using nimbrel::services::UserConfig;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr char kBoundary[] = "nimbrel-b1";
// Used twice in the migration row: the scripted fault sends it, and the row expects to read it
// back from the response.
constexpr char kMoved[] = "completed;storage moved";

enum Mode {
  kSync,
  kAsync,           // sent asynchronously, completed by pumping messages
  kMigrationFault,  // answered by a scripted 403 carrying the migration header
};

// One request and the answer expected for it. The path, header values, body, value and header_text
// may hold "{name}" marks, which are expanded when the row runs and not when the table is built;
// that is how a row can use an id an earlier row received. The char pointers are not owned, so the
// text behind them must outlive the table.
struct Route {
  const char* method;
  const char* path;  // below the base URL, or a whole "{name}" address
  Headers headers;
  std::string body;
  int status;
  const char* field;  // bracket path into the JSON answer; "" for none
  const char* value;  // its text; "@name" keeps it (non-empty) under that name
  const char* header = "";  // a response header holding `header_text`
  const char* header_text = "";
  Mode mode = kSync;
};

// Builds a multipart body of two parts, the JSON metadata first and the file second. A parent such
// as "{folder}" is left as it stands, and Make expands it when the request is built.
std::string UploadBody(const std::string& name, const std::string& parent, const std::string& bytes) {
  const std::string dash = std::string("--") + kBoundary;
  // Each delimiter is "--" plus the boundary, and the last one ends in another "--". The line
  // break before a delimiter belongs to the delimiter and not to the content, so the bytes "%PDF-"
  // are stored as 5, the size a later search row expects.
  return dash + "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n"
         "Content-Type: application/vnd.brevant.veltrix+json;version=1; charset=utf-8\r\n\r\n"
         "{\"name\": \"" + name + "\", \"on_dup_name\": \"auto_rename\", \"ignore_content_type\": true, "
         "\"last_access\": -1, \"parent_id\": \"" + parent + "\"}\r\n" +
         dash + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\n"
         "Content-Type: application/pdf\r\nContent-Transfer-Encoding: binary\r\n\r\n" +
         bytes + "\r\n" + dash + "--\r\n";
}

// The field as text: a string as it is, a number in decimal, a flag as
// "true"/"false".
std::string FieldText(const JSONDocument& doc, const char* path) {
  // The getters are tried in turn and the first that accepts the field's type wins, so a size of 5
  // becomes "5" and can be compared with the text in the table. An absent field, or one of another
  // type, gives "<missing>", which the caller tests for.
  std::string text;
  int64_t number = 0;
  uint32_t flag = 0;
  if (doc.GetString(path, &text)) return text;
  if (doc.GetInt64(path, &number)) return std::to_string(number);
  if (doc.GetBool(path, &flag)) return flag ? "true" : "false";
  return "<missing>";
}

// What the completion callback leaves for the test to read, including the thread it ran on.
struct Done {
  bool called = false;
  uint32_t result = 0;
  std::thread::id thread;
};

// The context is the Done that was given to SetCompletionCallback. The fields are plain and
// unlocked, which works because the callback runs on the thread that reads them; the asynchronous
// row checks just that.
void OnDone(uint32_t result, CHttpRequest*, void* context, void*) {
  auto* done = static_cast<Done*>(context);
  done->called = true;
  done->result = result;
  done->thread = std::this_thread::get_id();
}

class ServicesViaManagerTest : public ::testing::Test {
 protected:
  // Starts a server with one user and signs that user in by the device grant. The order matters:
  // the server must be running before Make is called, since addresses are built from its base URL.
  // A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    CHttpRequestManager::GetInstance();  // the main thread owns the queue
    const nimbrel::pki::PkiFiles& pki = nimbrel::test::TestPki();  // also sets CURL_CA_BUNDLE
    ServicesOptions options;
    options.state_dir = nimbrel::test::MakeTempDir("services");
    options.cert_file = pki.server_cert;
    options.key_file = pki.server_key;
    options.config.client_secret = nimbrel::services::RandomToken(18);
    // The device id, device token and sign-in code must match the texts in DeviceGrant and in the
    // jump row, or those requests are refused.
    UserConfig ann;
    ann.id = "U1";
    ann.email = "ann@example.com";
    ann.display_name = "Ann Example";
    ann.device_id = "dev-1";
    ann.device_token = "dev-token";
    ann.sign_in_code = "ann-code";
    options.config.users = {ann};
    // Copied before the options are moved into the server on the next line; after that they can no
    // longer be read for it.
    vars_["secret"] = options.config.client_secret;
    server_ = std::make_unique<ServicesServer>(std::move(options));
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    vars_["base"] = server_->BaseUrl();
    vars_["success"] = server_->SuccessPage();

    // The session every storage row runs in, from the device grant.
    std::unique_ptr<CHttpRequest> grant = Make("POST", "/kelm/token/v1", FormHeaders(), DeviceGrant("dev-token"));
    ASSERT_EQ(grant->Send(0), 200u);
    std::string body;
    grant->GetResponseBody(&body);
    JSONDocument doc;
    doc.Parse(body.data(), body.size());
    // The token is written straight into the map entry, where "{token}" finds it for each later
    // request.
    ASSERT_TRUE(doc.GetString("[access_token]", &vars_["token"])) << body;
    ASSERT_TRUE(doc.GetString("[refresh_token]", &vars_["refresh"])) << body;
    ASSERT_FALSE(vars_["token"].empty());
  }
  // googletest runs TearDown even when SetUp stopped early, so the server may not have been made.
  void TearDown() override {
    if (server_) server_->Stop();
  }

  static Headers FormHeaders() { return {{"Content-Type", "application/x-www-form-urlencoded"}}; }
  // "{secret}" stays in the text until Make expands it, so the same form serves SetUp and the
  // table. Passing another device token, as the "stolen" row does, gives a grant that is well
  // formed but refused.
  static std::string DeviceGrant(const std::string& device_token) {
    return "grant_type=device&client_id=BrevantFolinar9&client_secret={secret}&device_id=dev-1&device_token=" +
           device_token;
  }

  // Replaces each "{name}" of a known name; other braces stay.
  std::string Expand(const std::string& text) const {
    std::string out;
    for (size_t i = 0; i < text.size();) {
      // JSON bodies hold braces of their own. In {"q": {"parent_id": "{root}"}} the first brace
      // pairs with the "}" after root, and the text between is no known name, so just that one
      // character is copied and the scan moves on until it reaches "{root}" itself.
      const size_t close = text[i] == '{' ? text.find('}', i) : std::string::npos;
      if (close != std::string::npos) {
        auto it = vars_.find(text.substr(i + 1, close - i - 1));
        if (it != vars_.end()) {
          out += it->second;
          // Continues behind the mark, so inserted text is not expanded again.
          i = close + 1;
          continue;
        }
      }
      out += text[i++];
    }
    return out;
  }
  std::string Address(const char* path) const {
    const std::string expanded = Expand(path);
    // rfind from position 0 tests the prefix only. "{web}" expands to a whole address and is used
    // as it is, while "/api/v1/root" gets the base URL in front.
    return expanded.rfind("https://", 0) == 0 ? expanded : server_->BaseUrl() + expanded;
  }
  // The decoded path the server logs for an address of its own.
  std::string LoggedPath(const char* path) const {
    // Cuts off the base URL by length, so the address must be one of this server's. The query goes
    // too: "/kelm/jump/v1?token=ann-code" gives "/kelm/jump/v1".
    std::string p = Address(path).substr(server_->BaseUrl().size());
    return p.substr(0, p.find('?'));
  }

  std::unique_ptr<CHttpRequest> Make(const char* method, const char* path, const Headers& headers,
                                     const std::string& body) const {
    // Marks are replaced with the values known at this moment; a name saved later does not reach a
    // request already made. Header names are not expanded, and an empty body means SetBody is not
    // called at all.
    auto request = std::make_unique<CHttpRequest>();
    request->SetURL(Address(path));
    request->SetMethod(method);
    for (const auto& [name, value] : headers) request->SetHeader(name, Expand(value));
    if (!body.empty()) request->SetBody(Expand(body));
    return request;
  }

  // The texts behind the "{name}" marks, keyed without braces. SetUp puts in the server's
  // addresses, the secret and the tokens; rows of the route table add the ids they receive.
  std::map<std::string, std::string> vars_;
  std::unique_ptr<ServicesServer> server_;
};

TEST_F(ServicesViaManagerTest, EveryRouteAnswersThroughTheRequestManager) {
  const std::pair<std::string, std::string> client_id{"x-api-client-id", kDefaultApiClientId};
  const std::pair<std::string, std::string> bearer{"Authorization", "Bearer {token}"};
  const std::pair<std::string, std::string> json{"Content-Type", "application/json"};
  const Headers api = {client_id, bearer, json};
  const Headers upload = {client_id, bearer,
                          {"Content-Type", std::string("multipart/mixed; boundary=\"") + kBoundary + "\""}};
  const Headers none;
  // Must outlive the table, as the search row keeps a pointer to its characters.
  const std::string folder_name = "Files from Tarvo for Microsoft Outlook";

  // The rows form a script and depend on their order. Finding the upload folder gives 404 until
  // the folder is created and 200 after, and ids saved with "@" feed the rows below them. The
  // logout row spends "{doomed}", a token granted just for it, so "{token}" stays good for the
  // rows that follow. The migration row empties the manager's bases.
  const std::vector<Route> routes = {
      // Discovery, the storage checks, folders.
      {"GET", "/api/base_uris", {client_id}, "", 200, "[send_api]", "{base}/send/v1/"},
      {"GET", "/api/v1/root", api, "", 200, "[id]", "@root"},
      {"GET", "/api/v1/root", {client_id, {"Authorization", "Bearer not-a-token"}}, "", 401, "[error][code]",
       "Unauthorized", "WWW-Authenticate", "error=\"invalid_token\""},
      {"GET", "/api/v1/root", {bearer}, "", 400, "[error][code]", "MissingApiClientId"},
      // An empty POST still says "Content-Length: 0", or the server would
      // wait for a body until its time-out.
      {"POST", "/send/v1/find_upload_folder", api, "", 404, "[error][code]", "NotFound"},
      {"POST", "/api/v1/folders/{root}", api, "{\"name\": \"" + folder_name + "\"}", 201, "[id]", "@folder"},
      {"POST", "/api/v1/folders/{root}", api, R"({"name": "FILES FROM TARVO FOR MICROSOFT OUTLOOK"})", 409,
       "[error][code]", "DuplicateName"},
      {"POST", "/send/v1/find_upload_folder", api, "", 200, "[id]", "{folder}"},
      {"POST", "/api/v1/search", api, R"({"q": {"parent_id": "{root}", "object_type": "folder"}})", 200,
       "[results][0][name]", folder_name.c_str()},
      // Uploads and the send API.
      {"POST", "/upload/v1/assets", upload, UploadBody("report.pdf", "{folder}", "%PDF-"), 201, "[id]", "@asset"},
      {"POST", "/api/v1/search", api,
       R"({"q": {"parent_id": "{folder}", "object_type": "file"}, "metadata": ["size"]})", 200,
       "[results][0][size]", "5"},
      {"GET", "/send/v1/users/me/limits/", api, "", 200, "[default_access_mode]", "legacy"},
      {"POST", "/send/v1/parcels/", api,
       R"({"email_subject": "Q3", "files": [{"id": "{asset}", "name": "report.pdf", "size": 5,
           "content_type": "application/pdf"}], "recipients": ["bob@example.com"]})",
       200, "[parcel][parcel_id]", "@parcel"},
      {"GET", "/send/v1/parcels/{parcel}", api, "", 200, "[parcels][0][state]", "ACTIVE", "", "", kAsync},
      {"POST", "/send/v1/parcels/{parcel}/invitation", api,
       R"({"recipients": ["carl@example.com"], "canShare": "false"})", 200, "[parcel_id]", "{parcel}"},
      {"POST", "/send/v1/invitation/publicLink", api,
       R"({"content_types": ["application/pdf"], "is_review": "false", "asset_name": "link.pdf"})", 200,
       "[asset_id]", "@linked"},
      {"PUT", "/upload/v1/assets/{linked}", upload, UploadBody("link.pdf", "{folder}", "linked"), 200, "[size]",
       "6"},
      {"POST", "/send/v1/parvue/jump_to_browser_url", api, R"({"url": "/files"})", 200, "[uri]", "@web"},
      {"GET", "{web}", none, "", 200, "", ""},
      {"GET", "{web}", none, "", 404, "", ""},  // one-time
      // Identity.
      {"GET", "/kelm/jump/v1?token=ann-code", none, "", 200, "", "", "Location", "{success}?code="},
      {"POST", "/kelm/token/v1", FormHeaders(), DeviceGrant("dev-token"), 200, "[access_token]", "@doomed",
       "Cache-Control", "no-store"},
      {"POST", "/kelm/token/v1", FormHeaders(),
       "grant_type=refresh_token&client_id=BrevantFolinar9&client_secret={secret}&refresh_token={refresh}", 200,
       "[userId]", "U1"},
      {"POST", "/kelm/token/v1", FormHeaders(), DeviceGrant("stolen"), 400, "[error]", "invalid_grant"},
      {"POST", "/kelm/token/v1", FormHeaders(),
       "grant_type=device&client_id=BrevantFolinar9&client_secret=wrong&device_id=dev-1&device_token=dev-token",
       401, "[error]", "invalid_client"},
      // The 302 to the success page is followed.
      {"GET", "/kelm/logout/v1?redirect_uri={success}&access_token={doomed}", none, "", 200, "", ""},
      {"GET", "/api/v1/root", {client_id, {"Authorization", "Bearer {doomed}"}}, "", 401, "[error][code]",
       "Unauthorized"},
      {"GET", "/folinaroauth/success.html", none, "", 200, "", ""},
      // Update, messaging, anything else.
      {"GET", "/update/v1/check?version=25.0.0", none, "", 200, "[update][latest_version]", "26.2.22031"},
      {"GET", "/ipm/en_us/messages", none, "", 200, "", "", "Content-Type", "json"},
      {"DELETE", "/api/v1/root", api, "", 404, "[error][code]", "NotFound"},
      // The storage moved: the data manager drops what discovery found.
      {"GET", "/api/v1/root", api, "", 403, "", "", "x-zrl-migration-info", kMoved, kMigrationFault},
  };

  for (const Route& row : routes) {
    SCOPED_TRACE(std::string(row.method) + " " + Expand(row.path));
    // Puts the manager back to the same state before each row, so the check of its fields at the
    // end of the loop speaks of this row alone.
    COrviaDataManagerTestPeer::Discover(server_->bases(), vars_["token"]);
    if (row.mode == kMigrationFault) {
      // Has to be in place before the request goes out. It names the method and the path as the
      // server logs it, without the query.
      Fault fault;
      fault.method = row.method;
      fault.path = LoggedPath(row.path);
      fault.status = row.status;
      fault.headers = {{"x-zrl-migration-info", kMoved}};
      fault.body = R"({"error": {"code": "Forbidden", "message": "moved"}})";
      server_->faults().Add(fault);
    }
    // The size before sending is the index of the first entry this request will add.
    const size_t logged = server_->log().Size();
    std::unique_ptr<CHttpRequest> request = Make(row.method, row.path, row.headers, row.body);
    Done done;
    // Set for synchronous rows as well, to show that Send(0) does not call it.
    request->SetCompletionCallback(&OnDone, &done, nullptr);
    uint32_t status = 0;
    if (row.mode == kAsync) {
      // The 200 here says only that the asynchronous send was started; the server's status arrives
      // later in done.result.
      ASSERT_EQ(request->Send(1), 200u);
      // Completion is delivered through this thread's messages, so waiting without pumping would
      // never see it. The deadline turns a lost completion into a failure after 10 seconds instead
      // of a hang.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!done.called && std::chrono::steady_clock::now() < end) win::PumpMessages(2);
      ASSERT_TRUE(done.called);
      EXPECT_EQ(done.thread, std::this_thread::get_id());
      status = done.result;
    } else {
      status = request->Send(0);
      EXPECT_FALSE(done.called);
    }
    std::string body;
    request->GetResponseBody(&body);
    // Ends the whole table on a mismatch, since later rows would run with names this row failed to
    // save.
    ASSERT_EQ(status, static_cast<uint32_t>(row.status)) << body;

    // The server saw this request (and at most a followed redirect) and gave
    // the answer the library reports.
    const std::vector<LoggedRequest> entries = server_->log().Entries();
    // Guards the index below: with no new entry, entries[logged] would lie past the end.
    ASSERT_GT(entries.size(), logged);
    EXPECT_EQ(entries[logged].method, row.method);
    EXPECT_EQ(entries[logged].path, LoggedPath(row.path));
    // The last entry is compared because of redirects. For the logout row, entries[logged] is the
    // logout itself and the last one is the success page, whose 200 is what the library reports.
    EXPECT_EQ(entries.back().status, row.status);

    // Rows without a field may answer with a page instead of JSON, so their body is not parsed.
    if (*row.field != '\0') {
      JSONDocument doc;
      doc.Parse(body.data(), body.size());
      ASSERT_FALSE(doc.HasParseError()) << body;
      const std::string text = FieldText(doc, row.field);
      if (row.value[0] == '@') {
        EXPECT_NE(text, "<missing>") << row.field << " in " << body;
        // Skips the "@": the value "@root" stores the text as vars_["root"], which later rows
        // write as "{root}".
        vars_[row.value + 1] = text;
      } else {
        EXPECT_EQ(text, Expand(row.value)) << row.field << " in " << body;
      }
    }
    // The text need only occur somewhere in the header. "{success}?code=" thus matches a Location
    // whose code the test cannot know beforehand.
    if (*row.header != '\0') {
      std::string value;
      request->GetResponseHeader(&value, row.header);
      EXPECT_NE(value.find(Expand(row.header_text)), std::string::npos) << row.header << ": " << value;
    }

    // Compared with what Discover wrote at the start of the row: the migration header must clear
    // the bases and the root folder id, while plain 401, 404 and 409 answers must leave them.
    const COrviaDataManager::Fields after = COrviaDataManager::GetInstance()->Snapshot();
    if (row.mode == kMigrationFault) {
      EXPECT_EQ(after.discovered, 0);
      EXPECT_TRUE(after.send_api_base.empty());
      EXPECT_TRUE(after.upload_base.empty());
      EXPECT_TRUE(after.root_folder_id.empty());
      EXPECT_EQ(after.access_token, vars_["token"]);  // the session is kept
    } else {
      EXPECT_EQ(after.discovered, 1) << "only the migration header drops the bases";
    }
  }
  // The scripted fault was used up, so the 403 came from it and none is left waiting.
  EXPECT_EQ(server_->faults().Size(), 0u);
}

// Each request opens a connection of its own; after the first, each resumes
// the TLS session of the one before.
TEST_F(ServicesViaManagerTest, RequestsResumeTheServersTlsSession) {
  // Traced through: the grant in SetUp makes the session, and each of the three requests then
  // resumes one, so the count grows by 3 and not by 2.
  constexpr int kRequests = 3;
  // Read after SetUp, so only resumptions made by the loop are counted.
  const long before = server_->ResumedSessions();
  for (int i = 0; i < kRequests; ++i) {
    // The request is destroyed at the end of each pass, before the next one is made, so resumption
    // cannot depend on an earlier request object staying alive.
    std::unique_ptr<CHttpRequest> request = Make("GET", "/update/v1/check?version=25.0.0", {}, "");
    ASSERT_EQ(request->Send(0), 200u);
  }
  EXPECT_EQ(server_->ResumedSessions() - before, kRequests);  // SetUp's grant made the first session
}

}  // namespace
