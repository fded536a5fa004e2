// Typed failures used inside the core. Each carries the user-readable message; `name()` mirrors the
// error kinds the rest of the program tells apart ("AbortError", "TimeoutError", ...).
#pragma once
#include <exception>
#include <stdexcept>
#include <string>

namespace veltra::base {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, std::string name = "Error")
      : std::runtime_error(message), name_(std::move(name)) {}
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// Raised when an operation observes its signal aborted. The message is the abort reason's.
class AbortError : public Error {
 public:
  explicit AbortError(const std::string& message = "This operation was aborted")
      : Error(message, "AbortError") {}
};

class TimeoutError : public Error {
 public:
  explicit TimeoutError(const std::string& message) : Error(message, "TimeoutError") {}
};

// Message of any exception pointer ("" for null, "Unknown error" for non-std exceptions).
std::string errorMessage(const std::exception_ptr& e);
// The kind name: Error::name() for our errors, "Error" for other std exceptions, "" for null.
std::string errorName(const std::exception_ptr& e);

}  // namespace veltra::base
