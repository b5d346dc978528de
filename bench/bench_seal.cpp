// Seal+open throughput of one core for full-size datagrams, through SecureChannel and through
// OpenSSL's ChaCha20-Poly1305 directly on the same buffers, and the channel's overhead.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>

#include "HalvornStream/SecureChannel.h"

namespace {

using namespace halvorn;

constexpr std::size_t datagramSize = 1200;
constexpr std::size_t envelopeHeaderSize = 4;
constexpr std::size_t plaintextSize = datagramSize - envelopeHeaderSize - SecureChannel::overhead;
const Bytes sealedHeader = {0x5A, 0x45, 0x02, 0x30};

KeySchedule::Keys benchKeys() {
  KeySchedule::Keys keys;
  keys.clientToHost.fill(0x42);
  keys.hostToClient.fill(0x24);
  return keys;
}

void SecureChannelSealOpen(benchmark::State& state) {
  const auto keys = benchKeys();
  SecureChannel sender(keys, true);
  SecureChannel receiver(keys, false);
  const Bytes plaintext(plaintextSize, 0x5A);
  for (auto _ : state) {
    auto sealed = sender.seal(plaintext, sealedHeader);
    auto opened = receiver.open(*sealed, sealedHeader);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * datagramSize));
  state.counters["datagrams/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(SecureChannelSealOpen);

// The least a caller of OpenSSL could do for the same work: one fetched cipher, one context,
// preallocated buffers, only the nonce changing per datagram.
void OpenSslRawSealOpen(benchmark::State& state) {
  const auto keys = benchKeys();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* encrypt = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* decrypt = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(encrypt, cipher, keys.clientToHost.data(), nullptr, nullptr);
  EVP_DecryptInit_ex2(decrypt, cipher, keys.clientToHost.data(), nullptr, nullptr);
  const Bytes plaintext(plaintextSize, 0x5A);
  Bytes sealed(plaintextSize + 16);
  Bytes opened(plaintextSize);
  std::uint8_t nonce[12] = {};
  std::uint64_t counter = 0;
  for (auto _ : state) {
    ++counter;
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    int length = 0;
    EVP_EncryptInit_ex2(encrypt, nullptr, nullptr, nonce, nullptr);
    EVP_EncryptUpdate(encrypt, nullptr, &length, sealedHeader.data(), static_cast<int>(sealedHeader.size()));
    EVP_EncryptUpdate(encrypt, sealed.data(), &length, plaintext.data(), static_cast<int>(plaintext.size()));
    EVP_EncryptFinal_ex(encrypt, sealed.data() + length, &length);
    EVP_CIPHER_CTX_ctrl(encrypt, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + plaintextSize);

    EVP_DecryptInit_ex2(decrypt, nullptr, nullptr, nonce, nullptr);
    EVP_DecryptUpdate(decrypt, nullptr, &length, sealedHeader.data(), static_cast<int>(sealedHeader.size()));
    EVP_DecryptUpdate(decrypt, opened.data(), &length, sealed.data(), static_cast<int>(plaintextSize));
    EVP_CIPHER_CTX_ctrl(decrypt, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + plaintextSize);
    if (EVP_DecryptFinal_ex(decrypt, opened.data() + length, &length) != 1)
      state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * datagramSize));
  state.counters["datagrams/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  EVP_CIPHER_CTX_free(encrypt);
  EVP_CIPHER_CTX_free(decrypt);
  EVP_CIPHER_free(cipher);
}
BENCHMARK(OpenSslRawSealOpen);

// Prints the usual table, then the channel's cost over the raw cipher.
class OverheadReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // With repetitions, the median stands for the benchmark; a single run stands for itself.
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (median || (run.run_type == Run::RT_Iteration && run.repetitions <= 1)) {
        timePerDatagram_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto channel = timePerDatagram_.find("SecureChannelSealOpen");
    const auto raw = timePerDatagram_.find("OpenSslRawSealOpen");
    if (channel == timePerDatagram_.end() || raw == timePerDatagram_.end() || raw->second <= 0) return;
    std::printf("SecureChannel overhead over raw ChaCha20-Poly1305: %.1f %% (target below 10 %%)\n",
                100.0 * (channel->second / raw->second - 1.0));
  }

 private:
  std::map<std::string, double> timePerDatagram_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  OverheadReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
