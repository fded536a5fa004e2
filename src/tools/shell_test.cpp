/*
 * Tests the shell layer in three groups: the pure classification, rewrite, destructive-check and
 * output-cleaning functions, through case tables; the argv builders and quoting helpers; and whole
 * runs through WindowsShell. Linux-profile runs start a real bash, so those tests need bash and
 * the test temp directory. Windows-profile runs go through a scoped fake launcher that scripts
 * each spawn's output, hang or spawn error, and records the argv, cwd and kill count. Every run
 * goes through run(), which drives the streaming task on the core loop, and failure(), which turns
 * a thrown ShellError into its message and kind.
 */
#include "tools/shell.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/text.h"
#include "platform/fake/fake_process.h"
#include "tools/posix_command.h"

namespace veltra::tools {
namespace {

using platform::Profile;

// The cases show what decides CMD: a single "&" chains commands, but "&&" and a redirection like
// "2>&1" do not. A pipe into findstr, find or sort makes the whole command CMD even when the left
// side is a cmdlet.
TEST(ShellClassify, DetectShell) {
  struct Case {
    const char* command;
    const char* shell;
  } cases[] = {
      {"dir /s /b", "cmd"},
      {"Get-ChildItem -Recurse", "powershell"},
      {"echo %PATH%", "cmd"},
      {"git status", "powershell"},
      {"ipconfig /all", "cmd"},                        // CMD program list
      {"  PING -n 1 localhost", "cmd"},                // first word, any case, after blanks
      {"npm install && npm run build", "powershell"},  // "&&" is not CMD's single "&"
      {"build.bat & echo done", "cmd"},                // a single "&" chains in CMD
      {"npm run build 2>&1", "powershell"},            // a redirection is no chaining
      {"python script.py 2>nul", "cmd"},
      {"Get-Process | findstr node", "cmd"},
      {"dir | find \"x\"", "cmd"},
      {"Get-Content a.txt | sort", "cmd"},
      {"cmd /c dir", "cmd"},
      {"for /f %i in (x) do echo %i", "cmd"},
      {"ls -la", "powershell"},
      {"Get-Process | Select-String x", "powershell"},
  };
  for (auto& c : cases) EXPECT_EQ(detectShell(c.command), c.shell) << c.command;
  // Cached answers stay right.
  EXPECT_EQ(detectShell("dir /s /b"), "cmd");
}

// Each case checks two functions at once. They disagree only when a CMD context pattern such as ">
// nul" is present: isPowerShellCommand then answers false even though containsPowerShellAnywhere
// finds PowerShell syntax.
TEST(ShellClassify, PowerShellSyntax) {
  struct Case {
    const char* command;
    bool anywhere;
    bool isPs;
  } cases[] = {
      {"Get-ChildItem | Where-Object { $_.Length -gt 100 }", true, true},
      {"$env:PATH", true, true},
      {"[Environment]::GetFolderPath('Desktop')", true, true},
      {"@(1,2,3)", true, true},
      {"<# note #> dir", true, true},
      {"Get-Content x.txt > nul", true, false},  // CMD context wins for isPowerShellCommand
      {"apt-get install jq", false, false},      // not a cmdlet: the verb is the tail of a word
      {"git push --set-upstream origin main", false, false},
      {"echo $HOME", false, false},
      {"npm run build", false, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(containsPowerShellAnywhere(c.command), c.anywhere) << c.command;
    EXPECT_EQ(isPowerShellCommand(c.command), c.isPs) << c.command;
  }
  // isCmdCommand accepts leading blanks and CMD's "if exist ... else" form. A hyphenated
  // cmdlet-like word and a bash for-loop are not CMD.
  EXPECT_TRUE(isCmdCommand("  mkdir build"));
  EXPECT_TRUE(isCmdCommand("if exist x (echo a) else (echo b)"));
  EXPECT_FALSE(isCmdCommand("format-table"));
  EXPECT_FALSE(isCmdCommand("for i in 1 2; do echo $i; done"));
}

// The table fixes exact output strings, so any change to spacing or flag order in the rewrite
// breaks it. Commands with no rewrite come back unchanged, for example "dir src" (dir is rewritten
// only with switches), "git status" and "tar -xzf". Forms the rewrite cannot express, such as "sed
// -n 5p" or a bare "export", become PowerShell comment lines. The command word matches in any case
// ("Cat"). An unknown wmic class falls back to Win32_ComputerSystem.
TEST(ShellRewrite, UnixAndLegacyCommands) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"dir /s /b", "Get-ChildItem . -Recurse | ForEach-Object { $_.FullName }"},
      {"dir /S /A:H src", "Get-ChildItem src -Recurse"},
      {"dir src", "dir src"},
      {"ls -la src", "Get-ChildItem src -Force"},
      {"ls", "Get-ChildItem"},
      {"ls -R --all dir", "Get-ChildItem dir -Force -Recurse"},
      {"git status", "git status"},
      {"cat a.txt", "Get-Content a.txt"},
      {"rm -rf build", "Remove-Item -Recurse -Force build"},
      {"rm file.txt", "Remove-Item file.txt"},
      {"grep foo src/a.txt", "Select-String -Pattern \"foo\" -Path src/a.txt"},
      {"head -n 5 log.txt", "Get-Content log.txt -Head 5"},
      {"tail log.txt", "Get-Content log.txt -Tail 10"},
      {"wc -l a.txt", "(Get-Content a.txt).Count"},
      {"ps", "Get-Process"},
      {"du", "(Get-ChildItem . -Recurse | Measure-Object -Property Length -Sum).Sum"},
      {"find src -name '*.ts'", "Get-ChildItem -Path src -Recurse -Filter \"*.ts\""},
      {"find .", "Get-ChildItem -Path . -Recurse"},
      // sed prints unless -i is given; only then is the file rewritten.
      {"sed 's/foo/bar/' a.txt", "(Get-Content a.txt) -replace 'foo','bar'"},
      {"sed -i 's/foo/bar/g' a.txt",
       "(Get-Content a.txt) -replace 'foo','bar' | Set-Content a.txt"},
      {"sed -n 5p a.txt",
       "# sed not directly available; use (Get-Content file) -replace 'pattern','replacement'"},
      {"awk '{print $2}' data.txt",
       "Get-Content data.txt | ForEach-Object { ($_ -split '\\s+')[1] }"},
      {"chmod +x run.sh", "chmod +x run.sh"},  // icacls /reset would wipe the permissions instead
      {"chown bob file", "icacls file /setowner bob"},
      {"tar -czf out.zip a b", "Compress-Archive -Path a,b -DestinationPath out.zip"},
      {"tar -xzf a.tgz", "tar -xzf a.tgz"},
      {"ln -s target link", "New-Item -ItemType SymbolicLink -Path link -Target target"},
      {"readlink -f x", "(Get-Item x).Target"},
      {"sort -u names.txt", "Get-Content names.txt | Sort-Object -Unique"},
      {"sort -r names.txt", "Get-Content names.txt | Sort-Object -Descending"},
      {"tee out.log", "Tee-Object -FilePath out.log"},
      {"diff a b", "Compare-Object (Get-Content a) (Get-Content b)"},
      {"export FOO=bar", "$env:FOO=\"bar\""},
      {"export", "# export: use $env:VAR=\"value\" in PowerShell"},
      {"printenv PATH", "$env:PATH"},
      {"printenv", "Get-ChildItem Env:"},
      {"pwd", "Get-Location"},
      {"Cat x", "Get-Content x"},
      {"type notes.txt", "Get-Content notes.txt"},
      {"wmic cpu get name, numberofcores",
       "Get-CimInstance Win32_Processor | Select-Object name,numberofcores"},
      {"wmic os get caption /format:list",
       "Get-CimInstance Win32_OperatingSystem | Select-Object caption"},
      {"wmic logicaldisk list brief", "Get-CimInstance Win32_LogicalDisk"},
      {"wmic os", "Get-CimInstance Win32_OperatingSystem"},
      {"wmic thermalzone get temp", "Get-CimInstance Win32_Thermalzone | Select-Object temp"},
      {"wmic foo bar", "Get-CimInstance Win32_ComputerSystem"},
  };
  for (auto& c : cases) EXPECT_EQ(autoCorrectUnixCommand(c.in), c.out) << c.in;
}

