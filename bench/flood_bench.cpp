// Commands that flood their output: peak memory, how long after its time limit a run ends, how
// late the core loop gets, and the throughput of output capture.
//
//   build/bench/veltra_flood_bench                      # everything (about a minute)
//   build/bench/veltra_flood_bench --only cli           # only the whole-program runs
//   build/bench/veltra_flood_bench --veltra PATH --limit 5
//
// 1. Whole program: `veltra tool exec` of one flood with a time limit (default 5 s), run as a
//    child; peak RSS from wait4, "past limit" = wall time - limit (process start included).
// 2. In process, on one core loop as the agent loop runs tools: floods in the foreground (one
//    and three at once, each with a 3 s limit), stopped by the user after 2 s, and three in the
//    background killed after 3 s. Peak RSS of this process (VmHWM, reset before each scenario),
//    time past the limit (or past the stop / kill), the worst lateness of a 10 ms timer and the
//    core loop thread's CPU use.
// 3. Capture throughput: 1 GiB of output through the process runner (4 MiB capture) and through
//    the exec tool (capture, streaming buffer, truncation), in MB/s.
//
// Flood shapes: short lines (`yes` of 64 characters), long lines (100,000 characters) and one
// endless line (`tr` of /dev/zero).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/runtime.h"
#include "platform/process.h"
#include "tools/command_tools.h"
#include "tools/registry.h"

namespace {

using namespace veltra;
using Clock = std::chrono::steady_clock;
using base::Json;
using base::Task;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Shape {
  const char* name;
  std::string command;
};

std::vector<Shape> shapes() {
  return {
      {"short lines", "yes " + std::string(64, 'A')},
      {"long lines", "yes \"$(head -c 100000 /dev/zero | tr '\\0' L)\""},
      {"one endless line", "tr '\\0' E < /dev/zero"},
  };
}

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

Json execArgs(const std::string& command, double timeoutSec, bool background = false) {
  Json a = Json::object();
  a["command"] = command;
  a["cwd"] = tempDir();
  if (timeoutSec > 0) a["timeout"] = timeoutSec;
  if (background) a["background"] = true;
  return a;
}

// --- 1. whole program ---------------------------------------------------------------------------

void runCli(const std::string& veltra, double limitSec) {
  std::printf("\n== veltra tool exec, time limit %.0f s (whole program) ==\n", limitSec);
  std::printf("%-18s %12s %16s %8s\n", "flood", "peak RSS MB", "past limit s", "result");
  for (auto& shape : shapes()) {
    auto args = base::jsonStringify(execArgs(shape.command, limitSec));
    auto started = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execl(veltra.c_str(), veltra.c_str(), "tool", "exec", args.c_str(), (char*)nullptr);
      _exit(127);
    }
    int status = 0;
    rusage ru{};
    while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    double wall = secondsSince(started);
    const char* result = WIFEXITED(status) && WEXITSTATUS(status) == 1   ? "timed out"
                         : WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "exited"
                                                                         : "failed";
    std::printf("%-18s %12.1f %16.2f %8s\n", shape.name, ru.ru_maxrss / 1024.0, wall - limitSec,
                result);
    std::fflush(stdout);
  }
}

// --- 2. in process ------------------------------------------------------------------------------

double peakRssMb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

void resetPeakRss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

double threadCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Measures how late a 10 ms timer fires while `running` is set, and how busy the core loop's
// thread was (its CPU time over the wall time; on a loaded machine lateness can also be waiting
// for a processor). Core loop.
struct LatenessProbe {
  std::shared_ptr<bool> running = std::make_shared<bool>(true);
  std::shared_ptr<double> worstMs = std::make_shared<double>(0);
  Clock::time_point started = Clock::now();
  double cpuAtStart = threadCpuSeconds();
  double busyPercent = 0;

  void start() {
    base::detach([](std::shared_ptr<bool> running, std::shared_ptr<double> worst) -> Task<void> {
      while (*running) {
        auto t = Clock::now();
        co_await base::sleep(10);
        double late = std::chrono::duration<double, std::milli>(Clock::now() - t).count() - 10;
        *worst = std::max(*worst, late);
      }
    }(running, worstMs));
  }
  void stop() {
    *running = false;
    busyPercent = 100 * (threadCpuSeconds() - cpuAtStart) / secondsSince(started);
  }
};

