// Micro-benchmarks of the hot paths a relayed request goes through before any network
// I/O: the API dispatch, the credential lookup, the configuration snapshot and JSON
// writing. Run: ./build/release/bench/micro_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "daemon/daemon.h"
#include "daemon/routes.h"

namespace {

using namespace app_lib;

// A daemon loaded from its own temporary folder, given one pairing and 20 folder tokens. The guard
// lives to the end of the constructor, so the tokens are added and saved under one lock.
struct PairedDaemon {
  std::filesystem::path dir;
  std::shared_ptr<daemon::Daemon> d;
  PairedDaemon() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "teskaron-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    d = daemon::Daemon::load(dir);
    (void)d->update(daemon::PairingChange{"6f1c2b8e-4a1d-4c2e-9b7a-1234567890ab", "tsk_a", "A", "Mac", true});
    auto guard = d->lock();
    for (int i = 0; i < 20; ++i) guard.config().folder_tokens["tsc_key" + std::to_string(i)] = "tsk_f";
    (void)guard.persist();
  }
  ~PairedDaemon() { std::filesystem::remove_all(dir); }
};

// Built on the first call and shared by the benchmarks that use it. The language lets one thread
// build a local static while others wait, which the two-thread run relies on.
PairedDaemon& paired() {
  static PairedDaemon p;
  return p;
}

void BM_TokenForFolderKey(benchmark::State& state) {
  auto& d = *paired().d;
  const std::optional<std::string> key = "tsc_key7";
  for (auto _ : state) benchmark::DoNotOptimize(d.token_for(key, std::nullopt));
}
// The second run has two threads asking the same daemon, which shows what sharing it costs.
BENCHMARK(BM_TokenForFolderKey)->Threads(1)->Threads(2);

void BM_Snapshot(benchmark::State& state) {
  auto& d = *paired().d;
  for (auto _ : state) benchmark::DoNotOptimize(d.snapshot());
}
BENCHMARK(BM_Snapshot);

void BM_HandleHealth(benchmark::State& state) {
  daemon::Api api;
  api.daemon = paired().d;
  api.settings = base::ServiceSettings::builtin();
  for (auto _ : state) {
    // The request points to this body, so both are made anew for each call and their making is
    // part of the time.
    daemon::StringBodyReader body("");
    daemon::Request request{.method = "GET",
                            .target = "/health",
                            .headers = {{"Host", "127.0.0.1:8791"}, {"Origin", "http://localhost:3000"}},
                            .body = &body,
                            .local_port = 8791};
    benchmark::DoNotOptimize(daemon::handle(api, request));
  }
}
BENCHMARK(BM_HandleHealth);

void BM_LimitedText(benchmark::State& state) {
  // The repeated piece is 20 bytes, so the text passes the limit of 524288 and that byte falls
  // inside a character: 26214 pieces make 524280, and 8 more bytes end within the third syllable.
  std::string text;
  while (text.size() < 600000) text += "한국어 텍스트 ";
  for (auto _ : state) benchmark::DoNotOptimize(base::limited_text(text, 524288));
}
BENCHMARK(BM_LimitedText);

}  // namespace

BENCHMARK_MAIN();
