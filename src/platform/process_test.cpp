#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/text.h"

namespace veltra::platform {
namespace {

using base::Task;

SpawnOptions bash(const std::string& script) {
  return SpawnOptions{{"bash", "-c", script}, "", {}};
}

// Waits (off the core loop) until `pid` is gone; processes killed by SIGKILL vanish quickly, but
// the kernel needs a moment to tear them down.
bool gone(int pid) {
  for (int i = 0; i < 200; ++i) {
    if (!processExists(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<int> readPids(const std::string& path) {
  std::vector<int> out;
  std::ifstream in(path);
  int p;
  while (in >> p) out.push_back(p);
  return out;
}

std::string tempPath(const std::string& name) {
  return testing::TempDir() + "veltra_process_" + name + "_" + std::to_string(::getpid());
}

TEST(Process, RunsArgvWithCwdAndEnvAndSeparatesStreams) {
  auto dir = testing::TempDir();
  SpawnOptions o{{"bash", "-c", "pwd; echo \"$VELTRA_T1|$HOME_SET\"; echo oops >&2; exit 3"},
                 dir,
                 {{"VELTRA_T1", "a b;$(x)"}, {"HOME_SET", ""}}};
  auto r = base::runOnCore<RunResult>(runToCompletion(o, {}));
  EXPECT_EQ(r.outcome, RunOutcome::Exited);
  ASSERT_TRUE(r.exit.code);
  EXPECT_EQ(*r.exit.code, 3);
  std::string expectedDir = dir.back() == '/' ? dir.substr(0, dir.size() - 1) : dir;
  EXPECT_EQ(r.stdoutText, expectedDir + "\na b;$(x)|\n");
  EXPECT_EQ(r.stderrText, "oops\n");
}

TEST(Process, ArgumentsAreNotInterpretedByAShell) {
  auto r = base::runOnCore<RunResult>(
      runToCompletion(SpawnOptions{{"printf", "%s|", "$(echo no)", "a;b", "*"}, "", {}}, {}));
  EXPECT_EQ(r.stdoutText, "$(echo no)|a;b|*|");
}

TEST(Process, SpawnFailuresAreReportedNotThrown) {
  struct Case {
    SpawnOptions o;
    std::string expected;
  } cases[] = {
      {{{"veltra-no-such-program-xyz"}, "", {}}, "spawn veltra-no-such-program-xyz failed"},
      {{{"true"}, "/nonexistent/dir/xyz", {}}, "working directory not found: /nonexistent/dir/xyz"},
  };
  for (auto& c : cases) {
    auto r = base::runOnCore<RunResult>(runToCompletion(c.o, {}));
    EXPECT_EQ(r.outcome, RunOutcome::SpawnFailed);
    EXPECT_FALSE(r.exit.code);
    EXPECT_TRUE(base::startsWith(r.exit.spawnError, c.expected)) << r.exit.spawnError;
  }
}

TEST(Process, JoinsACodePointSplitAcrossWrites) {
  // "é" is C3 A9 and "😀" is F0 9F 98 80; each is written in two parts with a pause between.
  auto r = base::runOnCore<RunResult>(runToCompletion(
      bash("printf '\\xc3'; sleep 0.2; printf '\\xa9|\\xf0\\x9f'; sleep 0.2; printf '\\x98\\x80|'; "
           "printf '\\xff' >&2"),
      {}));
  EXPECT_EQ(r.stdoutText, "é|😀|");
  // An invalid byte becomes U+FFFD rather than reaching JSON raw.
  EXPECT_EQ(r.stderrText, "\xEF\xBF\xBD");
}

TEST(Process, StreamsChunksInOrderWhileRunning) {
  std::vector<std::string> chunks;
  RunOptions ro;
  ro.onOutput = [&](OutputStream s, const std::string& t) {
    chunks.push_back(std::string(streamName(s)) + ":" + t);
  };
  auto r = base::runOnCore<RunResult>(
      runToCompletion(bash("echo one; sleep 0.2; echo two >&2; sleep 0.2; echo three"), ro));
  EXPECT_EQ(r.stdoutText, "one\nthree\n");
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], "stdout:one\n");
  EXPECT_EQ(chunks[1], "stderr:two\n");
  EXPECT_EQ(chunks[2], "stdout:three\n");
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
  auto pidFile = tempPath("timeout");
  // The child starts two grandchildren in its group and waits; all three must die.
  auto script = "sleep 30 & echo $! >> '" + pidFile + "'; (sleep 31; true) & echo $! >> '" +
                pidFile + "'; echo started; wait";
  std::remove(pidFile.c_str());
  RunOptions ro;
  // Long enough for a loaded machine to start bash and print "started".
  ro.timeoutMs = 1500;
  auto r = base::runOnCore<RunResult>(runToCompletion(bash(script), ro));
  EXPECT_EQ(r.outcome, RunOutcome::TimedOut);
  EXPECT_EQ(r.stdoutText, "started\n");
  EXPECT_TRUE(gone(r.pid));
  auto pids = readPids(pidFile);
  ASSERT_EQ(pids.size(), 2u);
  for (int p : pids) EXPECT_TRUE(gone(p)) << p;
  std::remove(pidFile.c_str());
}

TEST(Process, AbortKillsAtOnceAndAnAlreadyAbortedSignalSpawnsNothing) {
  auto r = base::runOnCore<RunResult>([]() -> Task<RunResult> {
    base::AbortController ctrl;
    base::detach([](base::AbortController c) -> Task<void> {
      co_await base::sleep(200);
      c.abort("stop");
    }(ctrl));
    RunOptions ro;
    ro.signal = ctrl.signal();
    co_return co_await runToCompletion(bash("sleep 30"), ro);
  }());
  EXPECT_EQ(r.outcome, RunOutcome::Aborted);
  EXPECT_TRUE(gone(r.pid));

  auto r2 = base::runOnCore<RunResult>([]() -> Task<RunResult> {
    base::AbortController ctrl;
    ctrl.abort();
    RunOptions ro;
    ro.signal = ctrl.signal();
    co_return co_await runToCompletion(bash("echo ran"), ro);
  }());
  EXPECT_EQ(r2.outcome, RunOutcome::Aborted);
  EXPECT_EQ(r2.pid, 0);
  EXPECT_EQ(r2.stdoutText, "");
}

TEST(Process, GrandchildHoldingThePipeDoesNotHangCompletion) {
  auto pidFile = tempPath("escaped");
  std::remove(pidFile.c_str());
  // `setsid` moves the grandchild out of our group, so the group kill cannot reach it; it keeps
  // stdout open. The run must still finish once the child has exited.
  auto r = base::runOnCore<RunResult>(runToCompletion(
      bash("setsid sleep 600 & echo $! > '" + pidFile + "'; sleep 0.3; echo done; exit 7"), {}));
  EXPECT_EQ(r.outcome, RunOutcome::Exited);
  ASSERT_TRUE(r.exit.code);
  EXPECT_EQ(*r.exit.code, 7);
  EXPECT_EQ(r.stdoutText, "done\n");
  auto escaped = readPids(pidFile);
  ASSERT_EQ(escaped.size(), 1u);
  EXPECT_TRUE(processExists(escaped[0]));  // it really outlived the run, pipe and all
  for (int p : escaped) ::kill(p, SIGKILL);
  std::remove(pidFile.c_str());

  // A grandchild left in the group is killed with it when the child exits.
  std::remove(pidFile.c_str());
  auto r2 = base::runOnCore<RunResult>(
      runToCompletion(bash("sleep 30 & echo $! > '" + pidFile + "'; echo bye"), {}));
  EXPECT_EQ(r2.stdoutText, "bye\n");
  auto pids = readPids(pidFile);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(gone(pids[0]));
  std::remove(pidFile.c_str());
}

TEST(Process, ChildKilledBySignalReportsTheSignal) {
  auto r = base::runOnCore<RunResult>(runToCompletion(bash("kill -TERM $$"), {}));
  EXPECT_EQ(r.outcome, RunOutcome::Exited);
  EXPECT_FALSE(r.exit.code);
  EXPECT_EQ(r.exit.signal, SIGTERM);
}

TEST(Process, CaptureBudgetKeepsHeadAndTail) {
  RunOptions ro;
  ro.maxCapturedBytes = 100;
  std::size_t streamed = 0;
  ro.onOutput = [&](OutputStream, const std::string& t) { streamed += t.size(); };
  auto r = base::runOnCore<RunResult>(runToCompletion(
      bash("printf 'H%.0s' $(seq 60); printf 'm%.0s' $(seq 880); printf 'T%.0s' $(seq 60)"), ro));
  EXPECT_EQ(streamed, 1000u);  // the live stream sees everything
  EXPECT_EQ(r.stdoutText, std::string(50, 'H') + std::string(50, 'T'));
  EXPECT_EQ(r.droppedBytes, 900u);

  // Both cuts fall on code points ("é" is two bytes): 4 bytes of head, 4 of tail.
  ro.maxCapturedBytes = 10;
  r = base::runOnCore<RunResult>(runToCompletion(bash("printf 'é%.0s' $(seq 20)"), ro));
  EXPECT_EQ(r.stdoutText, "éééé");
  EXPECT_EQ(r.droppedBytes, 32u);

  // A long run of numbered lines wraps the tail window many times, at whatever places the reads
  // happen to end; head and tail are still the exact first and last bytes.
  std::string all;
  for (int i = 1; i <= 300000; ++i) all += std::to_string(i) + "\n";
  ro.maxCapturedBytes = 100000;
  r = base::runOnCore<RunResult>(runToCompletion(bash("seq 300000; seq 3 >&2"), ro));
  EXPECT_EQ(r.stdoutText, all.substr(0, 50000) + all.substr(all.size() - 50000));
  EXPECT_EQ(r.stderrText, "1\n2\n3\n");
  EXPECT_EQ(r.droppedBytes, all.size() - 100000);
}

// A child flooding its output while the core loop is busy blocks on its pipe: what waits for the
// core loop stays bounded, and nothing is lost when the child exits while its reader waits.
TEST(Process, FloodIsHeldBackWhileTheCoreLoopIsBusy) {
  auto progress = tempPath("flood_progress");
  std::remove(progress.c_str());
  // 40 blocks of 1 MiB, noting each block written.
  auto script = "for i in $(seq 40); do head -c 1048576 /dev/zero | tr '\\0' x; echo $i > '" +
                progress + "'; done";
  std::size_t total = 0, largest = 0;
  int writtenWhileBusy = -1;
  RunOptions ro;
  ro.maxCapturedBytes = 1000;
  ro.onOutput = [&](OutputStream, const std::string& t) {
    if (writtenWhileBusy < 0) {
      // The core loop is busy for a while: the child gets at most the outbox and the pipes ahead.
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      writtenWhileBusy = readPids(progress).empty() ? 0 : readPids(progress)[0];
    }
    total += t.size();
    largest = std::max(largest, t.size());
  };
  auto r = base::runOnCore<RunResult>(runToCompletion(bash(script), ro));
  EXPECT_EQ(r.outcome, RunOutcome::Exited);
  EXPECT_EQ(total, 40u << 20);
  EXPECT_LE(writtenWhileBusy, 3);
  EXPECT_LE(largest, kOutputHighWaterBytes + 65536);
  std::remove(progress.c_str());

  // The child ends while its reader waits for the busy core loop: the tail still arrives.
  for (std::size_t size : {1100000u, 1150000u, 1200000u, 2000000u}) {
    std::size_t got = 0;
    bool slowed = false;
    RunOptions slow;
    slow.onOutput = [&](OutputStream, const std::string& t) {
      if (!slowed) std::this_thread::sleep_for(std::chrono::milliseconds(500));
      slowed = true;
      got += t.size();
    };
    auto r2 = base::runOnCore<RunResult>(
        runToCompletion(bash("head -c " + std::to_string(size) + " /dev/zero | tr '\\0' y"), slow));
    EXPECT_EQ(got, size);
    EXPECT_EQ(r2.stdoutText.size(), size);
  }
}

TEST(Process, LargeOutputArrivesWhole) {
  auto r = base::runOnCore<RunResult>(
      runToCompletion(bash("head -c 3000000 /dev/zero | tr '\\0' x"), {}));
  EXPECT_EQ(r.stdoutText.size(), 3000000u);
  EXPECT_EQ(r.stdoutText.find_first_not_of('x'), std::string::npos);
}

}  // namespace
}  // namespace veltra::platform

namespace veltra::platform {
namespace {

// Standard input as a pipe: writes larger than the pipe arrive whole and in order, end of file
// reaches the child, and a write to a child that has gone fails instead of ending us (SIGPIPE).
TEST(Process, StdinPipeCarriesLargeWritesInOrderAndFailsCleanlyAfterExit) {
  struct Outcome {
    std::string out;
    int code = -1;
    std::string lateError;
  };
  auto o = base::runOnCore<Outcome>([]() -> Task<Outcome> {
    Outcome res;
    SpawnOptions so = bash("wc -c; read -r line < /dev/null; exit 0");
    so.pipeStdin = true;
    ProcessCallbacks cb;
    cb.onOutput = [&res](OutputStream s, const std::string& t) {
      if (s == OutputStream::Stdout) res.out += t;
    };
    auto p = processLauncher().spawn(so, cb);
    std::string big(300000, 'x');
    // Two writes started together must not interleave.
    auto w1 = base::spawn(p->writeStdin(big));
    auto w2 = base::spawn(p->writeStdin("tail\n"));
    co_await w1.get();
    co_await w2.get();
    p->closeStdin();
    auto exit = co_await p->wait();
    res.code = exit.code.value_or(-1);
    try {
      co_await p->writeStdin("late\n");
    } catch (const std::exception& e) {
      res.lateError = e.what();
    }
    co_return res;
  }());
  EXPECT_EQ(base::jsTrim(o.out), "300005");
  EXPECT_EQ(o.code, 0);
  EXPECT_FALSE(o.lateError.empty());

  // The reader is gone while we still write: EPIPE, not a dead program.
  auto err = base::runOnCore<std::string>([]() -> Task<std::string> {
    SpawnOptions so = bash("exec 0<&-; sleep 5");
    so.pipeStdin = true;
    auto p = processLauncher().spawn(so, {});
    std::string message;
    try {
      for (int i = 0; i < 100; ++i) co_await p->writeStdin(std::string(70000, 'y'));
    } catch (const std::exception& e) {
      message = e.what();
    }
    p->kill();
    co_await p->wait();
    co_return message;
  }());
  EXPECT_NE(err.find("Writing to the process failed"), std::string::npos) << err;
}

}  // namespace
}  // namespace veltra::platform
