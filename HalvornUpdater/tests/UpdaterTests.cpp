// The update check against an HTTPS server of the test's own on loopback, with a self-signed
// certificate trusted for the test alone: a good feed reports its version; a bad signature, a
// wrong type, a truncated or oversized body, a redirect loop and a redirect to plain HTTP are
// refused; the feed parser refuses malformed payloads.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "HalvornStream/base/Base64.h"
#include "HalvornUpdater/Updater.h"

namespace halvorn {
namespace {

constexpr const char* serverScript = R"(import http.server, ssl, sys, os
folder = sys.argv[1]
def read(name):
    with open(os.path.join(folder, name), 'rb') as f:
        return f.read()
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def reply(self, body, kind='application/json', length=None):
        self.send_response(200)
        self.send_header('Content-Type', kind)
        self.send_header('Content-Length', str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        path = self.path
        if path in ('/good', '/old', '/badsig'):
            self.reply(read(path[1:] + '.json'))
        elif path == '/html':
            self.reply(read('good.json'), 'text/html')
        elif path == '/truncated':
            body = read('good.json')
            self.reply(body[:len(body) // 2], length=len(body))
            self.close_connection = True
        elif path == '/big':
            self.reply(b'{"payload": "' + b'A' * 100000 + b'"}')
        elif path == '/loop':
            self.send_response(302)
            self.send_header('Location', '/loop')
            self.send_header('Content-Length', '0')
            self.end_headers()
        elif path == '/plain':
            self.send_response(302)
            self.send_header('Location', 'http://127.0.0.1:9/good')
            self.send_header('Content-Length', '0')
            self.end_headers()
        else:
            self.send_response(404)
            self.send_header('Content-Length', '0')
            self.end_headers()
server = http.server.HTTPServer(('127.0.0.1', 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(os.path.join(folder, 'cert.pem'), os.path.join(folder, 'key.pem'))
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)";

struct SigningKey {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  crypto::Key32 publicKey{};

  SigningKey() {
    EVP_PKEY* made = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_keygen_init(context.get());
    EVP_PKEY_keygen(context.get(), &made);
    key.reset(made);
    std::size_t length = publicKey.size();
    EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &length);
  }
  Bytes sign(const std::string& message) const {
    Bytes signature(64);
    std::size_t length = signature.size();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get());
    EVP_DigestSign(context.get(), signature.data(), &length,
                   reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
    return signature;
  }
  std::string feed(const std::string& payload) const {
    const Bytes bytes(payload.begin(), payload.end());
    return R"({"payload": ")" + base64::encode(bytes) + R"(", "signature": ")" +
           base64::encode(sign(payload)) + R"("})";
  }
};

class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/halvorn-updater-XXXXXX";
    folder = ::mkdtemp(pattern);
    key = new SigningKey;
    const SigningKey other;
    std::ofstream(folder / "good.json")
        << key->feed(R"({"version": "0.3.1", "page": "https://example.org/0.3.1"})");
    std::ofstream(folder / "old.json")
        << key->feed(R"({"version": "0.1", "page": "https://example.org/0.1"})");
    std::ofstream(folder / "badsig.json")
        << other.feed(R"({"version": "9.9", "page": "https://example.org/evil"})");
    std::ofstream(folder / "server.py") << serverScript;
    const std::string certificate =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost "
        "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" +
        (folder / "key.pem").string() + "' -out '" + (folder / "cert.pem").string() + "' >/dev/null 2>&1";
    if (std::system(certificate.c_str()) != 0) return;
    startServer();
  }
  static void TearDownTestSuite() {
    if (server > 0) {
      ::kill(server, SIGTERM);
      ::waitpid(server, nullptr, 0);
    }
    if (output >= 0) ::close(output);
    delete key;
    std::error_code error;
    std::filesystem::remove_all(folder, error);
  }
  static void startServer() {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return;
    const pid_t parent = ::getpid();
    server = ::fork();
    if (server == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(1);
      ::dup2(pipeEnds[1], STDOUT_FILENO);
      ::close(pipeEnds[0]);
      const std::string script = (folder / "server.py").string();
      const std::string served = folder.string();
      ::execlp("python3", "python3", script.c_str(), served.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(pipeEnds[1]);
    // The whole line; the pipe stays open while the server lives, so that no later write of
    // its own finds it closed.
    std::string line;
    char c = 0;
    while (::read(pipeEnds[0], &c, 1) == 1 && c != '\n') line += c;
    output = pipeEnds[0];
    port = std::atoi(line.c_str());
  }

  void SetUp() override {
    if (port == 0) GTEST_SKIP() << "no HTTPS test server (python3 and openssl are needed)";
  }
  Updater updater() const {
    Updater::Options options;
    options.settings = Settings(folder / "settings.json");
    options.currentVersion = "0.2";
    options.publicKey = key->publicKey;
    options.caFile = (folder / "cert.pem").string();
    return Updater(options);
  }
  static std::string url(const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(port) + path;
  }

  static std::filesystem::path folder;
  static SigningKey* key;
  static pid_t server;
  static int output;
  static int port;
};
int UpdaterTest::output = -1;
std::filesystem::path UpdaterTest::folder;
SigningKey* UpdaterTest::key = nullptr;
pid_t UpdaterTest::server = -1;
int UpdaterTest::port = 0;

TEST_F(UpdaterTest, GoodFeedReportsTheNewerVersionAndItsPage) {
  const auto result = updater().check(url("/good"));
  EXPECT_EQ(result.outcome, UpdateCheck::Outcome::available) << result.reason;
  ASSERT_TRUE(result.feed);
  EXPECT_EQ(result.feed->version, "0.3.1");
  EXPECT_EQ(result.feed->page, "https://example.org/0.3.1");
  const auto old = updater().check(url("/old"));
  EXPECT_EQ(old.outcome, UpdateCheck::Outcome::upToDate) << old.reason;
}

TEST_F(UpdaterTest, BadFeedsAreRefusedWithAReason) {
  struct Case {
    const char* path;
    const char* reason;
  };
  const Case cases[] = {
      {"/badsig", "signature is not valid"},
      {"/html", "not of type application/json"},
      {"/truncated", "could not be fetched"},
      {"/big", "larger than"},
      {"/loop", "could not be fetched"},
      {"/plain", "could not be fetched"},
      {"/missing", "HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto result = updater().check(url(c.path));
    EXPECT_EQ(result.outcome, UpdateCheck::Outcome::refused);
    EXPECT_FALSE(result.feed);
    EXPECT_NE(result.reason.find(c.reason), std::string::npos) << result.reason;
  }
}

TEST_F(UpdaterTest, UntrustedCertificateAndPlainAddressesAreRefused) {
  Updater::Options options;
  options.settings = Settings(folder / "settings.json");
  options.currentVersion = "0.2";
  options.publicKey = key->publicKey;
  options.caFile = "/nonexistent/ca.pem";
  const auto untrusted = Updater(options).check(url("/good"));
  EXPECT_EQ(untrusted.outcome, UpdateCheck::Outcome::refused);
  EXPECT_FALSE(untrusted.feed);
  const auto plain = updater().check("http://127.0.0.1:" + std::to_string(port) + "/good");
  EXPECT_EQ(plain.outcome, UpdateCheck::Outcome::refused);
}

TEST(UpdateFeed, PayloadsOfTheWrongShapeAreRefused) {
  const SigningKey key;
  std::string reason;
  EXPECT_TRUE(Updater::verify(key.feed(R"({"version": "1.0", "page": "https://a.example/"})"), key.publicKey,
                              reason));
  const char* payloads[] = {
      R"({"version": 1, "page": "https://a.example/"})",
      R"({"version": "1.0", "page": "http://a.example/"})",
      R"({"version": "1.0; rm", "page": "https://a.example/"})",
      R"({"page": "https://a.example/"})",
      R"(["1.0"])",
      "not json",
  };
  for (const char* payload : payloads)
    EXPECT_FALSE(Updater::verify(key.feed(payload), key.publicKey, reason)) << payload;
  for (const char* body :
       {"", "[]", R"({"payload": 1, "signature": "x"})", R"({"payload": "e30=", "signature": "AAAA"})"})
    EXPECT_FALSE(Updater::verify(body, key.publicKey, reason)) << body;
}

TEST(UpdateFeed, VersionsCompareByTheirNumbers) {
  EXPECT_EQ(Updater::compareVersions("0.10", "0.9"), 1);
  EXPECT_EQ(Updater::compareVersions("1.0", "1"), 0);
  EXPECT_EQ(Updater::compareVersions("1.0.1", "1.0"), 1);
  EXPECT_EQ(Updater::compareVersions("0.1", "0.2"), -1);
}

}  // namespace
}  // namespace halvorn