// Each further "&&" opens a new if ($?) block inside the previous one, so "a && b && c" nests c
// inside b's block. A ";" ends the chain and stays outside the block. A "&&" inside quotes is
// untouched. A command holding "bash -c" is left whole, even its "&&" outside the quotes.
TEST(ShellRewrite, AndAndKeepsItsMeaningInPowerShell) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"npm install && npm run build", "npm install; if ($?) { npm run build }"},
      {"a && b && c", "a; if ($?) { b; if ($?) { c } }"},
      {"a && b; c", "a; if ($?) { b }; c"},
      {"a&&b", "a; if ($?) { b }"},
      {"echo 'x && y'", "echo 'x && y'"},
      {"echo \"x && y\" && z", "echo \"x && y\"; if ($?) { z }"},
      {"wsl bash -c 'a && b' && c", "wsl bash -c 'a && b' && c"},
      {"git status", "git status"},
  };
  for (auto& c : cases) EXPECT_EQ(rewriteAndAndForPowerShell(c.in), c.out) << c.in;
}

// Under the Windows patterns a plain "rm file" is not destructive, but "rm -rf" is. A read-only
// "sc query" passes, while disabling a service with Set-Service is flagged.
TEST(ShellDestructive, WindowsPatterns) {
  struct Case {
    const char* command;
    bool destructive;
  } cases[] = {
      {"Remove-Item -Recurse x", true},
      {"del /q file", true},
      {"rm -rf build", true},
      {"rm file", false},
      {"reg delete HKCU\\x /f", true},
      {"taskkill /F /IM node.exe", true},
      {"Stop-Process -Name x", true},
      {"shutdown /s /t 0", true},
      {"netsh winsock reset", true},
      {"format C:", true},
      {"Set-Service x -StartupType Disabled", true},
      {"Get-ChildItem", false},
      {"echo deleted", false},
      {"sc query x", false},
  };
  for (auto& c : cases) EXPECT_EQ(isDestructiveCommand(c.command), c.destructive) << c.command;
}

