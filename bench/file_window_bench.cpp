// The file window reader on a 1 GB file: building the line index (one read of the file) and then a
// window of 200 lines from the middle (budget: 50 ms). The file is generated once into
// build/bench/window-1g.txt (lines of varied length, ASCII and UTF-8).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "tools/file_window.h"

namespace {

namespace fs = std::filesystem;
using veltra::tools::FileWindowRequest;

constexpr std::uint64_t kTargetBytes = 1ull << 30;

const std::string& benchFile() {
  static const std::string path = [] {
    // Beside the benchmark binary (build/bench).
    fs::path p = fs::read_symlink("/proc/self/exe").parent_path() / "window-1g.txt";
    fs::create_directories(p.parent_path());
    if (!fs::exists(p) || fs::file_size(p) < kTargetBytes) {
      std::ofstream out(p, std::ios::binary);
      std::mt19937 rng(7);
      std::string line;
      std::uint64_t written = 0, n = 0;
      while (written < kTargetBytes) {
        line = "line " + std::to_string(++n) + " ";
        int extra = static_cast<int>(rng() % 90);
        for (int i = 0; i < extra; ++i) line += static_cast<char>('a' + (i * 7 + n) % 26);
        if (n % 97 == 0) line += " caf\xC3\xA9 \xE2\x9C\x93";
        line += '\n';
        out << line;
        written += line.size();
      }
    }
    return p.string();
  }();
  return path;
}

std::int64_t totalLines = 0;

void BM_BuildLineIndex(benchmark::State& state) {
  for (auto _ : state) {
    veltra::tools::clearLineIndexCache();
    FileWindowRequest r;
    r.path = benchFile();
    r.startLine = 1;
    r.endLine = 1;
    auto j = veltra::tools::readFileWindow(r);
    totalLines = j["totalLines"].get<std::int64_t>();
    state.counters["lines"] = static_cast<double>(totalLines);
    state.counters["MB"] = static_cast<double>(j["bytesRead"].get<std::uint64_t>()) / 1e6;
  }
}
BENCHMARK(BM_BuildLineIndex)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_WindowFromTheMiddle(benchmark::State& state) {
  std::mt19937 rng(11);
  FileWindowRequest r;
  r.path = benchFile();
  for (auto _ : state) {
    std::int64_t start = totalLines / 2 + static_cast<std::int64_t>(rng() % 100000);
    r.startLine = start;
    r.endLine = start + 199;
    auto j = veltra::tools::readFileWindow(r);
    benchmark::DoNotOptimize(j);
  }
}
BENCHMARK(BM_WindowFromTheMiddle)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
