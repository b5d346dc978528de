#include "HalvornUpdater/Updater.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "HalvornStream/base/Base64.h"

namespace halvorn {

namespace {

using Json = nlohmann::json;
constexpr std::size_t signatureSize = 64;
constexpr std::size_t longestVersion = 32;
constexpr std::size_t longestPage = 2048;

struct Body {
  std::string bytes;
  bool overflowed = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t length = size * count;
  if (body->bytes.size() + length > Updater::largestBody) {
    body->overflowed = true;
    return 0;  // ends the transfer
  }
  body->bytes.append(data, length);
  return length;
}

bool verifySignature(const crypto::Key32& publicKey, ByteView message, ByteView signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

bool isJsonType(const char* contentType) {
  if (!contentType) return false;
  std::string_view type(contentType);
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  std::string lower(type);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "application/json";
}

void initialiseCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

const crypto::Key32& Updater::builtInPublicKey() {
  static const crypto::Key32 key = {0x9d, 0x18, 0x73, 0xa6, 0x4f, 0x6a, 0x98, 0xab, 0xbe, 0x3f, 0x25,
                                    0xb8, 0xe9, 0x76, 0x5f, 0x2c, 0xaf, 0xb9, 0x52, 0xdd, 0xd7, 0xf7,
                                    0xe4, 0xcf, 0xde, 0x8f, 0x66, 0xbf, 0x0e, 0xd8, 0x1b, 0xb5};
  return key;
}

Updater::Updater(Options options) : options_(std::move(options)) {}

std::optional<UpdateFeed> Updater::verify(std::string_view body, const crypto::Key32& publicKey,
                                          std::string& reason) {
  const Json envelope = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!envelope.is_object()) {
    reason = "the update feed is not a JSON object";
    return std::nullopt;
  }
  const auto payloadText = envelope.find("payload");
  const auto signatureText = envelope.find("signature");
  if (payloadText == envelope.end() || !payloadText->is_string() || signatureText == envelope.end() ||
      !signatureText->is_string()) {
    reason = "the update feed has no signed payload";
    return std::nullopt;
  }
  const auto payload = base64::decode(payloadText->get_ref<const std::string&>());
  const auto signature = base64::decode(signatureText->get_ref<const std::string&>());
  if (!payload || !signature || signature->size() != signatureSize ||
      !verifySignature(publicKey, *payload, *signature)) {
    reason = "the update feed\u2019s signature is not valid";
    return std::nullopt;
  }
  const Json fields = Json::parse(payload->begin(), payload->end(), nullptr, /*allow_exceptions=*/false);
  if (!fields.is_object()) {
    reason = "the update feed\u2019s payload is not a JSON object";
    return std::nullopt;
  }
  const auto version = fields.find("version");
  const auto page = fields.find("page");
  if (version == fields.end() || !version->is_string() || page == fields.end() || !page->is_string()) {
    reason = "the update feed has no version or page";
    return std::nullopt;
  }
  UpdateFeed feed{version->get<std::string>(), page->get<std::string>()};
  const bool versionWellFormed = !feed.version.empty() && feed.version.size() <= longestVersion &&
                                 feed.version.find_first_not_of("0123456789.") == std::string::npos;
  if (!versionWellFormed || !feed.page.starts_with("https://") || feed.page.size() > longestPage) {
    reason = "the update feed\u2019s version or page is malformed";
    return std::nullopt;
  }
  return feed;
}

int Updater::compareVersions(std::string_view a, std::string_view b) {
  auto next = [](std::string_view& text) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    unsigned long value = 0;
    std::from_chars(part.data(), part.data() + part.size(), value);
    return value;
  };
  while (!a.empty() || !b.empty()) {
    const auto left = next(a);
    const auto right = next(b);
    if (left != right) return left < right ? -1 : 1;
  }
  return 0;
}

std::optional<std::string> Updater::feedUrl() const {
  auto url = options_.settings.string(feedUrlKey);
  if (!url || url->empty()) return std::nullopt;
  return url;
}

bool Updater::automaticallyChecksForUpdates() const {
  return options_.settings.boolean(automaticKey).value_or(true);
}

void Updater::setAutomaticallyChecksForUpdates(bool on) {
  Settings settings = options_.settings;
  settings.setBoolean(automaticKey, on);
}

UpdateCheck Updater::check(const std::string& url) const {
  UpdateCheck result;
  if (!url.starts_with("https://")) {
    result.reason = "the update feed must be an https address";
    return result;
  }
  initialiseCurl();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    result.reason = "no HTTP client";
    return result;
  }
  Body body;
  char error[CURL_ERROR_SIZE] = {};
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, largestRedirects);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.caFile.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, options_.caFile.c_str());
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, timeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(largestBody));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, ("Halvorn/" + options_.currentVersion).c_str());
  const CURLcode code = curl_easy_perform(handle);
  if (body.overflowed || code == CURLE_FILESIZE_EXCEEDED) {
    result.reason = "the update feed is larger than " + std::to_string(largestBody) + " bytes";
    return result;
  }
  if (code != CURLE_OK) {
    result.reason =
        std::string("the update feed could not be fetched: ") + (error[0] ? error : curl_easy_strerror(code));
    return result;
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    result.reason = "the update feed answered HTTP " + std::to_string(status);
    return result;
  }
  char* contentType = nullptr;
  curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &contentType);
  if (!isJsonType(contentType)) {
    result.reason = "the update feed is not of type application/json";
    return result;
  }
  auto feed = verify(body.bytes, options_.publicKey, result.reason);
  if (!feed) return result;
  result.outcome = compareVersions(feed->version, options_.currentVersion) > 0
                       ? UpdateCheck::Outcome::available
                       : UpdateCheck::Outcome::upToDate;
  result.feed = std::move(feed);
  return result;
}

}  // namespace halvorn
