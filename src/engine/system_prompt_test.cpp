/*
 * Checks getPersonalizedSystemPrompt only through its output text. The cases cover the
 * profile-specific identity and shell lines, the date line with personalization fields, which
 * tool-rule sections appear for a given tool list or tool-support setting, and the workspace
 * sections with their filtering, truncation and git status. Each case builds its inputs through
 * one helper with a fixed clock, so the prompt text is the same on every run.
 */
#include "engine/system_prompt.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace veltra::engine {
namespace {

using platform::Profile;

// A nonzero nowMs keeps the prompt off the real clock, because 0 means base::nowMs().
SystemPromptInputs inputs(Profile profile = Profile::Linux) {
  SystemPromptInputs in;
  in.profile = profile;
  in.nowMs = 1797465600000;  // a fixed time
  return in;
}

// Plain substring search; the checks below look for fragments anywhere in the prompt.
bool has(const std::string& s, const std::string& needle) {
  return s.find(needle) != std::string::npos;
}

// The Linux check below runs over the whole prompt with substring matching, so any Linux text
// containing "cmd" or "wsl" inside another word also fails it.
TEST(SystemPrompt, ProfileDecidesIdentityAndShellTexts) {
  const std::string onLinux = getPersonalizedSystemPrompt(inputs(Profile::Linux));
  const std::string windows = getPersonalizedSystemPrompt(inputs(Profile::Windows));
  EXPECT_TRUE(base::startsWith(
      onLinux, "You are Veltra, AI assistant on user's Linux PC with tool access.\nDate: "));
  EXPECT_TRUE(base::startsWith(
      windows, "You are Veltra, AI assistant on user's Windows PC with tool access.\nDate: "));
  EXPECT_TRUE(has(onLinux, "**Shell — exec**: Runs commands with bash"));
  // No Windows-only guidance reaches a Linux model.
  for (const char* w : {"Windows", "PowerShell", "WSL", "wsl", "Get-CimInstance", "cmd", "C:\\"})
    EXPECT_FALSE(has(onLinux, w)) << w;
  // The windows profile keeps its texts exactly.
  for (const char* w :
       {"**Shell — exec**: Auto-detects shell from command (CMD/PS/WSL). Set `\"shell\":\"wsl\"` "
        "only for Linux commands.",
        "- WSL: sudo auto-handled. Special chars → write_wsl_file.",
        "**System**: Use `Get-CimInstance` "
        "(Win32_Processor/PhysicalMemory/VideoController/DiskDrive/OperatingSystem) or "
        "`Get-ComputerInfo` for specs. NEVER use wmic (deprecated).",
        "## Principles\nAct directly, verify work, batch operations, fail gracefully.\nBe direct "
        "and efficient. You're on their PC—act like it."})
    EXPECT_TRUE(has(windows, w)) << w;
}

// Personalization is brace-initialised by position: aiName, userName, userBio,
// environmentUserName. A display name of "You" and a bio of only spaces are both expected to be
// dropped. Environment User comes before the bio on the line.
TEST(SystemPrompt, DateLineAndPersonalization) {
  struct Case {
    const char* name;
    Personalization p;
    const char* want;
    const char* notWant;
  } cases[] = {
      {"display name You is left out", {std::nullopt, "You"}, nullptr, "User Display Name"},
      {"a real name is shown", {std::nullopt, "Ada"}, " | User Display Name: Ada", nullptr},
      {"blank bio left out", {std::nullopt, std::nullopt, std::string("   ")}, nullptr, " |  "},
      {"bio and environment user",
       {std::string("Nova"), std::nullopt, std::string("likes tea"), std::string("ada")},
       " | Environment User: ada | likes tea",
       nullptr},
  };
  for (auto& c : cases) {
    auto in = inputs(Profile::Windows);
    in.personalization = c.p;
    auto text = getPersonalizedSystemPrompt(in);
    // Only the text before the first blank line is checked, which holds the identity and date
    // lines, so matches in later sections cannot satisfy a case.
    auto firstTwo = text.substr(0, text.find("\n\n"));
    if (c.want) EXPECT_TRUE(has(firstTwo, c.want)) << c.name << "\n" << firstTwo;
    if (c.notWant) EXPECT_FALSE(has(firstTwo, c.notWant)) << c.name << "\n" << firstTwo;
  }
  // aiName replaces the default name in the opening sentence.
  auto in = inputs();
  in.personalization.aiName = "Nova";
  EXPECT_TRUE(base::startsWith(getPersonalizedSystemPrompt(in), "You are Nova,"));
}

// A null endsWith skips the ending check. The "only git" and "files and shell" cases show that the
// Coding Workflow block follows file or shell tools, not git alone. An empty list differs from an
// absent one: it drops the tool rules and ends with a note.
TEST(SystemPrompt, ToolRulesFollowTheEnabledCategories) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> tools;
    std::optional<ToolSupportOptions> support;
    std::vector<const char*> present;
    std::vector<const char*> absent;
    const char* endsWith;
  } cases[] = {
      {"all tools",
       std::nullopt,
       std::nullopt,
       {"## Tool Rules", "**Files**", "**Git —", "**Coding Workflow", "**Agent Orchestration**",
        "**Memory**:", "**Web**"},
       {"Chat-Only Mode", "No tools enabled"},
       "what was accomplished."},
      {"empty list",
       std::vector<std::string>{},
       std::nullopt,
       {},
       {"## Tool Rules"},
       "\nNote: No tools enabled. Enable in Settings."},
      {"no tool support",
       std::nullopt,
       ToolSupportOptions{false, false},
       {"## Chat-Only Mode"},
       {"## Tool Rules"},
       "Do not guess system specs or file paths in this mode."},
      {"only git",
       std::vector<std::string>{"git"},
       std::nullopt,
       {"**Git —"},
       {"**Coding Workflow", "**Files**", "**Web**"},
       nullptr},
      {"files and shell",
       std::vector<std::string>{"read_file", "exec"},
       std::nullopt,
       {"**Files**", "**Shell", "**Coding Workflow"},
       {"**Git —", "**Web**"},
       nullptr},
  };
  for (auto& c : cases) {
    auto in = inputs();
    in.enabledToolNames = c.tools;
    in.toolSupport = c.support;
    auto text = getPersonalizedSystemPrompt(in);
    for (auto* p : c.present) EXPECT_TRUE(has(text, p)) << c.name << ": " << p;
    for (auto* a : c.absent) EXPECT_FALSE(has(text, a)) << c.name << ": " << a;
    if (c.endsWith) EXPECT_TRUE(base::endsWith(text, c.endsWith)) << c.name;
  }
}

