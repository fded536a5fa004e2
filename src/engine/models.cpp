/*
 * Turns entries of the service's model list into ModelInfo records, converts records to and from a
 * camelCase JSON form, and holds a fixed catalogue for when nothing was fetched. normalizeModel
 * reads each raw field defensively, derives a display provider from the id prefix and scales
 * per-token prices to per-1k. When an entry lists no supported parameters, it falls back to the
 * id-based tool tests. toJson and modelInfoFromJson share key names, so a record written by one is
 * read back by the other, with absent optionals left out.
 */
#include "engine/models.h"

#include <cmath>
#include <cstdlib>

#include "base/regex.h"
#include "base/text.h"

namespace veltra::engine {

namespace {

// Per-token prices come as text; unparsable counts as 0.
double parsePrice(const Json& v) {
  // A JSON number is taken as is. Only strings are trimmed and parsed; any other type, an empty
  // string, no leading number or a non-finite result gives 0.
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return 0;
  auto s = base::jsTrim(v.get<std::string>());
  if (s.empty()) return 0;
  char* end = nullptr;
  // strtod stops at the first byte it cannot use, so "0.5abc" gives 0.5; only a string with no
  // usable prefix leaves end at the start.
  double d = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || !std::isfinite(d)) return 0;
  return d;
}

bool listContains(const Json& list, std::string_view value) {
  // Only string elements are compared, exactly; a non-array, including the null passed for a
  // missing key, yields false.
  if (!list.is_array()) return false;
  for (auto& e : list)
    if (e.is_string() && e.get<std::string>() == value) return true;
  return false;
}

bool textContains(const Json& v, std::string_view needle) {
  return v.is_string() && v.get<std::string>().find(needle) != std::string::npos;
}

const base::Regex& smallModelWord() {
  // Case-insensitive and bound by word boundaries, so "llama-3.2-3b-instruct" matches on "3b"
  // while "13b" does not, since "1" and "3" leave no boundary before "3b". Built once on first
  // use.
  static const base::Regex re("\\b(?:1b|2b|3b)\\b", "i");
  return re;
}

ModelInfo fallback(const char* id, const char* name, std::int64_t ctx, std::int64_t maxOut,
                   double in, double out, bool vision, bool tools, bool limited = false) {
  ModelInfo m;
  m.id = id;
  m.name = name;
  m.provider = extractProvider(id);
  m.contextLength = ctx;
  m.maxOutputTokens = maxOut;
  m.costPer1kInput = in;
  m.costPer1kOutput = out;
  m.supportsVision = vision;
  m.supportsFunctions = tools;
  // The flag is left unset unless true, keeping the optional empty for models without the
  // limitation.
  if (limited) m.hasLimitedToolSupport = true;
  return m;
}

}  // namespace

std::string extractProvider(std::string_view id) {
  // With no slash, find gives npos and substr takes the whole id, so "gpt" is its own prefix.
  auto slash = id.find('/');
  std::string prefix(id.substr(0, slash));
  static const std::pair<const char*, const char*> names[] = {
      {"anthropic", "Anthropic"}, {"openai", "OpenAI"},   {"google", "Google"},
      {"meta-llama", "Meta"},     {"meta", "Meta"},       {"mistralai", "Mistral"},
      {"deepseek", "DeepSeek"},   {"qwen", "Qwen"},       {"cohere", "Cohere"},
      {"perplexity", "Perplexity"}, {"nvidia", "NVIDIA"}, {"microsoft", "Microsoft"},
      {"x-ai", "xAI"},            {"ai21", "AI21"},       {"amazon", "Amazon"}};
  // Exact, case-sensitive match on the prefix; "meta-llama" and "meta" both map to the same
  // display name.
  for (auto& [k, v] : names)
    if (prefix == k) return v;
  if (prefix.empty()) return prefix;
  // First letter upper-cased (JavaScript charAt(0).toUpperCase()).
  auto firstLen = base::byteOffsetOfUnit(prefix, 1);
  // Unknown prefixes get their first character upper-cased, so "foo/bar" gives "Foo". firstLen is
  // the byte length base::byteOffsetOfUnit reports for that character, and a 0 is taken as one
  // byte.
  if (firstLen == 0) firstLen = 1;
  return base::jsToUpperCase(prefix.substr(0, firstLen)) + prefix.substr(firstLen);
}