tools::ToolExecutionContext context(const std::string& callId, base::SignalPtr signal) {
  tools::ToolExecutionContext ctx;
  ctx.sessionId = "bench";
  ctx.toolCallId = callId;
  ctx.signal = std::move(signal);
  return ctx;
}

Task<double> execTimed(Json args, std::string callId, base::SignalPtr signal,
                       Clock::time_point due) {
  auto ctx = context(callId, signal);
  std::string tool = "exec";
  auto r = co_await tools::toolRegistry().executeTool(tool, std::move(args), true, ctx);
  (void)r;
  co_return secondsSince(due);
}

void row(const char* name, double peak, double base, double past, const LatenessProbe& probe) {
  std::printf("%-34s %9.1f %9.1f %14.3f %12.1f %9.0f\n", name, peak, peak - base, past,
              *probe.worstMs, probe.busyPercent);
  std::fflush(stdout);
}

// Foreground floods with a time limit, all at once; the time past the limit is the latest return.
Task<int> foreground(const char* name, std::vector<Shape> floods, double limitSec, double base) {
  resetPeakRss();
  LatenessProbe probe;
  probe.start();
  auto started = Clock::now();
  auto due = started + std::chrono::milliseconds(static_cast<int>(limitSec * 1000));
  std::vector<Task<double>> runs;
  int n = 0;
  for (auto& f : floods)
    runs.push_back(
        execTimed(execArgs(f.command, limitSec), "fg" + std::to_string(++n), nullptr, due));
  auto pasts = co_await base::whenAll(std::move(runs));
  probe.stop();
  row(name, peakRssMb(), base, *std::max_element(pasts.begin(), pasts.end()), probe);
  co_return 0;
}

// Foreground floods stopped by the user after `stopSec`.
Task<int> stopped(const char* name, std::vector<Shape> floods, double stopSec, double base) {
  resetPeakRss();
  LatenessProbe probe;
  probe.start();
  base::AbortController ctrl;
  auto due = Clock::now() + std::chrono::milliseconds(static_cast<int>(stopSec * 1000));
  base::detach([](base::AbortController c, double s) -> Task<void> {
    co_await base::sleep(static_cast<std::int64_t>(s * 1000));
    c.abort("Stopped by the user");
  }(ctrl, stopSec));
  std::vector<Task<double>> runs;
  int n = 0;
  for (auto& f : floods)
    runs.push_back(
        execTimed(execArgs(f.command, 60), "stop" + std::to_string(++n), ctrl.signal(), due));
  auto pasts = co_await base::whenAll(std::move(runs));
  probe.stop();
  row(name, peakRssMb(), base, *std::max_element(pasts.begin(), pasts.end()), probe);
  co_return 0;
}

// Background floods killed through the process tool after `runSec`; the time is from the kill
// until every run has exited.
Task<int> background(const char* name, std::vector<Shape> floods, double runSec, double base) {
  resetPeakRss();
  LatenessProbe probe;
  probe.start();
  std::vector<std::string> ids;
  int n = 0;
  for (auto& f : floods) {
    auto ctx = context("bg" + std::to_string(++n), nullptr);
    auto args = execArgs(f.command, 0, true);
    std::string tool = "exec";
    auto r = co_await tools::toolRegistry().executeTool(tool, args, true, ctx);
    if (r.result.is_object() && r.result.contains("id"))
      ids.push_back(r.result["id"].get<std::string>());
  }
  co_await base::sleep(static_cast<std::int64_t>(runSec * 1000));
  auto killed = Clock::now();
  for (auto& id : ids) {
    Json a = Json::object();
    a["action"] = "kill";
    a["id"] = id;
    auto ctx = context("kill_" + id, nullptr);
    std::string tool = "process";
    co_await tools::toolRegistry().executeTool(tool, a, true, ctx);
  }
  // The record says "exited" at once; the child is gone when its exit has been delivered.
  for (;;) {
    bool running = false;
    for (auto& id : ids) {
      auto& rec = tools::backgroundProcesses()[id];
      if (rec && rec->process && rec->process->running()) running = true;
    }
    if (!running) break;
    co_await base::sleep(5);
  }
  double past = secondsSince(killed);
  probe.stop();
  row(name, peakRssMb(), base, past, probe);
  tools::resetBackgroundProcessesForTesting();
  co_return 0;
}

