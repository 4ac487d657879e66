/*
 * Measures, with Google Benchmark, the access gate's command checks, the embedded asset server and
 * the building of the application context. Each check benchmark asks check_command_access about
 * one command for window and webview "main" from one caller origin. The origins are a remote
 * caller on the production host, a local caller and a foreign https origin, in cases the benchmark
 * names call admitted or refused. All benchmarks except the build one share the single context
 * that app() makes.
 */
#include <benchmark/benchmark.h>

#include "context/access_gate.hpp"
#include "context/app_context.hpp"
#include "context/asset_server.hpp"
#include "corlune/build_settings.hpp"

namespace ctx = corlune::context;

namespace {

const ctx::AppContext& app() {
  // The context is built on the first call and never freed, so every later benchmark reuses it and
  // its build cost stays out of their timings.
  static const ctx::AppContext* c = new ctx::AppContext(ctx::build_app_context(ctx::make_embedded_asset_table()));
  return *c;
}

void BM_CheckAdmittedRemote(benchmark::State& state) {
  const auto origin = ctx::judge_caller_origin("https://" + std::string(corlune::settings::kProductionHost) + "/app");
  for (auto _ : state) {
    auto rules = ctx::check_command_access(app().access_authority, "plugin:store|load", "main", "main", origin);
    benchmark::DoNotOptimize(rules);
  }
}
BENCHMARK(BM_CheckAdmittedRemote);

void BM_CheckAdmittedLocal(benchmark::State& state) {
  const ctx::CallerOrigin origin = ctx::LocalCaller{};
  for (auto _ : state) {
    auto rules = ctx::check_command_access(app().access_authority, "check_for_update", "main", "main", origin);
    benchmark::DoNotOptimize(rules);
  }
}
BENCHMARK(BM_CheckAdmittedLocal);

void BM_CheckRefusedUnknownKey(benchmark::State& state) {
  const ctx::CallerOrigin origin = ctx::LocalCaller{};
  for (auto _ : state) {
    auto rules = ctx::check_command_access(app().access_authority, "capture_window", "main", "main", origin);
    benchmark::DoNotOptimize(rules);
  }
}
BENCHMARK(BM_CheckRefusedUnknownKey);

void BM_CheckRefusedForeignOrigin(benchmark::State& state) {
  const auto origin = ctx::judge_caller_origin("https://evil.example/");
  for (auto _ : state) {
    auto rules = ctx::check_command_access(app().access_authority, "plugin:store|load", "main", "main", origin);
    benchmark::DoNotOptimize(rules);
  }
}
BENCHMARK(BM_CheckRefusedForeignOrigin);

void BM_ServeIndexHtml(benchmark::State& state) {
  const std::string url = std::string(corlune::settings::kWrapperOrigin) + "/";
  for (auto _ : state) {
    // The request carries the wrapper origin's root URL in both of its fields, and the shell
    // config's security settings decide the answer.
    auto r = ctx::serve_embedded_asset(*app().asset_table, app().shell_config.app.security, {url, url});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ServeIndexHtml);

void BM_BuildAppContext(benchmark::State& state) {
  for (auto _ : state) {
    // Unlike app(), each iteration builds a fresh asset table and context, so the whole build is
    // timed, reported in microseconds.
    auto c = ctx::build_app_context(ctx::make_embedded_asset_table());
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_BuildAppContext)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
