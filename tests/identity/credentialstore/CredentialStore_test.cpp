/*
 * Tests how accounts are named, packed, sealed and kept in the registry, starting with the digest,
 * Base64 and blob helpers the records are built on. RawData and Open look at what Save wrote
 * without going through Load, while Seal and WriteRaw plant records that Save would not write, so
 * each direction is checked apart from the other. An account's host and key select both the value
 * name and the entropy, so a loading account must carry the same pair as the saved one. The
 * fixture sets the V3 host before the settings are first read and empties both registry keys
 * before each test.
 */
#include "identity/CredentialStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "identity/Base64Bytes.h"
#include "identity/MD5.h"
#include "identity/ServiceSettings.h"
#include "runtime/base/KQException.h"
#include "runtime/settings/RegistrySettings.h"
#include "tests/support/FaultHooks.h"
#include "tests/support/RegistryTestUtil.h"
#include "tests/support/TestEnvironment.h"

namespace {

namespace fs = std::filesystem;

const std::u16string kRoot = u"Software\\Brevant\\Brevant Synchronizer\\ZD";
const std::u16string kV4 = kRoot + u"\\CredentialsV4";

std::string Utf8(const KQString& text) { return KQString(text).getUtf8(); }
// Widens byte by byte, which is right for ASCII only; UTF-8 sequences would come out as separate
// characters.
std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }
std::string Hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

// Sets just the host and key, fields 0 and 1, which identify a record; the other fields stay as
// constructed.
StoredAccount Account(const char* host, const char* key = "FolinarHub") {
  StoredAccount a;
  a.at(StoredAccount::kServiceHost) = KQString(host);
  a.at(StoredAccount::kServiceKey) = KQString(key);
  return a;
}

// Fields 2 to 30 all "keep": what a failed load must leave.
StoredAccount Preset(const char* host) {
  StoredAccount a = Account(host);
  for (size_t i = 2; i < StoredAccount::kFieldCount; ++i) a.at(i) = KQString("keep");
  return a;
}

// Starts at field 2 because host and key are what the caller looks up by, not what a load fills
// in.
bool AllKept(const StoredAccount& a) {
  for (size_t i = 2; i < StoredAccount::kFieldCount; ++i) {
    if (Utf8(a.at(i)) != "keep") return false;
  }
  return true;
}

std::string ValueName(const StoredAccount& a) { return Utf8(CredentialStore::MakeValueName(a)); }

// The raw registry text of an account's value.
std::string RawData(const StoredAccount& a) {
  win::HKEY key = nullptr;
  // Only CredentialsV4 is opened, so an account stored under CredentialsV3 gives an empty string
  // here.
  if (win::RegOpenKeyExW(win::HKEY_CURRENT_USER, kV4.c_str(), 0, win::KEY_QUERY_VALUE, &key) != 0) return "";
  const std::u16string name = u"t" + Wide(ValueName(a));
  std::u16string text(4096, u'\0');
  // Registry sizes are in bytes, two per UTF-16 unit: the buffer offers 8192. A value that does
  // not fit fails the query and also reads as empty.
  uint32_t size = static_cast<uint32_t>(text.size() * 2);
  const bool ok = win::RegQueryValueExW(key, name.c_str(), nullptr, nullptr, reinterpret_cast<uint8_t*>(text.data()),
                                        &size) == 0;
  win::RegCloseKey(key);
  if (!ok) return "";
  // Drops the stored terminating NUL: a text of 24 characters takes 50 bytes, and 50 / 2 - 1 gives
  // 24 again.
  text.resize(size / 2 - 1);
  return std::string(text.begin(), text.end());
}

// Writes under the name made from this account's host and key, whatever pair the data was sealed
// for; the rejection test uses that to move a record.
void WriteRaw(const StoredAccount& a, const std::string& data) {
  nimbrel::test::SetText(win::HKEY_CURRENT_USER, kV4, u"t" + Wide(ValueName(a)), Wide(data));
}

