/*
 * Reproduces JavaScript's JSON.stringify and number formatting on nlohmann's ordered_json.
 * jsonStringify walks the value with an explicit stack: writeLeaf handles scalars and empty
 * containers, appendQuoted handles strings, and appendInteger or formatNumber handle numbers.
 * jsonParse repairs invalid UTF-8 and then asks nlohmann to parse without exceptions.
 * formatNumber, toFixed, mathRound and formatGrouped mirror Number#toString, Number#toFixed,
 * Math.round and en-US grouping. The getters read one typed member of an object without throwing.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/text.h"

namespace veltra::base {

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Invalid UTF-8 is repaired into a local copy only when needed; valid input is escaped straight
// from the caller's bytes.
void appendQuoted(std::string& out, std::string_view raw) {
  std::string repaired;
  std::string_view s = raw;
  if (!isValidUtf8(raw)) {
    repaired = repairUtf8(raw);
    s = repaired;
  }
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += HEX_DIGITS[c >> 4];
          out += HEX_DIGITS[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Integers beyond 2^53 are not exact in JavaScript: print them as the double they would become.
template <class Int>
void appendInteger(std::string& out, Int v) {
  // 2^53 is the largest magnitude at which every integer is an exact double. Values beyond it go
  // through formatNumber as a double; for example, 2^63 - 1 prints as 9223372036854776000.
  constexpr Int kExact = static_cast<Int>(9007199254740992LL);
  bool exact = v <= kExact;
  // Only signed types need the lower bound, since for an unsigned type -kExact would wrap around.
  if constexpr (std::is_signed_v<Int>) exact = exact && v >= -kExact;
  if (!exact) {
    out += formatNumber(static_cast<double>(v));
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// A newline, then indent times depth spaces: indent 2 at depth 3 gives six spaces.
void appendNewline(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth), ' ');
}

// Writes a scalar or an empty container; returns false for a non-empty container.
bool writeLeaf(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    // Kinds that JSON text cannot carry (discarded, binary) are written as null.
    case Json::value_t::discarded:
    case Json::value_t::binary:
      out += "null";
      return true;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case Json::value_t::number_integer:
      appendInteger(out, v.get<std::int64_t>());
      return true;
    case Json::value_t::number_unsigned:
      appendInteger(out, v.get<std::uint64_t>());
      return true;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // NaN and the infinities have no JSON form and are written as null, as JSON.stringify does.
      out += std::isfinite(d) ? formatNumber(d) : "null";
      return true;
    }
    case Json::value_t::string:
      appendQuoted(out, v.get_ref<const std::string&>());
      return true;
    case Json::value_t::array:
      if (!v.empty()) return false;
      out += "[]";
      return true;
    case Json::value_t::object:
      if (!v.empty()) return false;
      out += "{}";
      return true;
  }
  // A type not handled above writes nothing and counts as a leaf.
  return true;
}

// Iterative, so that a deeply nested value from outside cannot exhaust the stack.
void write(std::string& out, const Json& root, int indent) {
  // One frame per open container: the container, the next child to write, and whether that child
  // needs a comma before it.
  struct Frame {
    const Json* value;
    Json::const_iterator it;
    bool first;
  };
  std::vector<Frame> stack;
  // Writes a leaf directly. For a non-empty container it writes the opening bracket and pushes a
  // frame, so the loop writes the children.
  auto open = [&](const Json& v) {
    if (writeLeaf(out, v)) return;
    out += v.is_object() ? '{' : '[';
    stack.push_back({&v, v.cbegin(), true});
  };
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    // depth is the number of open containers, so children of the root indent one level and the
    // root's closing bracket indents none.
    const int depth = static_cast<int>(stack.size());
    // A finished container closes on its own line at the parent's depth. Empty containers never
    // get here, because writeLeaf already printed them as [] or {} on one line.
    if (f.it == f.value->cend()) {
      if (indent > 0) appendNewline(out, indent, depth - 1);
      out += f.value->is_object() ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (!f.first) out += ',';
    f.first = false;
    if (indent > 0) appendNewline(out, indent, depth);
    if (f.value->is_object()) {
      appendQuoted(out, f.it.key());
      // Indented output puts a space after the colon and compact output does not, as
      // JSON.stringify does.
      out += indent > 0 ? ": " : ":";
    }
    const Json& child = *f.it;
    // The iterator is advanced before open(), because open may push a frame, and a push_back that
    // reallocates the vector leaves `f` dangling.
    ++f.it;
    open(child);  // may grow the stack: `f` is not used afterwards
  }
}

// Gives null both for a non-object and for an absent key, so each getter needs a single check.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

std::string jsonStringify(const Json& value, int indent) {
  std::string out;
  // Indents above 10 are cut to 10 as JSON.stringify's space argument is, and 0 or less gives
  // compact output.
  write(out, value, std::clamp(indent, 0, 10));
  return out;
}

std::optional<Json> jsonParse(std::string_view text) {
  // Text read as UTF-8 by JavaScript has invalid bytes replaced before it is parsed.
  std::string repaired;
  if (!isValidUtf8(text)) {
    repaired = repairUtf8(text);
    text = repaired;
  }
  // With allow_exceptions false, malformed text yields a discarded value instead of an exception.
  Json v = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// Splits the value into its shortest round-trip digits (k of them) and the position n of the
// decimal point after the first digit, then lays them out in one of four forms.
std::string formatNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  if (v == 0) return "0";
  std::string out;
  if (v < 0) {
    out += '-';
    v = -v;
  }
  // Shortest round-trip digits and exponent, then laid out by Number#toString's rules.
  char buf[64];
  // Scientific form gives, for 123.45, the text 1.2345e+02: digits 12345 and exponent 2.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t ePos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, ePos)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::string_view expText = sci.substr(ePos + 1);
  if (!expText.empty() && expText[0] == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp10);
  const int k = static_cast<int>(digits.size());
  // n counts the digits before the decimal point: for 123.45, exp10 is 2 and n is 3.
  const int n = exp10 + 1;
  // Integers of up to 21 digits: 5e20 has digits 5 and n 21, so twenty zeros follow.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += n - 1 >= 0 ? '+' : '-';
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

// digits outside 0..100 are clamped rather than rejected.
std::string toFixed(double v, int digits) {
  digits = std::clamp(digits, 0, 100);
  if (std::isnan(v)) return "NaN";
  // Magnitudes of 1e21 and up, and the infinities, take Number#toString form.
  if (std::abs(v) >= 1e21 || std::isinf(v)) return formatNumber(v);
  bool negative = v < 0;
  double a = std::abs(v);
  // glibc prints the exact decimal value of a double when asked for enough digits; round that
  // by hand so that exact ties go up as JavaScript does. a = m * 2^(e - 53) with an integer m,
  // so its expansion ends within 53 - e fractional digits.
  int e2 = 0;
  std::frexp(a, &e2);
  // Prints enough fractional digits for the exact expansion (53 - e2, capped at 1100), and at
  // least one past the kept digits, so frac[digits] exists. For 1.25, frexp gives e2 = 1, so 52
  // digits are printed.
  const int precision = std::max(digits + 1, std::min(1100, 53 - e2));
  std::string exact(static_cast<std::size_t>(precision) + 32, '\0');
  // The 32 spare bytes hold the sign-free integer part, which is below 1e21 here.
  int len = std::snprintf(exact.data(), exact.size(), "%.*f", precision, a);
  exact.resize(static_cast<std::size_t>(len));
  std::size_t dot = exact.find('.');
  std::string intPart = exact.substr(0, dot);
  std::string frac = exact.substr(dot + 1);
  std::string kept = intPart + frac.substr(0, static_cast<std::size_t>(digits));
  // Rounds half up on the first dropped digit of the exact expansion. 1.25 to one digit sees 5 and
  // gives 1.3. 1.005 is stored just below that value, so it sees 4 and gives 1.00.
  if (frac[static_cast<std::size_t>(digits)] >= '5') {
    int i = static_cast<int>(kept.size()) - 1;
    while (i >= 0 && kept[static_cast<std::size_t>(i)] == '9') {
      kept[static_cast<std::size_t>(i)] = '0';
      --i;
    }
    // A carry through all nines adds a leading digit: 9.96 to one digit gives kept 99, then 00,
    // then 100, printed as 10.0.
    if (i < 0) {
      kept.insert(kept.begin(), '1');
    } else {
      ++kept[static_cast<std::size_t>(i)];
    }
  }
  // The integer part is everything before the last `digits` characters, and it gains a digit after
  // such a carry.
  std::size_t intLen = kept.size() - static_cast<std::size_t>(digits);
  std::string out = negative ? "-" : "";
  out.append(kept, 0, intLen);
  if (digits > 0) {
    out += '.';
    out.append(kept, intLen);
  }
  return out;
}

// Zero, NaN and the infinities come back unchanged, so -0 stays -0.
double mathRound(double v) {
  if (!std::isfinite(v) || v == 0) return v;
  double r = std::floor(v);
  // Ties go up: -2.5 floors to -3 with a remainder of 0.5 and becomes -2.
  if (v - r >= 0.5) r += 1;
  // A negative value that rounds to zero gives -0, as Math.round(-0.4) does.
  if (r == 0 && v < 0) return -0.0;
  return r;
}

std::string formatGrouped(std::int64_t v) {
  // The magnitude is taken without negating v, because -INT64_MIN overflows. -(v + 1) always fits,
  // and the 1 is added back in unsigned arithmetic.
  std::uint64_t mag =
      v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
  std::string digits = std::to_string(mag);
  std::string out = v < 0 ? "-" : "";
  // The first group takes the leftover digits: 12345 has 5 digits, so lead is 2, giving 12 then
  // ,345. A length that is a multiple of three starts with a full group.
  std::size_t lead = digits.size() % 3;
  if (lead == 0) lead = 3;
  out.append(digits, 0, lead);
  for (std::size_t i = lead; i < digits.size(); i += 3) {
    out += ',';
    out.append(digits, i, 3);
  }
  return out;
}

// Each getter gives nullopt for a non-object, a missing key or a value of another type. getNumber
// accepts integer members too, converted to double.
std::optional<std::string> getString(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<double> getNumber(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  if (!m || !m->is_number()) return std::nullopt;
  return m->get<double>();
}

std::optional<bool> getBool(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  if (!m || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

}  // namespace veltra::base