bool modelSupportsTools(std::string_view id) {
  auto lower = base::jsToLowerCase(id);
  // The tests run on the lower-cased id, so ":FREE" counts too, and any id with ":free" is treated
  // as lacking tools.
  if (lower.find(":free") != std::string::npos) return false;
  // These prefixes are tested against the start of the whole lower-cased id, provider part
  // included.
  for (const char* p : {"flux", "dall-e", "midjourney", "stable-diffusion", "sdxl", "imagen",
                        "seedream", "riverflow"})
    if (base::startsWith(lower, p)) return false;
  if (smallModelWord().test(lower)) return false;
  if (lower.find("embed") != std::string::npos || lower.find("moderation") != std::string::npos)
    return false;
  return true;
}

bool modelHasLimitedToolSupport(std::string_view id) {
  // Case-insensitive through the flag, so "deepseek/deepseek-r1" matches although the id is not
  // lower-cased here.
  static const base::Regex r1("deepseek.*r1", "i");
  return r1.test(id) || smallModelWord().test(id);
}

std::string formatContextLength(std::int64_t n) {
  // One decimal for millions, none for thousands: 2000000 gives "2.0M", 128000 gives "128K" and
  // 999 stays "999".
  if (n >= 1000000) return base::toFixed(static_cast<double>(n) / 1000000.0, 1) + "M";
  if (n >= 1000) return base::toFixed(static_cast<double>(n) / 1000.0, 0) + "K";
  return std::to_string(n);
}