TEST(SystemPrompt, WorkspaceSections) {
  auto in = inputs();
  // Without a workspace every file is reported missing, with the USER.md sentence.
  auto bare = getPersonalizedSystemPrompt(in);
  EXPECT_TRUE(has(bare,
                  "Not found (optional, not an error): SOUL.md, AGENTS.md, USER.md, "
                  "MEMORY.md.\nThese files don't exist yet. Do NOT try to read them — they "
                  "will return FILE_NOT_FOUND. If the user asks about their profile, offer "
                  "to create USER.md using write_to_memory or create_file."));

  WorkspaceContext ws;
  ws.soul = "I am the soul.";
  // The blank lines and the First Launch section must both go. Its text up to the next heading is
  // dropped and the run of blank lines shrinks to one. The 5000 trailing characters push the
  // section past its cap.
  std::string agents = "# Rules\nBe kind.\n\n\n\n## First Launch\nsecret setup\n## Style\n";
  agents += std::string(5000, 'a');
  ws.agents = agents;
  // 3000 characters of memory, of which only the last 1000 are expected after the "[Earlier
  // memories...]" marker, so the tail is what survives.
  ws.memory = std::string(2000, 'x') + std::string(1000, 'm');
  ws.workspaceRootPath = "/home/ada/veltra";
  GitContext g;
  g.projectPath = "/home/ada/veltra";
  g.branch = "main";
  g.ahead = 2;
  g.isClean = false;
  g.modifiedCount = 3;
  g.untrackedCount = 1;
  ws.gitContext = g;
  in.workspace = ws;
  auto text = getPersonalizedSystemPrompt(in);
  EXPECT_TRUE(base::startsWith(text, "I am the soul.\n\n---\n\n**Current Session**\nDate: "));
  // 20 is the length of "## Agent Guidelines\n", so the slice starts at the guidelines' own text.
  auto guidelines = text.substr(text.find("## Agent Guidelines\n") + 20);
  // The guidelines have headings of their own: the section ends after the truncation note.
  guidelines = guidelines.substr(0, guidelines.find("\n\n## ", guidelines.find("[...guidelines")));
  EXPECT_FALSE(has(guidelines, "secret setup"));
  EXPECT_TRUE(has(guidelines, "# Rules\nBe kind.\n\n## Style\n"));
  EXPECT_TRUE(base::endsWith(guidelines, "\n[...guidelines truncated]"));
  // The cap is counted in UTF-16 units: 1800 of guideline text plus the note.
  EXPECT_EQ(base::utf16Length(guidelines),
            1800 + std::string("\n[...guidelines truncated]").size());
  EXPECT_TRUE(
      has(text, "## Long-Term Memory\n[Earlier memories...]\n" + std::string(1000, 'm') + "\n\n"));
  EXPECT_TRUE(has(text, "- Long-term memory file: /home/ada/veltra/MEMORY.md"));
  // ahead = 2 renders as "(↑2 ahead)", and isClean = false with 3 modified and 1 untracked renders
  // as the warning status line.
  EXPECT_TRUE(has(text, "- Branch: main (↑2 ahead)\n- Status: ⚠️ 3 modified, 1 untracked\n"));
  // Files given in the workspace are listed as loaded. Only USER.md, which was left unset, stays
  // in the not-found list.
  EXPECT_TRUE(has(text, "ALREADY loaded into this prompt: SOUL.md, AGENTS.md, MEMORY.md."));
  EXPECT_TRUE(has(text, "Not found (optional, not an error): USER.md."));
}

}  // namespace
}  // namespace veltra::engine
