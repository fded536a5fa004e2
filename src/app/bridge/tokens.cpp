/*
 * Makes the per-launch role tokens from getrandom and compares a presented token against each one
 * without stopping at the first differing byte.
 */
#include "app/bridge/tokens.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace veltra::app::bridge {

std::string newToken() {
  unsigned char bytes[32];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted; the loop retries until all 32
  // bytes are filled, and any other error throws.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::Error(std::string("Cannot read random bytes: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  // Each byte becomes two hex digits, high nibble first, e.g. 0xA7 gives "a7", so 32 bytes give 64
  // characters.
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The volatile OR-accumulation visits every byte; only a length mismatch returns early, so only
  // the length shows in the timing.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

TokenSet::TokenSet() : main_(newToken()), hud_(newToken()), overlay_(newToken()) {}

const std::string& TokenSet::token(Role role) const {
  switch (role) {
    case Role::Hud:
      return hud_;
    case Role::Overlay:
      return overlay_;
    case Role::Main:
      break;
  }
  return main_;
}

std::optional<Role> TokenSet::match(std::string_view presented) const {
  // No early exit: all three are compared whatever matches.
  bool m = constantTimeEquals(presented, main_);
  bool h = constantTimeEquals(presented, hud_);
  bool o = constantTimeEquals(presented, overlay_);
  if (m) return Role::Main;
  if (h) return Role::Hud;
  if (o) return Role::Overlay;
  return std::nullopt;
}

}  // namespace veltra::app::bridge
