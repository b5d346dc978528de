// Seal+open throughput of one core for full-size datagrams, through SecureChannel and through
// OpenSSL's ChaCha20-Poly1305 directly on the same buffers, and the channel's overhead.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "BenchFigures.h"
#include "HalvornStream/security/SecureChannel.h"
#include "HalvornStream/wire/Envelope.h"
#include "HalvornStream/wire/StreamProtocol.h"

namespace {

using halvorn::bench::median;

using namespace halvorn;

constexpr std::size_t datagramSize = StreamProtocol::maxDatagram;
constexpr std::size_t plaintextSize =
    datagramSize - StreamProtocol::envelopeHeaderSize - SecureChannel::overhead;
constexpr auto& sealedHeader = Envelope::sealedHeader;

KeySchedule::Keys benchKeys() {
  KeySchedule::Keys keys;
  keys.clientToHost.fill(0x42);
  keys.hostToClient.fill(0x24);
  return keys;
}

// One datagram sealed by one end's channel and opened by the other's, into buffers that are
// reused like the raw cipher's below.
class ChannelRoundTrip {
 public:
  bool step() {
    const bool ok = sender_.sealInto(plaintext_, sealedHeader, sealed_) &&
                    receiver_.openInto(sealed_, sealedHeader, opened_);
    benchmark::DoNotOptimize(opened_.data());
    return ok;
  }

 private:
  SecureChannel sender_{benchKeys(), true};
  SecureChannel receiver_{benchKeys(), false};
  Bytes plaintext_ = Bytes(plaintextSize, 0x5A);
  Bytes sealed_;
  Bytes opened_;
};

// The same through the forms that return fresh buffers (what a caller that keeps each
// datagram pays).
class AllocatingChannelRoundTrip {
 public:
  bool step() {
    auto sealed = sender_.seal(plaintext_, sealedHeader);
    auto opened = receiver_.open(*sealed, sealedHeader);
    benchmark::DoNotOptimize(opened);
    return opened.has_value();
  }

 private:
  SecureChannel sender_{benchKeys(), true};
  SecureChannel receiver_{benchKeys(), false};
  Bytes plaintext_ = Bytes(plaintextSize, 0x5A);
};

// The least a caller of OpenSSL could do for the same work: one fetched cipher, a context per
// direction, preallocated buffers, only the nonce changing per datagram.
class RawRoundTrip {
 public:
  RawRoundTrip() {
    const auto key = benchKeys().clientToHost;
    EVP_EncryptInit_ex2(encrypt_, cipher_, key.data(), nullptr, nullptr);
    EVP_DecryptInit_ex2(decrypt_, cipher_, key.data(), nullptr, nullptr);
  }
  ~RawRoundTrip() {
    EVP_CIPHER_CTX_free(encrypt_);
    EVP_CIPHER_CTX_free(decrypt_);
    EVP_CIPHER_free(cipher_);
  }
  RawRoundTrip(const RawRoundTrip&) = delete;
  RawRoundTrip& operator=(const RawRoundTrip&) = delete;

  bool step() {
    ++counter_;
    for (int i = 0; i < 8; ++i) nonce_[4 + i] = static_cast<std::uint8_t>(counter_ >> (56 - 8 * i));
    const int headerSize = static_cast<int>(sealedHeader.size());
    const int textSize = static_cast<int>(plaintextSize);
    int length = 0;
    EVP_EncryptInit_ex2(encrypt_, nullptr, nullptr, nonce_, nullptr);
    EVP_EncryptUpdate(encrypt_, nullptr, &length, sealedHeader.data(), headerSize);
    EVP_EncryptUpdate(encrypt_, sealed_.data(), &length, plaintext_.data(), textSize);
    EVP_EncryptFinal_ex(encrypt_, sealed_.data() + length, &length);
    EVP_CIPHER_CTX_ctrl(encrypt_, EVP_CTRL_AEAD_GET_TAG, 16, sealed_.data() + plaintextSize);

    EVP_DecryptInit_ex2(decrypt_, nullptr, nullptr, nonce_, nullptr);
    EVP_DecryptUpdate(decrypt_, nullptr, &length, sealedHeader.data(), headerSize);
    EVP_DecryptUpdate(decrypt_, opened_.data(), &length, sealed_.data(), textSize);
    EVP_CIPHER_CTX_ctrl(decrypt_, EVP_CTRL_AEAD_SET_TAG, 16, sealed_.data() + plaintextSize);
    const bool ok = EVP_DecryptFinal_ex(decrypt_, opened_.data() + length, &length) == 1;
    benchmark::DoNotOptimize(opened_.data());
    return ok;
  }

 private:
  EVP_CIPHER* cipher_ = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* encrypt_ = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* decrypt_ = EVP_CIPHER_CTX_new();
  Bytes plaintext_ = Bytes(plaintextSize, 0x5A);
  Bytes sealed_ = Bytes(plaintextSize + 16);
  Bytes opened_ = Bytes(plaintextSize);
  std::uint8_t nonce_[12] = {};
  std::uint64_t counter_ = 0;
};

template <typename RoundTrip>
void SealOpen(benchmark::State& state) {
  RoundTrip roundTrip;
  for (auto _ : state) {
    if (!roundTrip.step()) state.SkipWithError("open failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * datagramSize));
  state.counters["datagrams/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_TEMPLATE(SealOpen, ChannelRoundTrip)->Name("SecureChannelSealOpen");
BENCHMARK_TEMPLATE(SealOpen, AllocatingChannelRoundTrip)->Name("SecureChannelSealOpenAllocating");
BENCHMARK_TEMPLATE(SealOpen, RawRoundTrip)->Name("OpenSslRawSealOpen");

// The two runs above take turns with other work on a shared machine, so the ratio of their
// times is noisy. This alternates short batches of both and reports the median of the ratios
// of neighbouring batches, which the machine's load changes little.
template <typename RoundTrip>
double batchNanoseconds(RoundTrip& roundTrip, int datagrams) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < datagrams; ++i) roundTrip.step();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
         datagrams;
}

template <typename ChannelRoundTripKind>
void printOverhead(const char* name) {
  constexpr int batches = 2000;
  constexpr int datagramsPerBatch = 100;
  ChannelRoundTripKind channel;
  RawRoundTrip raw;
  std::vector<double> ratios, channelTimes, rawTimes;
  for (int i = 0; i < batches; ++i) {
    // Alternate which goes first, so neither always runs on a warmer core.
    double channelTime = 0;
    double rawTime = 0;
    if (i % 2 == 0) {
      channelTime = batchNanoseconds(channel, datagramsPerBatch);
      rawTime = batchNanoseconds(raw, datagramsPerBatch);
    } else {
      rawTime = batchNanoseconds(raw, datagramsPerBatch);
      channelTime = batchNanoseconds(channel, datagramsPerBatch);
    }
    channelTimes.push_back(channelTime);
    rawTimes.push_back(rawTime);
    ratios.push_back(channelTime / rawTime);
  }
  std::printf("%s: median %.0f ns per datagram against raw ChaCha20-Poly1305 %.0f ns: overhead %.1f %%\n",
              name, median(channelTimes), median(rawTimes), 100.0 * (median(ratios) - 1.0));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  std::printf("seal+open of %zu-byte datagrams on one core (overhead target: below 10 %%)\n", datagramSize);
  printOverhead<ChannelRoundTrip>("SecureChannel, reused buffers");
  printOverhead<AllocatingChannelRoundTrip>("SecureChannel, fresh buffers");
  benchmark::Shutdown();
  return 0;
}