// Protects `clear` for the account's key pair, as the store does.
std::string Seal(const StoredAccount& a, const std::string& clear) {
  // The entropy comes from the account, so data sealed for one host and key does not open for
  // another pair.
  DataBlob entropy;
  CredentialStore::MakeEntropy(a, &entropy);
  DataBlob in;
  in.SetData(reinterpret_cast<const uint8_t*>(clear.data()), clear.size());
  DataBlob out;
  EXPECT_TRUE(win::CryptProtectData(in.Raw(), u"Folinar Credential", entropy.Raw(), nullptr, nullptr, 0,
                                    out.PrepareOutput()));
  std::string text(Base64EncodedLength(out.size()), '\0');
  Base64EncodeBytes(out.data(), out.size(), text.data());
  return text;
}

// The reverse of Seal. Data that cannot be decrypted gives an empty string, as does an empty
// record, so callers compare with the expected text.
std::string Open(const StoredAccount& a, const std::string& data) {
  std::vector<uint8_t> sealed;
  EXPECT_TRUE(Base64DecodeBytes(data.data(), data.size(), &sealed));
  DataBlob in;
  in.SetData(sealed.data(), sealed.size());
  DataBlob entropy;
  CredentialStore::MakeEntropy(a, &entropy);
  DataBlob out;
  if (!win::CryptUnprotectData(in.Raw(), nullptr, entropy.Raw(), nullptr, nullptr, 0, out.PrepareOutput())) return "";
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

// Puts a NUL after each text, the last one included: "a" and "b" become four bytes.
std::string Packed(std::initializer_list<std::string> texts) {
  std::string out;
  for (const std::string& t : texts) out.append(t).push_back('\0');
  return out;
}

class CredentialStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nimbrel::test::ClearProductKeys();
    // Has to be written before the GetInstance call below, because the settings are read once per
    // process. This host is the one that KeyName maps to CredentialsV3.
    WriteRegistryStrings(u"ServiceDefaults", {{u"tAccountHostV3", u"auth3.example.test"}});
    ServiceSettings::GetInstance();  // read once, now
  }
  void SetUp() override {
    win::RegDeleteTreeW(win::HKEY_CURRENT_USER, (kRoot + u"\\CredentialsV4").c_str());
    win::RegDeleteTreeW(win::HKEY_CURRENT_USER, (kRoot + u"\\CredentialsV3").c_str());
  }
  // Runs even after a failed assertion has ended the test body, so an injected registry failure
  // cannot reach the next test.
  void TearDown() override { win::testing::SetRegistryFaultHook(nullptr); }
};

TEST(MD5Test, Rfc1321Vectors) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, digest] : cases) {
    // Whole, and fed in uneven pieces across the 64-byte blocks.
    for (size_t piece : {text.size() + 1, size_t{1}, size_t{7}, size_t{63}}) {
      MD5Context md5;
      MD5Init(&md5);
      for (size_t at = 0; at < text.size(); at += piece) {
        MD5Update(&md5, reinterpret_cast<const uint8_t*>(text.data()) + at, std::min(piece, text.size() - at));
      }
      MD5Final(&md5);
      EXPECT_EQ(Hex(md5.digest, 16), digest) << '"' << text << "\" in pieces of " << piece;
    }
  }
}

