// Registry and credential throughput: values read and written per second
// through RegistryPreferenceStore and the product settings functions, and
// accounts saved and loaded per second through the credential store. Runs
// against a private registry in a fresh temporary folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "identity/CredentialStore.h"
#include "identity/RegistryPreferenceStore.h"
#include "runtime/settings/RegistrySettings.h"

namespace {

const KQString kValue(std::string(64, 'v').c_str());

StoredAccount TypicalAccount() {
  StoredAccount a;
  // BM_CredentialLoad fills in only this host and the key below before it loads, so both places
  // must keep the same two values.
  a.at(StoredAccount::kServiceHost) = KQString("auth.example.test");
  a.at(StoredAccount::kServiceKey) = KQString("FolinarHub");
  a.at(StoredAccount::kEmail) = KQString("user@example.test");
  a.at(StoredAccount::kAuthPlaceholder) = KQString("StoredRemoteId");
  a.at(StoredAccount::kKind) = KQString("RMT_TOLOMA");
  a.at(StoredAccount::kSaveTime) = KQString("1767225600");
  // Tokens of the size the identity service issues.
  a.at(StoredAccount::kAccessToken) = KQString(std::string(1200, 'a').c_str());
  // The expiries have three more digits than kSaveTime; read as milliseconds against its seconds,
  // this one falls 3600 s after the save.
  a.at(StoredAccount::kAccessExpiry) = KQString("1767229200000");
  a.at(StoredAccount::kRefreshToken) = KQString(std::string(900, 'r').c_str());
  a.at(StoredAccount::kRefreshExpiry) = KQString("1768435200000");
  a.at(StoredAccount::kDeviceToken) = KQString(std::string(600, 'd').c_str());
  a.at(StoredAccount::kDeviceExpiry) = KQString("1798761600000");
  a.at(StoredAccount::kDeviceId) = KQString("0f8fad5b-d9cb-469f-a165-70867728950e");
  return a;
}

void BM_StoreGetText(benchmark::State& state) {
  RegistryPreferenceStore store{KQString("Bench")};
  // Stored before the timed loop, so the reads find a value even when this benchmark is the only
  // one selected.
  store.SetText(KQString("Value"), kValue);
  for (auto _ : state) benchmark::DoNotOptimize(store.GetText(KQString("Value"), KQString()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreGetText);

void BM_StoreSetText(benchmark::State& state) {
  RegistryPreferenceStore store{KQString("Bench")};
  // Name and value are the same each pass, so from the second pass on this overwrites an equal
  // value.
  for (auto _ : state) store.SetText(KQString("Value"), kValue);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreSetText);

// The way callers use it: a store on the stack for one read.
void BM_StoreOpenReadClose(benchmark::State& state) {
  // A temporary store that ends with this statement, so the loop does not run beside a store this
  // function still holds.
  RegistryPreferenceStore{KQString("Bench")}.SetText(KQString("Value"), kValue);
  for (auto _ : state) {
    // Construction and destruction are timed here; the gap to BM_StoreGetText, which keeps one
    // store for the whole loop, is their cost.
    RegistryPreferenceStore store{KQString("Bench")};
    benchmark::DoNotOptimize(store.GetText(KQString("Value"), KQString()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreOpenReadClose);

void BM_SettingsReadString(benchmark::State& state) {
  WriteRegistryStrings(u"Bench", {{u"tValue", std::u16string(64, u'v')}});
  std::u16string out;
  for (auto _ : state) benchmark::DoNotOptimize(ReadRegistryString(u"Bench", u"tValue", out));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SettingsReadString);

void BM_SettingsWriteStrings(benchmark::State& state) {
  const std::map<std::u16string, std::u16string> values = {{u"tValue", std::u16string(64, u'v')}};
  for (auto _ : state) benchmark::DoNotOptimize(WriteRegistryStrings(u"Bench", values));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SettingsWriteStrings);

void BM_CredentialSave(benchmark::State& state) {
  const StoredAccount account = TypicalAccount();
  for (auto _ : state) CredentialStore::Save(account);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CredentialSave);

void BM_CredentialLoad(benchmark::State& state) {
  CredentialStore::Save(TypicalAccount());
  for (auto _ : state) {
    // Starts blank each pass, so no field from an earlier load remains; setting the host and key
    // is timed along with the load.
    StoredAccount account;
    account.at(StoredAccount::kServiceHost) = KQString("auth.example.test");
    account.at(StoredAccount::kServiceKey) = KQString("FolinarHub");
    if (!CredentialStore::Load(&account)) state.SkipWithError("load failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CredentialLoad);

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the six X characters in `dir` itself, so
  // from then on it holds the real folder name.
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/bench_store-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return 1;
  // Must come before the benchmarks run: the registry is to live under the new folder, not in the
  // user's own configuration.
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // The error_code form reports a failed removal without throwing, so the exit status stays 0.
  std::filesystem::remove_all(dir, ec);
  return 0;
}
