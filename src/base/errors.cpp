/*
 * Gets the message and kind name of a stored exception by rethrowing it and catching it by type.
 * Null pointers and foreign exception types fall back to fixed strings.
 */
#include "base/errors.h"

namespace veltra::base {

std::string errorMessage(const std::exception_ptr& e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "Unknown error";
  }
}

std::string errorName(const std::exception_ptr& e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const Error& ex) {
    return ex.name();
  } catch (...) {
    return "Error";
  }
}

}  // namespace veltra::base