// Unlike the Windows patterns, the POSIX reading flags even a plain "rm file.txt". It follows
// commands through &&, ||, ;, pipes, subshells and brace groups. It also sees through wrappers
// (sudo, env, nohup, timeout, nice, ionice), shell -c strings, eval, su -c, path prefixes and
// quoting of the program name, and it looks inside command and process substitutions. Quoted text
// passed to echo or grep, comments and here-document bodies count only as data.
TEST(ShellDestructive, PosixReadingOfTheCommandAsWritten) {
  struct Case {
    const char* command;
    bool destructive;
  } cases[] = {
      {"rm -rf build", true},
      {"rm file.txt", true},
      {"rm", false},
      {"ls && rm -f a", true},
      {"false || rm a", true},
      {"echo start; rm a", true},
      {"make | tee log && rm -f tmp", true},
      {"(cd x && rm y)", true},
      {"{ rm y; }", true},
      {"echo 'rm -rf /'", false},
      {"echo \"rm -rf /\"", false},
      {"grep -r 'rm -rf' .", false},
      {"echo rm", false},
      {"sudo rm -rf /var/tmp/x", true},
      {"sudo -u root -E rm x", true},
      {"env FOO=1 rm x", true},
      {"env -i PATH=/bin rm x", true},
      {"env -S 'rm x'", true},
      {"FOO=1 BAR=2 rm x", true},
      {"nohup rm x &", true},
      {"timeout 5 rm -rf x", true},
      {"nice -n 10 ionice -c 3 rm x", true},
      {"bash -c 'rm -rf ~/x'", true},
      {"sh -lc \"rm x\"", true},
      {"sudo bash -c 'cd /tmp && rm -rf x'", true},
      {"bash -c 'echo hi'", false},
      {"eval 'rm x'", true},
      {"su -c 'rm x' root", true},
      {"/bin/rm x", true},
      {"\\rm x", true},
      {"'rm' x", true},
      {"r\"m\" x", true},
      {"echo $(rm -rf x)", true},
      {"echo \"$(rm -rf x)\"", true},
      {"echo `rm x`", true},
      {"diff <(rm x) y", true},
      {"find . -name '*.o' -delete", true},
      {"find . -name '*.o' -exec rm {} \\;", true},
      {"find . -name '*.o' -exec ls {} +", false},
      {"find . -name '*.o'", false},
      {"ls | xargs rm", true},
      {"ls | xargs -n 1 -I{} echo {}", false},
      {"mkfs.ext4 /dev/sdb1", true},
      {"sudo wipefs -a /dev/sdb", true},
      {"dd if=/dev/zero of=/dev/sda bs=1M", true},
      {"dd if=a of=b", false},
      {"echo x > /dev/sda", true},
      {"echo x > /dev/null 2>&1", false},
      {"shutdown -h now", true},
      {"sudo reboot", true},
      {"systemctl reboot", true},
      {"systemctl stop nginx", true},
      {"systemctl restart nginx", false},
      {"service nginx stop", true},
      {"kill -9 1234", true},
      {"pkill node", true},
      {"apt-get remove -y foo", true},
      {"sudo apt purge foo", true},
      {"apt-get install -y foo", false},
      {"dpkg -r foo", true},
      {"pip3 uninstall -y requests", true},
      {"npm uninstall -g typescript", true},
      {"npm uninstall lodash", false},
      {"journalctl --vacuum-time=1d", true},
      {"ip addr flush dev eth0", true},
      {"iptables -F", true},
      {"truncate -s 0 app.log", true},
      {"crontab -r", true},
      {"crontab -l", false},
      {":(){ :|:& };:", true},
      {"bomb() { bomb | bomb & }; bomb", true},
      {"git status", false},
      {"npm run build && npm test", false},
      {"cat <<EOF > notes.txt\nrm -rf /\nEOF\necho ok", false},  // a here-document is data
      {"cat <<EOF > notes.txt\nhello\nEOF\nrm notes.txt", true},
      {"# rm -rf /\necho hi", false},
  };
  // isDestructivePosixCommand comes from posix_command.h; the two profile checks below show which
  // reading each profile uses.
  for (auto& c : cases) EXPECT_EQ(isDestructivePosixCommand(c.command), c.destructive) << c.command;
  // The same "rm x" is destructive only under the linux profile, because the Windows patterns need
  // a recursive or forced rm.
  EXPECT_TRUE(isDestructiveCommandFor(Profile::Linux, "rm x"));
  EXPECT_FALSE(isDestructiveCommandFor(Profile::Windows, "rm x"));
}

