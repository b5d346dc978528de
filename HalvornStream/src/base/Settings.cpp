#include "HalvornStream/base/Settings.h"

#include <stdio.h>

#include <cmath>
#include <ctime>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>

#include "HalvornStream/base/AtomicFile.h"
#include "HalvornStream/base/Base64.h"
#include "HalvornStream/base/UserDirectories.h"

namespace halvorn {

using Json = nlohmann::json;

namespace {

constexpr mode_t settingsFileMode = 0600;
// Bytes are stored as {"base64": "..."} so that they never read as a string, nor a string as bytes.
constexpr const char* bytesMember = "base64";

struct Loaded {
  bool readable = true;
  bool corrupt = false;  // there, but not a JSON object
  Json object = Json::object();
};

Loaded load(const std::filesystem::path& file) {
  const auto contents = files::readFile(file);
  if (contents.status == files::ReadStatus::unreadable) return {false, false, Json::object()};
  if (contents.status == files::ReadStatus::absent) return {};
  auto json = Json::parse(contents.bytes.begin(), contents.bytes.end(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) return {true, true, Json::object()};
  return {true, false, std::move(json)};
}

std::optional<Json> value(const std::filesystem::path& file, std::string_view key) {
  auto loaded = load(file);
  auto it = loaded.object.find(key);
  if (it == loaded.object.end()) return std::nullopt;
  return std::move(*it);
}

// "settings.json.corrupt-20270102T134500Z", with "-2", "-3" … when that is taken.
std::filesystem::path corruptName(const std::filesystem::path& file) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = file.string() + ".corrupt-" + stamp;
  std::filesystem::path candidate = base;
  for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(candidate)); ++n) {
    candidate = base + "-" + std::to_string(n);
  }
  return candidate;
}

// The user's settings are not lost with a file that does not read: it is kept beside the new
// one. Moving it away also means this is said once.
bool keepCorruptFile(const std::filesystem::path& file) {
  const auto kept = corruptName(file);
  if (::rename(file.c_str(), kept.c_str()) != 0) return false;
  std::cerr << "The settings file \u201c" << file.string() << "\u201d is not valid JSON; kept as \u201c"
            << kept.string() << "\u201d\n";
  return true;
}

bool change(const std::filesystem::path& file, const std::function<void(Json&)>& edit) {
  const auto directory = file.parent_path();
  if (!directory.empty() && files::ensureDirectory(directory).has_value()) return false;
  files::PathLock lock(file);
  if (!lock.held()) return false;
  auto loaded = load(file);
  if (!loaded.readable) return false;
  if (loaded.corrupt && !keepCorruptFile(file)) return false;
  edit(loaded.object);
  const auto text = loaded.object.dump(2, ' ', false, Json::error_handler_t::replace);
  return files::writeFileAtomically(file, toBytes(text), settingsFileMode);
}

}  // namespace

Settings::Settings() : Settings(configDirectory() / fileName) {}

Settings::Settings(std::filesystem::path file) : file_(std::move(file)) {}

std::optional<bool> Settings::boolean(std::string_view key) const {
  auto v = value(file_, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::int64_t> Settings::integer(std::string_view key) const {
  auto v = value(file_, key);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
    return v->get<std::int64_t>();
  }
  return std::nullopt;
}

std::optional<double> Settings::real(std::string_view key) const {
  auto v = value(file_, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::string> Settings::string(std::string_view key) const {
  auto v = value(file_, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<Bytes> Settings::bytes(std::string_view key) const {
  auto v = value(file_, key);
  if (!v || !v->is_object() || v->size() != 1) return std::nullopt;
  auto it = v->find(bytesMember);
  if (it == v->end() || !it->is_string()) return std::nullopt;
  return base64::decode(it->get<std::string>());
}

std::optional<std::vector<std::string>> Settings::stringList(std::string_view key) const {
  auto v = value(file_, key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> list;
  for (const auto& element : *v) {
    if (!element.is_string()) return std::nullopt;
    list.push_back(element.get<std::string>());
  }
  return list;
}

bool Settings::contains(std::string_view key) const { return value(file_, key).has_value(); }

bool Settings::setBoolean(std::string_view key, bool v) {
  return change(file_, [&](Json& object) { object[std::string(key)] = v; });
}

bool Settings::setInteger(std::string_view key, std::int64_t v) {
  return change(file_, [&](Json& object) { object[std::string(key)] = v; });
}

bool Settings::setReal(std::string_view key, double v) {
  // JSON has no infinity or NaN; such a value would be written as null.
  if (!std::isfinite(v)) return false;
  return change(file_, [&](Json& object) { object[std::string(key)] = v; });
}

bool Settings::setString(std::string_view key, std::string_view v) {
  return change(file_, [&](Json& object) { object[std::string(key)] = std::string(v); });
}

bool Settings::setBytes(std::string_view key, ByteView v) {
  return change(file_, [&](Json& object) {
    object[std::string(key)] = Json::object({{bytesMember, base64::encode(v)}});
  });
}

bool Settings::setStringList(std::string_view key, const std::vector<std::string>& v) {
  return change(file_, [&](Json& object) { object[std::string(key)] = v; });
}

bool Settings::remove(std::string_view key) {
  return change(file_, [&](Json& object) { object.erase(std::string(key)); });
}

}  // namespace halvorn
