#include "base/ids.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace veltra::base {

namespace {

constexpr std::string_view ID_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";

// Fills `buf` from the kernel's cryptographic source. Throws std::runtime_error only when the
// kernel refuses (no getrandom and no /dev/urandom), which leaves nothing safe to fall back to.
void fillRandom(unsigned char* buf, std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = getrandom(buf + done, len - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (done == len) return;
  if (std::FILE* f = std::fopen("/dev/urandom", "rb")) {
    done += std::fread(buf + done, 1, len - done, f);
    std::fclose(f);
  }
  if (done != len) throw std::runtime_error("No cryptographic random source available");
}

}  // namespace

std::string generateId(std::size_t length) {
  std::vector<unsigned char> bytes(length);
  if (length > 0) fillRandom(bytes.data(), length);
  std::string out(length, '\0');
  for (std::size_t i = 0; i < length; ++i) out[i] = ID_ALPHABET[bytes[i] & 63];
  return out;
}

std::uint64_t secureRandom(std::uint64_t bound) {
  if (bound <= 1) return 0;
  // Reject the low values that would make some results more likely than others.
  const std::uint64_t threshold = (0 - bound) % bound;
  while (true) {
    std::uint64_t r = 0;
    fillRandom(reinterpret_cast<unsigned char*>(&r), sizeof r);
    if (r >= threshold) return r % bound;
  }
}

bool isIdShaped(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s) {
    if (ID_ALPHABET.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace veltra::base
