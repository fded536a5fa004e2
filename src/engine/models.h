// The model catalogue: records normalised from the service's models list, the built-in fallback
// catalogue, and the rules that tell which models take tools. Pure; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace veltra::engine {

using base::Json;

struct ModelInfo {
  std::string id;
  std::string name;
  std::string description;
  std::optional<std::int64_t> created;
  std::string provider;
  std::int64_t contextLength = 0;
  std::optional<std::int64_t> maxOutputTokens;
  double costPer1kInput = 0;
  double costPer1kOutput = 0;
  bool supportsVision = false;
  bool supportsFunctions = false;
  std::optional<bool> hasLimitedToolSupport;  // present only when true
  std::optional<bool> isModerated;
};

Json toJson(const ModelInfo& m);
ModelInfo modelInfoFromJson(const Json& j);

// One entry of the service's `data` list to a catalogue record. Never throws.
ModelInfo normalizeModel(const Json& entry);
// First entry with that id, or null.
const ModelInfo* findModel(const std::vector<ModelInfo>& models, std::string_view id);
// Display name of the id's prefix before "/".
std::string extractProvider(std::string_view id);
bool modelSupportsTools(std::string_view id);
bool modelHasLimitedToolSupport(std::string_view id);
// "1.0M", "128K", "999".
std::string formatContextLength(std::int64_t n);

// The catalogue used when none was fetched.
const std::vector<ModelInfo>& FALLBACK_MODELS();

}  // namespace veltra::engine
