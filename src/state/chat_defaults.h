// What a one-shot chat needs from the user's stored settings: the OpenRouter key and the default
// model.
#pragma once

#include <string>

#include "base/json.h"

#include "base/runtime.h"

namespace veltra::state {

using base::Json;

class AppStore;

struct ChatDefaults {
  std::string apiKey;  // "" when no key is known
  std::string model;   // preferences.defaultModel
  bool keyFromEnvironment = false;
  // The whole preferences record and the tool switches ({ name: { enabled } }); the defaults
  // when the stored data could not be read.
  Json preferences;
  Json toolSettings;
};

// The key is OPENROUTER_API_KEY when it is set and non-empty, else the one in the credential
// store; the model is the preferences' `defaultModel`. Opens the user's data (VELTRA_HOME or the
// XDG folders), runs the start-up load and flushes before it returns. When the stored data
// cannot be read and OPENROUTER_API_KEY is set, the environment key and the built-in default
// model are answered (the failure is logged); otherwise the failure is thrown. Core loop only.
base::Task<ChatDefaults> loadChatDefaults();

// The same from an initialised store.
ChatDefaults chatDefaultsOf(const AppStore& store, const std::string& environmentKey);

}  // namespace veltra::state