TEST(Base64BytesTest, EncodeAndStrictDecode) {
  const std::pair<std::string, std::string> vectors[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [clear, text] : vectors) {
    std::string encoded(Base64EncodedLength(clear.size()), '?');
    Base64EncodeBytes(reinterpret_cast<const uint8_t*>(clear.data()), clear.size(), encoded.data());
    EXPECT_EQ(encoded, text);
    std::vector<uint8_t> back;
    ASSERT_TRUE(Base64DecodeBytes(text.data(), text.size(), &back)) << text;
    EXPECT_EQ(std::string(back.begin(), back.end()), clear);
  }
  // Padding may be left out. "+/+/" is the values 62, 63, 62, 63, the end of the standard
  // alphabet, and their 24 bits regroup to FB FF BF.
  const std::pair<const char*, const char*> unpadded[] = {{"Zg", "f"}, {"Zm8", "fo"}, {"+/+/", "\xfb\xff\xbf"}};
  for (const auto& [text, clear] : unpadded) {
    std::vector<uint8_t> back;
    ASSERT_TRUE(Base64DecodeBytes(text, std::strlen(text), &back)) << text;
    EXPECT_EQ(std::string(back.begin(), back.end()), clear);
  }
  // A single leftover symbol, as in "Z" or "Zm9vY", holds 6 bits, too few for a byte. The others
  // have a foreign character, a line break, or padding that is misplaced or too long.
  for (const char* bad : {"Z", "Zm9vY", "Zm9v!A==", "Zm=v", "Zg===", "====", "Zm9v\n", "Zg=A"}) {
    // Starts with one byte so that the check for empty shows a failed decode clears its output.
    std::vector<uint8_t> back = {1};
    EXPECT_FALSE(Base64DecodeBytes(bad, std::strlen(bad), &back)) << bad;
    EXPECT_TRUE(back.empty());
  }
}

TEST(DataBlobTest, CopiesTextsAndRefusesEmbeddedNuls) {
  DataBlob blob;
  blob.SetFromText(KQString(u"h\u00E9"));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob.data()), blob.size()), "h\xC3\xA9");
  EXPECT_EQ(Utf8(blob.ToText()), "h\xC3\xA9");
  blob.PackTwo(KQString("a"), KQString(u"b"));
  // The length is given because the literal contains NULs and would otherwise end after "a".
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob.data()), blob.size()), std::string("a\0b\0", 4));
  // NUL is the separator, so one inside a text would split it in two when read back and shift the
  // texts after it.
  EXPECT_THROW(blob.PackTwo(KQString("a"), KQString("b\0c", 3)), KQException);
  blob.Free();
  EXPECT_EQ(blob.size(), 0u);
  EXPECT_EQ(blob.data(), nullptr);
}

TEST_F(CredentialStoreTest, ValueNamesAndKeys) {
  // A fixed name, 24 characters for 16 bytes in Base64. Deriving it differently would leave
  // records already stored under the old names unreachable.
  EXPECT_EQ(ValueName(Account("auth.example.test")), "5uYF95NlWxlQtO4FpUHIZQ==");
  // Any form of the same text names the same value.
  StoredAccount wide;
  wide.at(0) = KQString(u"auth.example.test");
  wide.at(1) = KQString(u"FolinarHub");
  EXPECT_EQ(ValueName(wide), "5uYF95NlWxlQtO4FpUHIZQ==");
  EXPECT_NE(ValueName(Account("auth.example.test", "FolinarHub2")), ValueName(Account("auth.example.test")));

  // Only the exact spelling of the configured host selects CredentialsV3; the comparison is
  // case-sensitive, as the upper-case variant shows.
  EXPECT_EQ(Utf8(CredentialStore::KeyName(Account("auth3.example.test"))), "CredentialsV3");
  EXPECT_EQ(Utf8(CredentialStore::KeyName(Account("AUTH3.example.test"))), "CredentialsV4");
  EXPECT_EQ(Utf8(CredentialStore::KeyName(Account("auth.example.test"))), "CredentialsV4");

  CredentialStore::Save(Account("auth.example.test"));
  EXPECT_NE(RawData(Account("auth.example.test")), "");
  win::HKEY key = nullptr;
  ASSERT_EQ(win::RegOpenKeyExW(win::HKEY_CURRENT_USER, kV4.c_str(), 0, win::KEY_QUERY_VALUE, &key), 0);
  // Passing no data buffer asks just for the size, which is enough to prove that the value exists
  // under its literal name.
  uint32_t size = 0;
  EXPECT_EQ(win::RegQueryValueExW(key, u"t5uYF95NlWxlQtO4FpUHIZQ==", nullptr, nullptr, nullptr, &size), 0);
  win::RegCloseKey(key);

  StoredAccount v3 = Account("auth3.example.test");
  v3.at(StoredAccount::kEmail) = KQString("v3@example.test");
  CredentialStore::Save(v3);
  StoredAccount back = Account("auth3.example.test");
  ASSERT_TRUE(CredentialStore::Load(&back));
  EXPECT_EQ(Utf8(back.at(StoredAccount::kEmail)), "v3@example.test");
  EXPECT_EQ(RawData(v3), "") << "not below CredentialsV4";
}

