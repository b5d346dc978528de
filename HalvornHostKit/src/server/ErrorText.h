#pragma once
// The printable text of an error caught as anything.

#include <exception>
#include <string>

namespace halvorn {

// Inside a catch block: the caught error's text.
inline std::string currentErrorText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// The error's text, "-" without an error.
inline std::string errorText(const std::exception_ptr& error) {
  if (!error) return "-";
  try {
    std::rethrow_exception(error);
  } catch (...) {
    return currentErrorText();
  }
}

}  // namespace halvorn
