// Parse throughput of JSONDocument beside RapidJSON's DOM and nlohmann::json,
// on three generated inputs. Each figure is the best of several timed rounds
// of parsing and freeing the tree; MB is 10^6 bytes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>

#include "runtime/json/JSONDocument.h"

namespace {

// A storage answer of about 5 KB: user, limits and a page of assets.
std::string ServiceAnswer() {
  std::string s =
      "{\"user\":{\"id\":\"6f1c2a9e-7d44-4b1e-9a0f-2c3d4e5f6a7b\",\"name\":\"Ada Example\","
      "\"email\":\"ada@example.test\",\"locale\":\"en_US\",\"storage\":{\"used\":734003200,"
      "\"quota\":2147483648}},\"limits\":{\"send_to_individuals\":true,\"send_audio_video\":false,"
      "\"audio_video_extensions\":[\"mp3\",\"mp4\",\"mov\",\"wav\",\"avi\"],\"max_recipients\":50},"
      "\"assets\":[";
  for (int i = 0; s.size() < 4800; ++i) {
    if (i) s += ',';
    std::string n = std::to_string(i);
    s += "{\"asset_id\":\"urn:asset:" + n + "-a1b2c3d4\",\"name\":\"Quarterly report " + n +
         ".pdf\",\"size\":" + std::to_string(100000 + i * 7919) +
         ",\"created\":\"2024-03-1" + std::to_string(i % 10) +
         "T10:22:33Z\",\"shared\":" + (i % 2 ? "true" : "false") +
         ",\"ratio\":0." + std::to_string(i * 37 % 1000) + ",\"public_link\":\"https://share.example.test/l/" + n +
         "\"}";
  }
  s += "],\"next\":null}";
  return s;
}

// About 1 MB: an array of flat file records.
std::string ArrayOfObjects() {
  std::string s = "[";
  for (int i = 0; s.size() < 1000000; ++i) {
    if (i) s += ",\n";
    std::string n = std::to_string(i);
    s += "{\"id\":" + n + ",\"name\":\"attachment_" + n + ".docx\",\"folder\":\"/Mail/Sent/2024\",\"bytes\":" +
         std::to_string(i * 104729 % 50000000) + ",\"mime\":\"application/octet-stream\",\"review\":" +
         (i % 3 ? "false" : "true") + ",\"score\":" + std::to_string(i % 100) + ".25,\"tags\":[\"mail\",\"q" +
         std::to_string(i % 4) + "\"]}";
  }
  s += "]";
  return s;
}

// About 1 MB of strings dense with escapes: quotes, control characters,
// accented letters and emoji written as \u escapes.
std::string EscapeHeavy() {
  std::string s = "[";
  for (int i = 0; s.size() < 1000000; ++i) {
    if (i) s += ',';
    s += "\"line\\t" + std::to_string(i) +
         "\\n\\\"quoted\\\" caf\\u00e9 \\u20ac5 \\ud83d\\ude00 C:\\\\Mail\\\\file\\u0020name\\r\\n\\/end\"";
  }
  s += "]";
  return s;
}

using Parser = bool (*)(const std::string&);

// Rounds alternate between the parsers, so that a slower spell of a shared
// machine falls on all of them alike; each keeps its best round.
void Throughputs(const std::string& text, const Parser (&parsers)[3], double (&best)[3]) {
  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < 3; ++i) {
    best[i] = 0;
    if (!parsers[i](text)) {
      std::fprintf(stderr, "bench_json: a parser refused the input\n");
      std::exit(1);
    }
  }
  for (int round = 0; round < 15; ++round) {
    for (int i = 0; i < 3; ++i) {
      size_t runs = 0;
      auto start = Clock::now();
      std::chrono::duration<double> elapsed{};
      do {
        parsers[i](text);
        ++runs;
        elapsed = Clock::now() - start;
      } while (elapsed.count() < 0.04);
      double rate = static_cast<double>(text.size()) * static_cast<double>(runs) / elapsed.count() / 1e6;
      if (rate > best[i]) best[i] = rate;
    }
  }
}

bool ParseOurs(const std::string& text) {
  JSONDocument doc;
  doc.Parse(text.data(), text.size());
  return !doc.HasParseError();
}

bool ParseRapid(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.data(), text.size());
  return !doc.HasParseError();
}

bool ParseNlohmann(const std::string& text) {
  nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  return !doc.is_discarded();
}

}  // namespace

int main() {
  const struct {
    const char* name;
    std::string text;
  } inputs[] = {
      {"service answer 5KB", ServiceAnswer()},
      {"array of objects 1MB", ArrayOfObjects()},
      {"escape-heavy 1MB", EscapeHeavy()},
  };
  for (const auto& input : inputs) {
    const Parser parsers[3] = {ParseOurs, ParseRapid, ParseNlohmann};
    double rate[3];
    Throughputs(input.text, parsers, rate);
    std::printf("json %s: ours %.0f MB/s, rapidjson %.0f MB/s, nlohmann %.0f MB/s\n", input.name, rate[0], rate[1],
                rate[2]);
  }
  return 0;
}
