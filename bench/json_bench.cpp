// Decoding and encoding a settings document of 10,000 locations with the JSON
// form, beside a general DOM library parsing and dumping the same bytes.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include "accountsettings/settings.h"

namespace {

using quellor::accountsettings::QuellorServer;
using quellor::accountsettings::Settings;
namespace jsonform = quellor::jsonform;

// Builds the same document on every run, since each varying field is computed from the index
// alone. Some strings hold non-ASCII letters, ampersands or angle brackets, so the codecs meet
// more than plain ASCII letters.
Settings MakeSettings() {
  static const char* const kRegions[] = {"Europe", "North America", "Asia Pacific",
                                         "S\u00fcdamerika", "Africa & Middle East"};
  static const char* const kCountries[] = {"NL", "US", "JP", "BR", "ZA", "DE", "SE"};
  Settings s;
  s.Confirmed = true;
  s.Faq = "https://support.quellor.example/vpn/faq";
  s.Realm = 1;
  s.Registry.ControlPanel = "https://panel.quellor.example/?lang=en&src=linux";
  s.Registry.SupportEmail = "support@quellor.example";
  s.UserEmail = "user@example.org";
  s.UserId = "a7c1e0f2-5b1d-4f0e-9a3c-2d8e6b4f1a90";
  s.Vpn.AccountLevel = "premium";
  s.Vpn.Protocols = std::vector<std::string>{"pptp", "openvpn-160", "openvpn-256"};
  auto& list = s.Vpn.Locations.emplace();
  list.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    QuellorServer q;
    const std::string n = std::to_string(i);
    // Must be set before Hostname, which reads it back. For i = 8, 8 % 7 is 1, giving "US" and
    // "srv8.US.quellor.example".
    q.CountryCode = kCountries[i % 7];
    q.Hostname = "srv" + n + "." + q.CountryCode + ".quellor.example";
    q.IP = "10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".1";
    q.Latitude = -90.0f + static_cast<float>(i % 1800) * 0.1003f;
    // The uneven step gives numbers with several decimals, which cost more to parse and print than
    // whole degrees: i = 1 gives about -179.9003.
    q.Longitude = -180.0f + static_cast<float>(i % 3600) * 0.0997f;
    q.Name = "Location " + n + (i % 3 == 0 ? " <Streaming>" : "");
    q.Protocols = std::vector<std::string>{"openvpn-256", "pptp"};
    // The remainder is at most 99, so the narrowing to eight signed bits loses nothing.
    q.Rank = static_cast<std::int8_t>(i % 100);
    q.Region = kRegions[i % 5];
    list.push_back(std::move(q));
  }
  return s;
}

// Built on the first call and shared by the benchmarks after that. They call it ahead of their
// timed loops so that building the list is not measured.
const Settings& Data() {
  static const Settings s = MakeSettings();
  return s;
}

// Both decoders read this one text, and the byte rates of the compact cases are all based on its
// length.
const std::string& Compact() {
  static const std::string text = jsonform::Write(Data());
  return text;
}

// Call it after the loop, when iterations() multiplied by the size of one document is the total
// handled.
void SetBytes(benchmark::State& state, std::size_t n) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_Decode_JsonForm(benchmark::State& state) {
  const std::string& text = Compact();
  for (auto _ : state) {
    // A fresh record for each pass, so no pass reuses storage or values from the one before. Its
    // construction and destruction are part of the measured time.
    Settings s;
    const quellor::Error err = jsonform::Read(text, s);
    // A failed read marks the run as an error, so a quick failure cannot pass for a fast decode.
    if (!err.ok()) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(s);
  }
  SetBytes(state, text.size());
}
BENCHMARK(BM_Decode_JsonForm)->Unit(benchmark::kMillisecond);

void BM_Decode_Nlohmann(benchmark::State& state) {
  const std::string& text = Compact();
  for (auto _ : state) {
    // Stops at the generic DOM and fills no Settings, so it does less than the case above. Bad
    // input would throw here, which is why no result is checked.
    nlohmann::json j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  SetBytes(state, text.size());
}
BENCHMARK(BM_Decode_Nlohmann)->Unit(benchmark::kMillisecond);

void BM_Encode_JsonForm(benchmark::State& state) {
  const Settings& s = Data();
  for (auto _ : state) {
    std::string out = jsonform::Write(s);
    benchmark::DoNotOptimize(out);
  }
  // The loop makes the same call on the same data as Compact(), so that text's length is also the
  // length of each output.
  SetBytes(state, Compact().size());
}
BENCHMARK(BM_Encode_JsonForm)->Unit(benchmark::kMillisecond);

void BM_Encode_Nlohmann(benchmark::State& state) {
  // Parsed once outside the loop, leaving only dump() to be timed.
  const nlohmann::json j = nlohmann::json::parse(Compact());
  for (auto _ : state) {
    std::string out = j.dump();
    benchmark::DoNotOptimize(out);
  }
  SetBytes(state, Compact().size());
}
BENCHMARK(BM_Encode_Nlohmann)->Unit(benchmark::kMillisecond);

// Sets no byte count, because Compact() does not have the length of the indented text; only times
// are reported for this layout.
void BM_EncodeIndented_JsonForm(benchmark::State& state) {
  const Settings& s = Data();
  for (auto _ : state) {
    std::string out = jsonform::Write(s, jsonform::Layout::Indented);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeIndented_JsonForm)->Unit(benchmark::kMillisecond);

void BM_EncodeIndented_Nlohmann(benchmark::State& state) {
  const nlohmann::json j = nlohmann::json::parse(Compact());
  for (auto _ : state) {
    std::string out = j.dump(4);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeIndented_Nlohmann)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