ModelInfo normalizeModel(const Json& e) {
  ModelInfo m;
  // A non-object gives a record with every field at its default, including an empty provider.
  if (!e.is_object()) return m;
  // A missing key or a non-string value gives an empty string.
  auto s = [&](const char* k) {
    auto it = e.find(k);
    return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  m.id = s("id");
  m.name = s("name");
  m.description = s("description");
  if (auto it = e.find("created"); it != e.end() && it->is_number()) m.created = it->get<std::int64_t>();
  m.provider = extractProvider(m.id);
  if (auto it = e.find("context_length"); it != e.end() && it->is_number())
    m.contextLength = it->get<std::int64_t>();
  Json top = e.value("top_provider", Json(nullptr));
  if (top.is_object()) {
    if (auto it = top.find("max_completion_tokens"); it != top.end() && it->is_number()) {
      auto v = it->get<std::int64_t>();
      // A max_completion_tokens of 0 is treated like an absent one and leaves the optional empty.
      if (v != 0) m.maxOutputTokens = v;
    }
    if (auto it = top.find("is_moderated"); it != top.end() && it->is_boolean())
      m.isModerated = it->get<bool>();
  }
  Json pricing = e.value("pricing", Json(nullptr));
  if (pricing.is_object()) {
    // Prices arrive per token, so a prompt price of "0.000003" becomes 0.003 per 1k. Missing or
    // unparsable prices give 0.
    m.costPer1kInput = parsePrice(pricing.value("prompt", Json(nullptr))) * 1000;
    m.costPer1kOutput = parsePrice(pricing.value("completion", Json(nullptr))) * 1000;
  }
  Json arch = e.value("architecture", Json(nullptr));
  if (arch.is_object()) {
    Json modality = arch.value("modality", Json(nullptr));
    // Without an architecture object, vision stays false.
    m.supportsVision = textContains(modality, "image") || textContains(modality, "vision") ||
                       listContains(arch.value("input_modalities", Json(nullptr)), "image");
  }
  if (auto it = e.find("supported_parameters"); it != e.end() && it->is_array()) {
    // When the entry lists its parameters, that list alone decides. An empty array or one without
    // "tools" means no tools, and the id tests are skipped.
    m.supportsFunctions = !it->empty() && listContains(*it, "tools");
  } else {
    m.supportsFunctions = modelSupportsTools(m.id);
  }
  // Only models that take tools at all can be marked as limited.
  if (m.supportsFunctions && modelHasLimitedToolSupport(m.id)) m.hasLimitedToolSupport = true;
  return m;
}

const ModelInfo* findModel(const std::vector<ModelInfo>& models, std::string_view id) {
  // Linear scan. The pointer points into the vector and is invalidated by anything that
  // reallocates or destroys it.
  for (auto& m : models)
    if (m.id == id) return &m;
  return nullptr;
}

Json toJson(const ModelInfo& m) {
  Json j = {{"id", m.id}, {"name", m.name}, {"description", m.description}};
  // Optional fields are written only when present, so modelInfoFromJson reading the result keeps
  // them absent.
  if (m.created) j["created"] = *m.created;
  j["provider"] = m.provider;
  j["contextLength"] = m.contextLength;
  if (m.maxOutputTokens) j["maxOutputTokens"] = *m.maxOutputTokens;
  j["costPer1kInput"] = m.costPer1kInput;
  j["costPer1kOutput"] = m.costPer1kOutput;
  j["supportsVision"] = m.supportsVision;
  j["supportsFunctions"] = m.supportsFunctions;
  if (m.hasLimitedToolSupport) j["hasLimitedToolSupport"] = *m.hasLimitedToolSupport;
  if (m.isModerated) j["isModerated"] = *m.isModerated;
  return j;
}

ModelInfo modelInfoFromJson(const Json& j) {
  ModelInfo m;
  if (!j.is_object()) return m;
  m.id = j.value("id", "");
  m.name = j.value("name", "");
  m.description = j.value("description", "");
  if (j.contains("created") && j["created"].is_number()) m.created = j["created"].get<std::int64_t>();
  // A stored provider wins; otherwise it is derived from the id again.
  m.provider = j.value("provider", extractProvider(m.id));
  m.contextLength = j.value("contextLength", std::int64_t{0});
  if (j.contains("maxOutputTokens") && j["maxOutputTokens"].is_number())
    m.maxOutputTokens = j["maxOutputTokens"].get<std::int64_t>();
  m.costPer1kInput = j.value("costPer1kInput", 0.0);
  m.costPer1kOutput = j.value("costPer1kOutput", 0.0);
  m.supportsVision = j.value("supportsVision", false);
  m.supportsFunctions = j.value("supportsFunctions", false);
  // Only a true value sets the flag, so false and absent both leave it empty.
  if (j.value("hasLimitedToolSupport", false)) m.hasLimitedToolSupport = true;
  if (j.contains("isModerated") && j["isModerated"].is_boolean()) m.isModerated = j["isModerated"].get<bool>();
  return m;
}

const std::vector<ModelInfo>& FALLBACK_MODELS() {
  // Built once on first call and shared afterwards. Prices here are already per 1k tokens. Every
  // tool and limited flag is given explicitly rather than derived by the id tests, so the ":free"
  // entry is still marked as taking tools.
  static const std::vector<ModelInfo> models = {
      fallback("anthropic/claude-sonnet-4", "Claude Sonnet 4", 200000, 16384, 0.003, 0.015, true, true),
      fallback("anthropic/claude-3.5-haiku", "Claude 3.5 Haiku", 200000, 8192, 0.0008, 0.004, true, true),
      fallback("anthropic/claude-opus-4", "Claude Opus 4", 200000, 32000, 0.015, 0.075, true, true),
      fallback("openai/gpt-4o", "GPT-4o", 128000, 16384, 0.0025, 0.01, true, true),
      fallback("openai/gpt-4o-mini", "GPT-4o Mini", 128000, 16384, 0.00015, 0.0006, true, true),
      fallback("openai/o1", "o1", 200000, 100000, 0.015, 0.06, true, true),
      fallback("openai/o3-mini", "o3 Mini", 200000, 100000, 0.0011, 0.0044, false, true),
      fallback("google/gemini-2.0-flash-001", "Gemini 2.0 Flash", 1000000, 8192, 0.0001, 0.0004, true, true),
      fallback("google/gemini-2.0-pro-exp-02-05:free", "Gemini 2.0 Pro (Free)", 2000000, 8192, 0, 0, true, true),
      fallback("deepseek/deepseek-chat", "DeepSeek V3", 64000, 8192, 0.00014, 0.00028, false, true),
      fallback("deepseek/deepseek-r1", "DeepSeek R1", 64000, 8192, 0.00055, 0.00219, false, true, true),
      fallback("qwen/qwen-2.5-coder-32b-instruct", "Qwen 2.5 Coder 32B", 32000, 8192, 0.00018, 0.00018, false, true),
  };
  return models;
}

}  // namespace veltra::engine
