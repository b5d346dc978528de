#pragma once
// The user's settings: one JSON object in a file, shared by the application and the libraries.
// Thread-safe; nothing is cached, so every read sees the file and every change is a locked
// read-modify-write of the whole file, replaced atomically. A value stored with another type
// than the one asked for reads as absent. A file that cannot be read is never written over;
// one that is not a JSON object reads as empty, and the next change first moves it aside as
// "settings.json.corrupt-<UTC time>" (said once on standard error) and then starts afresh. A
// missing folder is made with mode 0700; an existing one is never changed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HalvornStream/base/Bytes.h"

namespace halvorn {

class Settings {
 public:
  static constexpr std::string_view fileName = "settings.json";

  // The user's settings file (configDirectory()/settings.json).
  Settings();
  explicit Settings(std::filesystem::path file);

  const std::filesystem::path& file() const { return file_; }

  std::optional<bool> boolean(std::string_view key) const;
  std::optional<std::int64_t> integer(std::string_view key) const;
  // Any number, integral or not.
  std::optional<double> real(std::string_view key) const;
  std::optional<std::string> string(std::string_view key) const;
  std::optional<Bytes> bytes(std::string_view key) const;
  std::optional<std::vector<std::string>> stringList(std::string_view key) const;
  bool contains(std::string_view key) const;

  // Each returns false when the change could not be stored.
  bool setBoolean(std::string_view key, bool value);
  bool setInteger(std::string_view key, std::int64_t value);
  bool setReal(std::string_view key, double value);
  bool setString(std::string_view key, std::string_view value);
  bool setBytes(std::string_view key, ByteView value);
  bool setStringList(std::string_view key, const std::vector<std::string>& value);
  bool remove(std::string_view key);

 private:
  std::filesystem::path file_;
};

}  // namespace halvorn