// The reader strips sudo with its -u option, env with its assignment, and the directory of
// /usr/bin/python3, leaving the program "python3". "> out.txt" is recorded as a written file,
// while "2>&1" only duplicates a descriptor and adds no entry.
TEST(ShellDestructive, PosixReaderSeesRedirectionsAndWrappedPrograms) {
  auto cmds =
      readPosixCommands("sudo -u bob env A=1 /usr/bin/python3 -c 'print(1)' > out.txt 2>&1");
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].program, "python3");
  EXPECT_EQ(cmds[0].args, (std::vector<std::string>{"-c", "print(1)"}));
  EXPECT_EQ(cmds[0].writes, (std::vector<std::string>{"out.txt"}));
}

// A "\r" not followed by "\n" drops the text before it on that line ("50%\r100%" keeps "100%"),
// while "\r\n" is an ordinary line end. Five blank lines collapse to one. Lines made only of bar
// glyphs, spinners, a pipe or dots vanish, but a spinner before text loses only the glyph. An OSC
// title sequence ending in BEL is removed whole.
TEST(ShellCleaning, RemovesTerminalNoise) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"\x1b[32mok\x1b[0m\r\n", "ok"},
      {"50%\r100%\ndone", "100%\ndone"},
      {"a\r\nb\r\n", "a\nb"},
      {std::string("a\0b", 3), "ab"},
      {"[=====>    ] 50%\nready", "ready"},
      {"npm http fetch GET 200 https://x\nnpm timing y\nnpm sill z\nadded 1 package",
       "added 1 package"},
      {"one\n\n\n\n\ntwo", "one\n\ntwo"},
      {"█████░░░░ 55%\n⠋\n|\n...\n⠙ ⠹", ""},
      {"⠋ Installing\nadded 5 packages", "Installing\nadded 5 packages"},
      {"\x1b]0;title\x07text", "text"},
      {"plain output", "plain output"},
  };
  for (auto& c : cases) EXPECT_EQ(cleanCommandOutput(c.in), c.out) << c.in;
}

// The powershell case applies both the UTF-8 prefix and the && rewrite. A CMD command without a
// double quote runs as a plain cmd /C argv. One with a double quote goes through PowerShell as a
// single-quoted string, with its apostrophe doubled.
TEST(ShellCommandLines, WindowsArgv) {
  auto ps = [](const std::string& script) { return powershellArgv(script); };
  EXPECT_EQ(windowsShellArgv("npm install && npm run build", "powershell"),
            ps("[Console]::OutputEncoding = [Text.Encoding]::UTF8; npm install; if ($?) { npm run "
               "build }"));
  EXPECT_EQ(windowsShellArgv("dir /s /b", "cmd"),
            (std::vector<std::string>{"cmd", "/C", "dir /s /b"}));
  EXPECT_EQ(windowsShellArgv("echo \"it's\"", "cmd"),
            ps("[Console]::OutputEncoding = [Text.Encoding]::UTF8; cmd /S /C 'echo \"it''s\"'"));
  EXPECT_EQ(ps("x"), (std::vector<std::string>{"powershell", "-NoProfile", "-NonInteractive",
                                               "-ExecutionPolicy", "Bypass", "-Command", "x"}));
  EXPECT_EQ(escapeForPowerShellDoubleQuotes("a`b$c\"d"), "a``b`$c`\"d");
  // The typographic single quotes are doubled just like the apostrophe.
  EXPECT_EQ(powershellQuote("it's ‘x’"), "'it''s ‘‘x’’'");
}