TEST_F(CredentialStoreTest, PackingOrderBothWays) {
  // 29 distinct texts: "f<field>".
  StoredAccount account = Account("auth.example.test");
  // A different text in each field makes any swap visible.
  for (size_t i = 2; i < StoredAccount::kFieldCount; ++i) account.at(i) = KQString(("f" + std::to_string(i)).c_str());
  // The packing order is not the field order: field 5 comes before 4, and 26 and 27 follow 30.
  // Stored records depend on it, so a change here would load old texts into the wrong fields.
  const std::string expected =
      Packed({"f2", "f3", "f5", "f4", "f6", "f7", "f8", "f9", "f10", "f11", "f12", "f13", "f14", "f15", "f16",
              "f17", "f18", "f19", "f20", "f21", "f22", "f23", "f24", "f25", "f28", "f29", "f30", "f26", "f27"});
  CredentialStore::Save(account);
  EXPECT_EQ(Open(account, RawData(account)), expected);

  // A record written elsewhere in that order loads into the right fields.
  WriteRaw(account, Seal(account, expected));
  StoredAccount back = Account("auth.example.test");
  ASSERT_TRUE(CredentialStore::Load(&back));
  for (size_t i = 2; i < StoredAccount::kFieldCount; ++i) EXPECT_EQ(Utf8(back.at(i)), "f" + std::to_string(i));
  EXPECT_EQ(Utf8(back.at(0)), "auth.example.test");
}

