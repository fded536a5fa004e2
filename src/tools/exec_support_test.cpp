#include "tools/exec_support.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace veltra::tools {
namespace {

using platform::Profile;

TEST(ExecSupport, InteractiveCommandsAreRecognised) {
  struct Case {
    const char* command;
    const char* hintStart;  // nullptr: not interactive
  } cases[] = {
      {"python", "python without a script opens an interactive REPL."},
      {"python3 -i", "python without a script"},
      {"python script.py", nullptr},
      {"ssh host", "ssh without BatchMode opens an interactive session"},
      {"ssh -o BatchMode=yes host uptime", nullptr},
      {"gh auth login",
       "gh auth login/refresh requires a browser interaction that cannot be automated here. Use "
       "ask_human {\"question\": \"Please run `gh auth login` in your terminal"},
      {"bash", "bash/sh without -c opens an interactive shell."},
      {"bash -c 'ls'", nullptr},
      {"wsl -d Ubuntu", "wsl without a command opens an interactive shell"},
      {"psql", "Running a database CLI without an inline query"},
      {"psql -c \"select 1\" db", nullptr},
      {"docker login", "docker login without --password-stdin"},
      {"echo $P | docker login --username u --password-stdin", nullptr},
      {"npm login", "npm login prompts for credentials"},
      {"start cmd", "This would open a GUI terminal window"},
      {"node", "node without a script opens an interactive REPL."},
      {"node server.js", nullptr},
      {"git status", nullptr},
  };
  for (auto& c : cases) {
    auto hint = detectInteractiveCommand(c.command, Profile::Windows);
    if (!c.hintStart) {
      EXPECT_FALSE(hint) << c.command;
    } else {
      ASSERT_TRUE(hint) << c.command;
      EXPECT_TRUE(base::startsWith(*hint, c.hintStart)) << *hint;
    }
  }
  // The credentials hint speaks the platform's shell.
  EXPECT_TRUE(base::contains(*detectInteractiveCommand("aws configure", Profile::Windows),
                             "$env:AWS_ACCESS_KEY_ID"));
  EXPECT_TRUE(base::contains(*detectInteractiveCommand("aws configure", Profile::Linux),
                             "export AWS_ACCESS_KEY_ID"));
}

TEST(ExecSupport, DangerousPatternLabels) {
  using V = std::vector<std::string>;
  struct Case {
    Profile profile;
    const char* command;
    V labels;
  } cases[] = {
      {Profile::Windows, "rm -rf /", V{"Recursive deletion of root"}},
      {Profile::Windows, "format c:", V{"Drive formatting"}},
      {Profile::Windows, "del *.*", V{"Wildcard deletion"}},
      {Profile::Windows, "docker restart web", V{"System shutdown/restart"}},
      {Profile::Windows, "reg add HKCU\\Software\\x", V{"Registry modification"}},
      {Profile::Windows, "git status > /dev/null", V{"Writing to system paths"}},
      {Profile::Windows, "git status", V{}},
      {Profile::Linux, "rm -rf /", V{"Recursive deletion of root"}},
      {Profile::Linux, "sudo rm -rf --no-preserve-root /", V{"Recursive deletion of root"}},
      {Profile::Linux, "rm -r /usr/", V{"Recursive deletion of root"}},
      {Profile::Linux, "rm -rf /tmp/build", V{}},
      {Profile::Linux, "rm -rf *", V{"Wildcard deletion"}},
      {Profile::Linux, "sudo mkfs.ext4 /dev/sdb1", V{"Drive formatting"}},
      {Profile::Linux, "sudo reboot", V{"System shutdown/restart"}},
      {Profile::Linux, "bash -c 'shutdown -h now'", V{"System shutdown/restart"}},
      {Profile::Linux, "docker restart web", V{}},
      {Profile::Linux, "systemctl restart nginx", V{}},
      {Profile::Linux, "make > /dev/null 2>&1", V{}},
      {Profile::Linux, "echo 3 > /proc/sys/vm/drop_caches", V{"Writing to system paths"}},
      {Profile::Linux, "dd if=img of=/dev/sda", V{"Writing to system paths"}},
      {Profile::Linux, ":(){ :|:& };:", V{"Fork bomb pattern"}},
      {Profile::Linux, "echo 'rm -rf /'", V{}},
  };
  for (auto& c : cases)
    EXPECT_EQ(dangerousCommandLabels(c.command, c.profile), c.labels) << c.command;
}

TEST(ExecSupport, SmartTimeouts) {
  struct Case {
    const char* command;
    std::optional<double> seconds;
    std::int64_t ms;
  } cases[] = {
      {"sudo apt install -y jq", std::nullopt, 300000},
      {"apt-get update", std::nullopt, 120000},
      {"apt-cache search jq", std::nullopt, 60000},
      {"npm install", std::nullopt, 120000},
      {"pnpm run build", std::nullopt, 180000},
      {"brew upgrade", std::nullopt, 180000},
      {"dpkg -i x.deb", std::nullopt, 60000},
      {"curl -L https://example.com/x -o x", std::nullopt, 120000},
      {"tar xzf a.tgz", std::nullopt, 120000},
      {"echo hi", std::nullopt, 30000},
      {"npm install", 5, 5000},
      {"npm install", 0, 120000},
      {"echo", 0.5, 500},
  };
  for (auto& c : cases) EXPECT_EQ(getSmartTimeoutMs(c.command, c.seconds), c.ms) << c.command;
}

TEST(ExecSupport, TruncationKeepsHeadAndTail) {
  std::string text = std::string(30000, 'a') + std::string(20000, 'b');
  auto out = truncateShellOutput(text);
  EXPECT_EQ(out, std::string(6000, 'a') +
                     "\n\n… [stdout truncated: 40,000 chars hidden — use a more targeted command "
                     "or pipe through "
                     "head/tail] …\n\n" +
                     std::string(4000, 'b'));
  EXPECT_EQ(truncateShellOutput("short"), "short");
  auto err = truncateShellOutput(std::string(3001, 'e'), 3000, "stderr");
  EXPECT_TRUE(base::contains(err, "[stderr truncated: 1 chars hidden"));
  // Characters are UTF-16 units and a pair is never split.
  auto emoji = truncateShellOutput(std::string("😀") + std::string(20, 'x'), 10, "stdout");
  EXPECT_TRUE(base::startsWith(emoji, "😀xxxx\n\n"));
  EXPECT_TRUE(base::isValidUtf8(emoji));
}

}  // namespace
}  // namespace veltra::tools
