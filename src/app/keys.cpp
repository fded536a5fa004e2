/*
 * Takes the chat key from the environment and the default model from the first entry of the
 * fallback model list.
 */
#include "app/keys.h"

#include <cstdlib>

#include "engine/models.h"

namespace veltra::app {

base::Task<std::string> resolveOpenRouterKey() {
  const char* env = std::getenv("OPENROUTER_API_KEY");
  co_return env ? std::string(env) : std::string();
}

base::Task<std::string> resolveDefaultModel() { co_return engine::FALLBACK_MODELS().front().id; }

}  // namespace veltra::app