// A round trip through a real bash: printf '%s' must print the quoted string back unchanged. Any
// $(...), backtick, backslash, separator, glob or newline that escaped the quoting would change
// stdout.
TEST(ShellQuoting, BashQuoteSurvivesARealShell) {
  std::string nasty = "it's $(echo no) `x` \"q\" \\ ; & | * \n end";
  auto r = base::runOnCore<platform::RunResult>(
      platform::runToCompletion({{"bash", "-c", "printf '%s' " + bashQuote(nasty)}, "", {}}, {}));
  EXPECT_EQ(r.stdoutText, nasty);
}

// --- running (linux profile: real bash) --------------------------------------------------------

ShellResult run(WindowsShell& sh, const std::string& command, ShellOptions o = {}) {
  // Runs the streaming task on the core loop and hands back its ShellResult; a ShellError thrown
  // by the run reaches the caller.
  return base::runOnCore<ShellResult>(sh.executeWithStreaming(command, std::move(o)));
}

// Returns the ShellError's message and, when asked, stores its kind. A run that succeeds yields
// "(no error)", so a failed EXPECT_EQ prints something readable. Other exception types propagate.
std::string failure(WindowsShell& sh, const std::string& command, ShellOptions o,
                    ShellError::Kind* kind = nullptr) {
  try {
    run(sh, command, std::move(o));
  } catch (const ShellError& e) {
    if (kind) *kind = e.kind();
    return e.what();
  }
  return "(no error)";
}

// Under the linux profile the text goes to bash unchanged, so "&&" and "$VELTRA_X" work as
// written. The bold escape codes printf emits are stripped by the cleaning. exit 4 comes back as
// exitCode rather than as an error, and stderr stays separate.
TEST(ShellRun, LinuxRunsBashAsWrittenWithCleanedOutput) {
  WindowsShell sh({}, Profile::Linux);
  std::vector<std::string> chunks;
  ShellOptions o;
  o.cwd = ::testing::TempDir();
  // The variable must reach the child through options.env for stdout to read "hi v".
  o.env = {{"VELTRA_X", "v"}};
  o.onOutput = [&](const std::string& c, platform::OutputStream) { chunks.push_back(c); };
  auto r = run(
      sh,
      "ls -d . >/dev/null && printf '\\033[1mhi\\033[0m %s\\n' \"$VELTRA_X\"; echo err >&2; exit 4",
      o);
  EXPECT_EQ(r.stdoutText, "hi v");
  EXPECT_EQ(r.stderrText, "err");
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_EQ(r.shell, "bash");
  EXPECT_FALSE(r.autoCorrected);
  // onOutput must have received at least one streamed chunk.
  EXPECT_FALSE(chunks.empty());
}

// The refusal must come before anything runs: the directory still exists after it. The same
// command with confirmDestructive set then removes it.
TEST(ShellRun, DestructiveNeedsConfirmationTimeoutAndAbortKill) {
  WindowsShell sh({}, Profile::Linux);
  auto dir = std::filesystem::path(::testing::TempDir()) / "veltra_shell_destructive";
  std::filesystem::create_directories(dir);
  auto command = "rm -r '" + dir.string() + "'";
  ShellError::Kind kind{};
  EXPECT_EQ(failure(sh, command, {}, &kind),
            "This command appears to be destructive: \"" + command +
                "\". Set confirmDestructive: true to proceed, or ask the user first.");
  EXPECT_EQ(kind, ShellError::Kind::Destructive);
  // Proves the refused command did not run.
  EXPECT_TRUE(std::filesystem::exists(dir));
  ShellOptions confirmed;
  confirmed.confirmDestructive = true;
  EXPECT_EQ(run(sh, command, confirmed).exitCode, 0);
  EXPECT_FALSE(std::filesystem::exists(dir));

  ShellOptions quick;
  // 300 ms appears as "0.3s" in the message; the timeout, not the sleep, ends the run.
  quick.timeoutMs = 300;
  EXPECT_EQ(failure(sh, "sleep 20", quick, &kind),
            "Command timed out after 0.3s. For long-running operations, use run_background or "
            "increase timeout.");
  EXPECT_EQ(kind, ShellError::Kind::Timeout);

  base::AbortController ctrl;
  // The signal is aborted before the run starts, and the Aborted error's text is the abort reason
  // given here.
  ctrl.abort("Tool execution cancelled by user");
  ShellOptions aborted;
  aborted.signal = ctrl.signal();
  EXPECT_EQ(failure(sh, "echo hi", aborted, &kind), "Tool execution cancelled by user");
  EXPECT_EQ(kind, ShellError::Kind::Aborted);
}

