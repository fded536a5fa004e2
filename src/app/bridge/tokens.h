// Bridge tokens: one random 256-bit token per launch and per window role.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/bridge/command_table.h"

namespace veltra::app::bridge {

// 64 lower-case hex digits from the system's cryptographic random source. Throws base::Error when
// it cannot be read.
std::string newToken();

// Compares in time that depends only on the lengths, never on where the texts differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

class TokenSet {
 public:
  TokenSet();  // fresh tokens for main, hud and overlay
  const std::string& token(Role role) const;
  // The role whose token `presented` is; every role's token is compared in full.
  std::optional<Role> match(std::string_view presented) const;

 private:
  std::string main_, hud_, overlay_;
};

}  // namespace veltra::app::bridge
