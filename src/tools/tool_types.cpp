/*
 * Implements the category table and the result helpers declared in tool_types.h. The two category
 * lookups scan one static list in declaration order, converting between the enum and its string
 * value by linear search. The result helpers fill a ToolResult in one of two ways: a success keeps
 * its value in `result`, possibly with `_warnings` attached, while an error stores null there and
 * puts its text in `error`. The two validation overloads format their issues into that error text
 * first.
 */
#include "tools/tool_types.h"

namespace veltra::tools {

const std::vector<ToolCategoryInfo>& toolCategories() {
  // A function-local static built on first call, so the returned reference stays valid for the
  // rest of the program.
  static const std::vector<ToolCategoryInfo> c = {
      {ToolCategory::FileManagement, "file_management", "File Management",
       "Read, write, and organize files"},
      {ToolCategory::ApplicationControl, "application_control", "Applications",
       "Launch and manage applications"},
      {ToolCategory::WebAutomation, "web_automation", "Web & Search",
       "Browse web, search, fetch content"},
      {ToolCategory::Communication, "communication", "Communication",
       "Messaging and notifications"},
      {ToolCategory::ContentCreation, "content_creation", "Content Creation",
       "Generate images and content"},
      {ToolCategory::SystemManagement, "system_management", "System",
       "Shell commands, clipboard, system info"},
      {ToolCategory::DataAnalysis, "data_analysis", "Data Analysis", "Analyze and process data"},
      {ToolCategory::Development, "development", "Development",
       "Package managers, development tools"},
      {ToolCategory::Research, "research", "Research", "Information gathering and research"},
      {ToolCategory::Productivity, "productivity", "Productivity", "Task planning and automation"},
      {ToolCategory::ScreenControl, "screen_control", "Screen Control",
       "Screenshots, mouse, keyboard"},
  };
  return c;
}

const char* toolCategoryValue(ToolCategory c) {
  for (auto& info : toolCategories())
    if (info.category == c) return info.value;
  // An enum value missing from the table yields an empty string, not null.
  return "";
}

std::optional<ToolCategory> parseToolCategory(std::string_view value) {
  // Exact, case-sensitive match against `value`: "file_management" parses, while "File_Management"
  // or the label "File Management" give nullopt.
  for (auto& info : toolCategories())
    if (value == info.value) return info.category;
  return std::nullopt;
}

ToolParameter param(std::string name, std::string type, std::string description, bool required,
                    std::optional<Json> defaultValue) {
  ToolParameter p;
  p.name = std::move(name);
  p.type = std::move(type);
  p.description = std::move(description);
  p.required = required;
  p.defaultValue = std::move(defaultValue);
  return p;
}

ToolResult createSuccessResult(const std::string& name, Json result,
                               const std::vector<std::string>& warnings) {
  ToolResult r;
  r.name = name;
  if (!warnings.empty()) {
    Json list = Json::array();
    for (auto& w : warnings) list.push_back(w);
    // An object result keeps its shape and gains the key, replacing any `_warnings` it already
    // had. A result such as "ok" can't hold a member, so it becomes {"data": "ok", "_warnings":
    // [...]}.
    if (result.is_object()) {
      result["_warnings"] = list;
    } else {
      Json wrapped = Json::object();
      wrapped["data"] = std::move(result);
      wrapped["_warnings"] = list;
      result = std::move(wrapped);
    }
  }
  r.result = std::move(result);
  return r;
}

ToolResult createErrorResult(const std::string& name, const std::string& error) {
  ToolResult r;
  r.name = name;
  // The null result marks the failure; the message travels only in `error`.
  r.result = nullptr;
  r.error = error;
  return r;
}

ToolResult createErrorResult(const std::string& name, const std::vector<ValidationIssue>& issues) {
  std::string text = "VALIDATION ERROR:";
  // Each issue becomes a bullet with its optional received, expected and suggestion lines indented
  // beneath it, so two issues give two blocks after the header.
  for (auto& i : issues) {
    text += "\n• " + i.message;
    if (i.receivedType) text += "\n  Received: " + *i.receivedType;
    if (i.expectedType) text += "\n  Expected: " + *i.expectedType;
    if (i.suggestion) text += "\n  → " + *i.suggestion;
  }
  return createErrorResult(name, text);
}

ToolResult createErrorResult(const std::string& name, const ValidationIssue& issue) {
  std::string text = issue.message;
  if (issue.suggestion) text += "\n\n→ " + *issue.suggestion;
  return createErrorResult(name, text);
}

}  // namespace veltra::tools