// --- running (windows profile: scripted launcher) ----------------------------------------------

TEST(ShellRun, WindowsRewritesDetectsAndBuildsCommandLines) {
  // While the fake is in scope, spawns go to fake.launcher. respond builds one Script per spawn,
  // and spawned records each spawn's options.
  platform::ScopedFakeLauncher fake;
  fake.launcher.respond = [](const platform::SpawnOptions&) {
    platform::FakeProcessLauncher::Script s;
    // Escape codes and a CRLF in the scripted output check that Windows runs are cleaned too.
    s.stdoutText = "\x1b[1mlisting\x1b[0m\r\n";
    return s;
  };
  WindowsShell sh({}, Profile::Windows);
  // With shell "auto", "ls -la src" is rewritten, detected as PowerShell, and sent as the last
  // argv element with the UTF-8 prefix.
  auto r = run(sh, "ls -la src");
  EXPECT_TRUE(r.autoCorrected);
  EXPECT_EQ(r.originalCommand, "ls -la src");
  EXPECT_EQ(r.shell, "powershell");
  EXPECT_TRUE(r.autoDetected);
  EXPECT_EQ(r.stdoutText, "listing");
  EXPECT_EQ(fake.launcher.spawned.back().argv.back(),
            "[Console]::OutputEncoding = [Text.Encoding]::UTF8; Get-ChildItem src -Force");

  ShellOptions cmd;
  // An explicit "cmd" turns off both detection and the rewrite, and the cwd reaches the spawn
  // unchanged.
  cmd.shell = "cmd";
  cmd.cwd = "C:/proj";
  r = run(sh, "dir /s /b", cmd);
  EXPECT_FALSE(r.autoCorrected);
  EXPECT_EQ(fake.launcher.spawned.back().argv,
            (std::vector<std::string>{"cmd", "/C", "dir /s /b"}));
  EXPECT_EQ(fake.launcher.spawned.back().cwd, "C:/proj");

  EXPECT_EQ(failure(sh, "Remove-Item -Recurse build", {}),
            "This command appears to be destructive: \"Remove-Item -Recurse build\". Set "
            "confirmDestructive: true "
            "to proceed, or ask the user first.");
  // rm is rewritten to Remove-Item, and the check reads the rewritten text.
  EXPECT_NE(failure(sh, "rm notes.txt", {}).find("\"Remove-Item notes.txt\""), std::string::npos);

  // A hanging script never exits, so only the timeout ends the run.
  fake.launcher.respond = [](const platform::SpawnOptions&) {
    platform::FakeProcessLauncher::Script s;
    s.hang = true;
    return s;
  };
  ShellOptions quick;
  quick.timeoutMs = 50;
  EXPECT_EQ(failure(sh, "npm run dev", quick),
            "Command timed out after 0.05s. For long-running operations, use "
            "run_background or increase timeout.");
  // kills stays at 1 because the earlier runs exited on their own; only the timed-out run was
  // killed.
  EXPECT_EQ(fake.launcher.kills, 1);

  fake.launcher.respond = [](const platform::SpawnOptions&) {
    platform::FakeProcessLauncher::Script s;
    // The spawn error surfaces as "Process error: ..."; execute() wraps the same text in "Shell
    // execution failed: ".
    s.spawnError = "spawn powershell ENOENT";
    return s;
  };
  EXPECT_EQ(failure(sh, "git status", {}), "Process error: spawn powershell ENOENT");
  try {
    base::runOnCore<ShellResult>(sh.execute("git status", {}));
    // Reached only when execute() did not throw.
    ADD_FAILURE() << "no error";
  } catch (const ShellError& e) {
    EXPECT_STREQ(e.what(), "Shell execution failed: Process error: spawn powershell ENOENT");
  }
}

}  // namespace
}  // namespace veltra::tools