TEST_F(CredentialStoreTest, RejectedRecordsLoadAsFalseAndTouchNothing) {
  const StoredAccount a = Account("auth.example.test");
  StoredAccount withMail = a;
  withMail.at(StoredAccount::kEmail) = KQString("a@example.test");
  CredentialStore::Save(withMail);
  // The lookup works with the plain account because the mail address plays no part in the value
  // name.
  const std::string good = RawData(a);
  ASSERT_FALSE(good.empty());
  std::vector<uint8_t> sealed;
  ASSERT_TRUE(Base64DecodeBytes(good.data(), good.size(), &sealed));
  // One changed bit, encoded again below, keeps the Base64 valid, so the refusal has to come from
  // decryption and not from the decoder.
  sealed[sealed.size() / 2] ^= 0x01;
  std::string flipped(Base64EncodedLength(sealed.size()), '\0');
  Base64EncodeBytes(sealed.data(), sealed.size(), flipped.data());

  struct Case {
    const char* what;
    std::string data;  // written under the loading account's name
    const char* host;  // the loading account
  };
  const Case cases[] = {
      {"not Base64", "not base64!", "auth.example.test"},
      {"Base64 of garbage", "Zm9vYmFy", "auth.example.test"},
      {"a flipped ciphertext byte", flipped, "auth.example.test"},
      {"moved under another pair's name", good, "other.example.test"},
      {"empty", "", "auth.example.test"},
  };
  // The moved record is intact but sealed with another pair's entropy. Each target is preset, so a
  // load that filled some fields before failing would show.
  for (const Case& c : cases) {
    StoredAccount target = Preset(c.host);
    WriteRaw(target, c.data);
    // Starts as true, so a load that throws also fails the check after it.
    bool loaded = true;
    EXPECT_NO_THROW(loaded = CredentialStore::Load(&target)) << c.what;
    EXPECT_FALSE(loaded) << c.what;
    EXPECT_TRUE(AllKept(target)) << c.what;
  }
  StoredAccount missing = Preset("missing.example.test");
  EXPECT_FALSE(CredentialStore::Load(&missing));
  EXPECT_TRUE(AllKept(missing));

  // Another user's key: the record was sealed under a key this user does not hold.
  WriteRaw(a, good);
  const fs::path keyFile = nimbrel::test::TestRoot() / "config" / "brevant" / "dpapi.key";
  std::string original;
  {
    std::ifstream in(keyFile, std::ios::binary);
    original.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Confirms that the file read is the whole key before it is overwritten.
  ASSERT_EQ(original.size(), 32u);
  std::string other = original;
  // XOR with a nonzero constant changes each byte and keeps the length at 32, so the key is wrong
  // but not malformed.
  for (char& c : other) c = static_cast<char>(c ^ 0x5A);
  {
    // The inner scope closes the stream, which gets the new key onto disk before Load reads it.
    std::ofstream out(keyFile, std::ios::binary | std::ios::trunc);
    out << other;
  }
  StoredAccount target = Preset("auth.example.test");
  EXPECT_FALSE(CredentialStore::Load(&target));
  EXPECT_TRUE(AllKept(target));
  {
    std::ofstream out(keyFile, std::ios::binary | std::ios::trunc);
    out << original;
  }
  // With the old key back the same record loads, which shows that the key alone caused the
  // refusal. Tests that run later need the key restored as well.
  ASSERT_TRUE(CredentialStore::Load(&target));
  EXPECT_EQ(Utf8(target.at(StoredAccount::kEmail)), "a@example.test");
}

TEST_F(CredentialStoreTest, ShortAndLongRecords) {
  const std::string big(200000, 'x');
  std::vector<std::string> thirtyOne;
  for (int i = 0; i < 31; ++i) thirtyOne.push_back("t" + std::to_string(i));
  struct Case {
    const char* what;
    std::vector<std::string> texts;  // in packing order
    bool lastUnterminated;
  };
  const Case cases[] = {
      {"empty record", {}, false},
      {"three texts", {"mail", "three", "kind"}, false},
      {"last text without its NUL", {"mail", "thr"}, true},
      {"empty texts count", {"", "", "z"}, false},
      {"a long text", {big}, false},
      {"texts past the 29th are ignored", thirtyOne, false},
  };
  for (const Case& c : cases) {
    std::string clear;
    for (const std::string& t : c.texts) clear.append(t).push_back('\0');
    // Removes the final NUL, so it needs a case with at least one text; on an empty record there
    // would be nothing to pop.
    if (c.lastUnterminated) clear.pop_back();
    StoredAccount target = Preset("auth.example.test");
    WriteRaw(target, Seal(target, clear));
    ASSERT_TRUE(CredentialStore::Load(&target)) << c.what;
    // Fields the record does not reach must keep their preset. The texts "mail", "three", "kind"
    // land in fields 2, 3 and 5, and field 4 still says "keep"; an empty text does overwrite.
    std::vector<std::string> expected(StoredAccount::kFieldCount, "keep");
    // Stops at 29, the number of packed fields: of t0 to t30, the last two have no field and are
    // dropped.
    for (size_t i = 0; i < c.texts.size() && i < 29; ++i) expected[CredentialStore::kPackingOrder[i]] = c.texts[i];
    for (size_t i = 2; i < StoredAccount::kFieldCount; ++i) {
      EXPECT_EQ(Utf8(target.at(i)), expected[i]) << c.what << ", field " << i;
    }
  }
}

TEST_F(CredentialStoreTest, TextsRoundTripAndEmbeddedNulsAreRefused) {
  StoredAccount account = Account("auth.example.test");
  // Covers a two-byte UTF-8 character and one outside the basic plane, which is a surrogate pair
  // in UTF-16 and four bytes in UTF-8.
  account.at(StoredAccount::kEmail) = KQString(u"Jos\u00E9@example.test \U0001F600");
  account.at(StoredAccount::kAccessToken) = KQString("token-1");
  CredentialStore::Save(account);
  const std::string before = RawData(account);

  StoredAccount withNul = account;
  // The explicit length, 6, carries the NUL into the text; without it the text would end at "tok".
  // The wide form and the service key are tried the same way.
  withNul.at(StoredAccount::kAccessToken) = KQString("tok\0en", 6);
  EXPECT_THROW(CredentialStore::Save(withNul), KQException);
  withNul.at(StoredAccount::kAccessToken) = KQString(u"tok\0en", 6);
  EXPECT_THROW(CredentialStore::Save(withNul), KQException);
  StoredAccount keyWithNul = Account("auth.example.test");
  keyWithNul.at(StoredAccount::kServiceKey) = KQString("Folinar\0Hub", 11);
  EXPECT_THROW(CredentialStore::Save(keyWithNul), KQException);
  // Compares with the data from before the refused saves, so the refusal has to come ahead of the
  // registry write.
  EXPECT_EQ(RawData(account), before) << "nothing was written";

  StoredAccount back = Account("auth.example.test");
  ASSERT_TRUE(CredentialStore::Load(&back));
  EXPECT_EQ(Utf8(back.at(StoredAccount::kEmail)), "Jos\xC3\xA9@example.test \xF0\x9F\x98\x80");
  EXPECT_EQ(Utf8(back.at(StoredAccount::kAccessToken)), "token-1");
}

TEST_F(CredentialStoreTest, SaveReplacesAndRemoveReportsFailures) {
  StoredAccount account = Account("auth.example.test");
  account.at(StoredAccount::kAccessToken) = KQString("first");
  CredentialStore::Save(account);
  account.at(StoredAccount::kAccessToken) = KQString("second");
  CredentialStore::Save(account);
  StoredAccount back = Account("auth.example.test");
  ASSERT_TRUE(CredentialStore::Load(&back));
  EXPECT_EQ(Utf8(back.at(StoredAccount::kAccessToken)), "second");

  // Makes the registry write fail: Save must throw and leave "second" in place, which the load
  // after the failed Remove confirms.
  win::testing::SetRegistryFaultHook(nimbrel::test::FailCalls(win::ERROR_ACCESS_DENIED, {"RegSetValueExW"}, 1));
  account.at(StoredAccount::kAccessToken) = KQString("third");
  EXPECT_THROW(CredentialStore::Save(account), KQException);
  // Replaces the previous hook and fails one delete only; the Remove further down succeeds with
  // this hook still installed.
  win::testing::SetRegistryFaultHook(nimbrel::test::FailCalls(win::ERROR_ACCESS_DENIED, {"RegDeleteValueW"}, 1));
  EXPECT_FALSE(CredentialStore::Remove(account));
  ASSERT_TRUE(CredentialStore::Load(&back));
  EXPECT_EQ(Utf8(back.at(StoredAccount::kAccessToken)), "second");

  EXPECT_TRUE(CredentialStore::Remove(account));
  EXPECT_FALSE(CredentialStore::Load(&back));
  EXPECT_TRUE(CredentialStore::Remove(account)) << "nothing left is success too";
}

TEST_F(CredentialStoreTest, DecryptFailuresThrowFromDeserialize) {
  StoredAccount account = Preset("auth.example.test");
  // Caught by hand to compare the message, which EXPECT_THROW cannot do. Load reports the same
  // data as false instead of throwing.
  try {
    CredentialStore::Deserialize(&account, "Zm9vYmFy");
    ADD_FAILURE() << "no exception";
  } catch (const KQException& e) {
    EXPECT_EQ(Utf8(e.getMessage()), "Unable to decrypt data");
  }
  // Text that is not Base64 throws as well, and after both failures the preset fields are
  // unchanged.
  EXPECT_THROW(CredentialStore::Deserialize(&account, "***"), KQException);
  EXPECT_TRUE(AllKept(account));
}

}  // namespace
