#pragma once
// A socket that could not be opened. `description` is the system's text for the error
// ("Address already in use"); `what()` is the line to show the user.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace halvorn {

class UdpError : public std::runtime_error {
 public:
  UdpError(int code, std::string description, const std::string& message)
      : std::runtime_error(message), code_(code), description_(std::move(description)) {}

  int code() const { return code_; }
  const std::string& description() const { return description_; }

 private:
  int code_;
  std::string description_;
};

// The system's text for an errno value.
std::string errorDescription(int code);

// The user-visible key for a listener that cannot open its port, and that line filled in.
inline constexpr const char* cantOpenPortKey = "Can\u2019t open port %u: %@";
std::string cantOpenPortLine(std::uint16_t port, const std::string& description);

}  // namespace halvorn