void runInProcess() {
  auto all = shapes();
  // Warm up the registry and the loop so that their memory is in the base line.
  base::runOnCore<int>([]() -> Task<int> {
    auto ctx = context("warm", nullptr);
    auto args = execArgs("echo warm", 10);
    std::string tool = "exec";
    co_await tools::toolRegistry().executeTool(tool, args, true, ctx);
    co_return 0;
  }());
  double base = peakRssMb();
  std::printf("\n== in process (one core loop), base RSS %.1f MB ==\n", base);
  std::printf("%-34s %9s %9s %14s %12s %9s\n", "scenario", "peak MB", "+base MB", "past limit s",
              "core late ms", "core CPU%");
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::string name = std::string("fg ") + all[i].name + ", 3 s limit";
    base::runOnCore<int>(foreground(name.c_str(), {all[i]}, 3, base));
  }
  base::runOnCore<int>(foreground("fg all three at once, 3 s limit", all, 3, base));
  base::runOnCore<int>(stopped("fg all three, stopped at 2 s", all, 2, base));
  base::runOnCore<int>(background("bg all three, killed at 3 s", all, 3, base));
}

// --- 3. capture throughput ----------------------------------------------------------------------

constexpr const char* kGigabyte =
    "yes \"$(head -c 1023 /dev/zero | tr '\\0' T)\" | head -c 1073741824";

void runThroughput() {
  std::printf("\n== capture throughput, 1 GiB of 1 KiB lines ==\n");
  std::printf("%-34s %9s %9s\n", "path", "MB/s", "seconds");
  double mb = 1073741824.0 / 1e6;
  {
    auto t = Clock::now();
    platform::RunOptions ro;
    ro.maxCapturedBytes = 4u << 20;
    std::size_t seen = 0;
    ro.onOutput = [&seen](platform::OutputStream, const std::string& s) { seen += s.size(); };
    platform::SpawnOptions so{{"bash", "-c", kGigabyte}, "", {}};
    auto r = base::runOnCore<platform::RunResult>(platform::runToCompletion(so, std::move(ro)));
    double s = secondsSince(t);
    std::printf("%-34s %9.0f %9.2f%s\n", "process runner (4 MiB capture)", mb / s, s,
                seen == 1073741824u ? "" : "  (incomplete!)");
    (void)r;
  }
  {
    auto t = Clock::now();
    bool ok = base::runOnCore<bool>([]() -> Task<bool> {
      auto ctx = context("tp", nullptr);
      auto args = execArgs(kGigabyte, 600);
      std::string tool = "exec";
      auto r = co_await tools::toolRegistry().executeTool(tool, args, true, ctx);
      co_return !r.error.has_value();
    }());
    double s = secondsSince(t);
    std::printf("%-34s %9.0f %9.2f%s\n", "exec tool (capture + stream buffer)", mb / s, s,
                ok ? "" : "  (failed!)");
  }
  std::fflush(stdout);
}

std::string defaultVeltra(const char* argv0) {
  // The benchmark sits in build/bench/, the program in build/.
  std::string self = argv0;
  auto slash = self.rfind('/');
  std::string dir = slash == std::string::npos ? "." : self.substr(0, slash);
  return dir + "/../veltra";
}

}  // namespace

int main(int argc, char** argv) {
  std::string veltra = defaultVeltra(argv[0]);
  std::string only;
  double limit = 5;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--veltra" && i + 1 < argc)
      veltra = argv[++i];
    else if (a == "--limit" && i + 1 < argc)
      limit = std::stod(argv[++i]);
    else if (a == "--only" && i + 1 < argc)
      only = argv[++i];
    else {
      std::fprintf(stderr,
                   "usage: veltra_flood_bench [--veltra PATH] [--limit SECONDS] "
                   "[--only cli|inprocess|throughput]\n");
      return 2;
    }
  }
  if (only.empty() || only == "cli") runCli(veltra, limit);
  if (only.empty() || only == "inprocess") runInProcess();
  if (only.empty() || only == "throughput") runThroughput();
  return 0;
}
