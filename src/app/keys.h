// Where the command line finds the user's OpenRouter key and default model.
#pragma once

#include <string>

#include "base/runtime.h"

namespace veltra::app {

// OPENROUTER_API_KEY from the environment; "" when none is set. Core loop only.
base::Task<std::string> resolveOpenRouterKey();
// The default model for a chat: the first of the fallback catalogue.
base::Task<std::string> resolveDefaultModel();

}  // namespace veltra::app
