// Rendezvous cards: the published vector, an independent implementation opening what this one
// seals and the other way round, refusals, freshness and the endpoint texts.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "HalvornStream/net/Rendezvous.h"
#include "support/HexBytes.h"

namespace halvorn {
namespace {

using testing::hex;

const DeviceIdentity hostIdentity =
    *DeviceIdentity::fromRaw(hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
const DeviceIdentity deviceIdentity =
    *DeviceIdentity::fromRaw(hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));

struct Keys {
  crypto::Key32 host = hostIdentity.publicKey();
  crypto::Key32 device = deviceIdentity.publicKey();
  ByteView h() const { return crypto::view(host); }
  ByteView c() const { return crypto::view(device); }
};

const Rendezvous::Card vectorCard{
    {"203.0.113.7:5960", "[2001:db8::5]:5960"}, "198.51.100.9:40123", 789012345.5};

std::string toHex(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Runs the independent implementation; its standard output, or nothing when it failed.
std::optional<std::string> python(const std::string& arguments) {
  const auto script = std::filesystem::path(__FILE__).parent_path() / "../../../scripts/rendezvous-vector.py";
  const auto command = "python3 '" + script.string() + "' " + arguments;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return std::nullopt;
  std::string out;
  std::array<char, 4096> buffer{};
  while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) out.append(buffer.data(), n);
  if (::pclose(pipe.release()) != 0) return std::nullopt;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string line(const std::string& output, const std::string& key) {
  const auto start = output.find(key + " ");
  if (start == std::string::npos) return {};
  const auto end = output.find('\n', start);
  return output.substr(start + key.size() + 1,
                       end == std::string::npos ? std::string::npos : end - start - key.size() - 1);
}

TEST(RendezvousVector, MatchesTheDocumentAndTheIndependentImplementation) {
  Keys keys;
  const auto name = Rendezvous::entryName(keys.h(), keys.c());
  const auto key = Rendezvous::cardKey(hostIdentity, keys.c(), keys.h(), keys.c());
  ASSERT_TRUE(key);
  const auto json = Rendezvous::encodeJson(vectorCard);
  Bytes nonce(12);
  for (int i = 0; i < 12; ++i) nonce[i] = static_cast<std::uint8_t>(i);
  const auto sealed =
      Rendezvous::sealWithNonce(vectorCard, hostIdentity, keys.c(), keys.h(), keys.c(), nonce);
  ASSERT_TRUE(sealed);

  // The values docs/protocol.md publishes.
  EXPECT_EQ(name, "hl48c9b6e7ba451d18e0a9e19f29c9882d");
  EXPECT_EQ(Rendezvous::knockName(keys.h(), keys.c()), "hl48c9b6e7ba451d18e0a9e19f29c9882dk");
  EXPECT_EQ(toHex(crypto::view(*key)), "5e568f854702701b0f53194f7121df609f3a496b3cc8be4592d22061509abc70");
  EXPECT_EQ(
      json,
      R"({"addresses":["203.0.113.7:5960","[2001:db8::5]:5960"],"punch":"198.51.100.9:40123","updated":789012345.5})");
  EXPECT_EQ(toHex(*sealed),
            "000102030405060708090a0bb4f3bce72775406f86d66edd565ba4c0173db73bd4a2d789cf2eb1066d8cd4ee8e6ca494"
            "f7e096c2"
            "77610a39d91d3057d77d61ab0eda53593e490ee9f50d80f79be0ccb762e110fb28d87568ab51bba3056f7b18cef3e794"
            "9ee2a83e"
            "2aa70696809d7bbf29c54336c3dae1ab0f0d01428a179483790953daf0c4");

  auto independent = python("");
  ASSERT_TRUE(independent) << "python3 with the cryptography package is needed";
  EXPECT_EQ(line(*independent, "name"), name);
  EXPECT_EQ(line(*independent, "key"), toHex(crypto::view(*key)));
  EXPECT_EQ(line(*independent, "json"), json);
  EXPECT_EQ(line(*independent, "sealed"), toHex(*sealed));
}

TEST(RendezvousVector, EachEndOpensWhatTheOtherSeals) {
  Keys keys;
  // The host's card, with a random nonce, opened by the device's independent code.
  const Rendezvous::Card card{{"198.51.100.20:5961"}, std::nullopt, 800000000.25};
  const auto sealed = Rendezvous::seal(card, hostIdentity, keys.c(), keys.h(), keys.c());
  ASSERT_TRUE(sealed);
  EXPECT_EQ(python("open " + toHex(*sealed)), Rendezvous::encodeJson(card));

  // A tampered card does not open there either.
  auto tampered = *sealed;
  tampered[20] ^= 0x01;
  EXPECT_FALSE(python("open " + toHex(tampered)));

  // The device's knock, sealed by the independent code, opens here with the card's key and name.
  const std::string knockJson = R"({"updated":800000001,"addresses":["203.0.113.50:6000"]})";
  auto knock = python("knock '" + knockJson + "'");
  ASSERT_TRUE(knock);
  auto opened = Rendezvous::open(hex(*knock), hostIdentity, keys.c(), keys.h(), keys.c());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->addresses, std::vector<std::string>{"203.0.113.50:6000"});
  EXPECT_FALSE(opened->punch);
  EXPECT_EQ(opened->updated, 800000001);
}

TEST(RendezvousSealing, RefusesOtherKeysNamesAndAlteredBytes) {
  Keys keys;
  const auto other = DeviceIdentity::generate();
  const auto otherKey = other.publicKey();
  const auto sealed = *Rendezvous::seal(vectorCard, hostIdentity, keys.c(), keys.h(), keys.c());

  // The device opens it with the host as peer; X25519 gives both ends the same key.
  EXPECT_EQ(Rendezvous::open(sealed, deviceIdentity, keys.h(), keys.h(), keys.c()), vectorCard);
  // Another device's key, swapped roles (another name and key), a flipped bit, too short.
  EXPECT_FALSE(Rendezvous::open(sealed, other, keys.h(), keys.h(), crypto::view(otherKey)));
  EXPECT_FALSE(Rendezvous::open(sealed, hostIdentity, keys.c(), keys.c(), keys.h()));
  EXPECT_NE(Rendezvous::entryName(keys.h(), keys.c()), Rendezvous::entryName(keys.c(), keys.h()));
  for (std::size_t at : {std::size_t{0}, std::size_t{12}, sealed.size() - 1}) {
    auto altered = sealed;
    altered[at] ^= 0x80;
    EXPECT_FALSE(Rendezvous::open(altered, hostIdentity, keys.c(), keys.h(), keys.c())) << at;
  }
  EXPECT_FALSE(Rendezvous::open(ByteView(sealed).first(27), hostIdentity, keys.c(), keys.h(), keys.c()));
  // A peer key that is not 32 bytes has no card key.
  EXPECT_FALSE(Rendezvous::cardKey(hostIdentity, ByteView(sealed).first(31), keys.h(), keys.c()));
}

TEST(RendezvousJson, RoundTripsAndReadsAnyKeyOrder) {
  const Rendezvous::Card bare{{}, std::nullopt, 5.5};
  EXPECT_EQ(Rendezvous::encodeJson(bare), R"({"addresses":[],"updated":5.5})");
  EXPECT_EQ(Rendezvous::decodeJson(Rendezvous::encodeJson(bare)), bare);
  EXPECT_EQ(Rendezvous::decodeJson(Rendezvous::encodeJson(vectorCard)), vectorCard);

  struct Case {
    const char* json;
    bool reads;
  };
  const Case cases[] = {
      {R"({"updated":1,"punch":"a:1","addresses":["b:2"]})", true},
      {R"({"addresses":["b:2"],"updated":1,"punch":null})", true},
      {R"({"addresses":["b:2"]})", false},
      {R"({"updated":1})", false},
      {R"({"addresses":"b:2","updated":1})", false},
      {R"({"addresses":[3],"updated":1})", false},
      {R"({"addresses":[],"updated":"1"})", false},
      {R"({"addresses":[],"updated":1,"punch":7})", false},
      {R"(["addresses"])", false},
      {R"({"addresses":[],"updated":1)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Rendezvous::decodeJson(c.json).has_value(), c.reads) << c.json;
}

TEST(RendezvousCard, FreshWithinSevenHoursEitherWay) {
  const Rendezvous::Card card{{}, std::nullopt, 1000000};
  EXPECT_TRUE(card.isFresh(1000000 + 25199));
  EXPECT_TRUE(card.isFresh(1000000 - 25199));
  EXPECT_FALSE(card.isFresh(1000000 + 25200));
  EXPECT_FALSE(card.isFresh(1000000 - 25200));
}

TEST(RendezvousEndpoints, WriteAndParse) {
  EXPECT_EQ(Rendezvous::address("2001:db8::5", 5960), "[2001:db8::5]:5960");
  EXPECT_EQ(Rendezvous::address("203.0.113.7", 5960), "203.0.113.7:5960");

  using HP = Rendezvous::HostPort;
  struct Case {
    const char* text;
    std::optional<HP> parsed;
  };
  const Case cases[] = {
      {"[2001:db8::5]:5960", HP{"2001:db8::5", 5960}},
      {"[::1]", std::nullopt},
      {"[::1]:", std::nullopt},
      {"[::1]:x", std::nullopt},
      {"[::1:5", std::nullopt},
      {"203.0.113.7:70000", std::nullopt},
      {"203.0.113.7:65535", HP{"203.0.113.7", 65535}},
      {"203.0.113.7", std::nullopt},
      {"2001:db8::5", std::nullopt},
      {"a:5:", HP{"a", 5}},
      {"a:-5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Rendezvous::hostPort(c.text), c.parsed) << c.text;
}

TEST(RendezvousNames, HaveTheirFormOnly) {
  Keys keys;
  const auto name = Rendezvous::entryName(keys.h(), keys.c());
  EXPECT_TRUE(Rendezvous::isEntryName(name));
  EXPECT_FALSE(Rendezvous::isKnockName(name));
  EXPECT_TRUE(Rendezvous::isKnockName(name + "k"));
  for (std::string bad : {name + "x", "../" + name.substr(3), name.substr(0, 33) + "G", std::string("hl")}) {
    EXPECT_FALSE(Rendezvous::isEntryName(bad)) << bad;
    EXPECT_FALSE(Rendezvous::isKnockName(bad + "k")) << bad;
  }
}

}  // namespace
}  // namespace halvorn
