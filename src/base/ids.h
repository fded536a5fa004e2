// Identifiers: 21 characters over the URL-safe alphabet A-Z a-z 0-9 _ -, one byte of a
// cryptographic random source per character, masked to 6 bits. Thread-safe.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace veltra::base {

std::string generateId(std::size_t length = 21);
// Uniform random integer in [0, bound) from the cryptographic source (bound > 0).
std::uint64_t secureRandom(std::uint64_t bound);
// True when `s` looks like a generated id: 1..128 characters of the URL-safe alphabet.
bool isIdShaped(std::string_view s);

}  // namespace veltra::base
