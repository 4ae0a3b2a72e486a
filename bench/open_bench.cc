// Open of a large signed manifest: signature check, parse and validation.
//
// The manifest is built in memory the way the publisher builds one for a
// real installation (nested folders, whole-file hashes, piece hashes for the
// files larger than the piece size), encoded and signed with a key made for
// this run. The figure is the envelope's bytes per second.
//
// The same binary measures the peak memory of opening the largest manifest
// the installer accepts, in two runs so that building the manifest does not
// count:
//   qm_open_bench --write-envelope=FILE [MIB]
//                                         writes a signed envelope of just
//                                         under MIB (32) MiB to FILE, its
//                                         key to FILE.pub
//   qm_open_bench --open-peak-rss=FILE    reads FILE as a download would,
//                                         opens it, prints the peak RSS and
//                                         fails when it exceeds
//                                         64 MiB + twice the envelope
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/publish/publish.h"
#include "manifest/manifest.h"
#include "platform/crypto.h"

namespace {

constexpr int64_t kChunkSize = 1 << 20;

struct Signed {
  std::string envelope;
  std::vector<std::string> keys;
  size_t files = 0;
};

std::string FakeHash(std::mt19937_64& rng) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string h(64, '0');
  for (size_t i = 0; i < 64; i += 16) {
    uint64_t v = rng();
    for (size_t k = 0; k < 16; ++k, v >>= 4) h[i + k] = kHex[v & 15];
  }
  return h;
}

// Sizes like a game folder: mostly small files, some a few pieces long, a
// few large ones.
int64_t FileSize(std::mt19937_64& rng, size_t i) {
  if (i % 1000 == 7) return int64_t{64} * kChunkSize + static_cast<int64_t>(rng() % kChunkSize);
  if (i % 10 == 3) return int64_t{2} * kChunkSize + static_cast<int64_t>(rng() % (6 * kChunkSize));
  return static_cast<int64_t>(rng() % (256 << 10));
}

qm::manifest::Manifest BuildManifest(size_t files) {
  std::mt19937_64 rng(20261220);
  qm::manifest::Manifest m;
  m.Format = 1;
  m.Product = "Quillmere";
  m.Version = "2026.12.20";
  m.Created = "2026-12-20T12:00:00Z";
  m.Mirrors = {"https://cdn1.quillmere.example/qm2/", "https://cdn2.quillmere.example/qm2/"};
  m.ChunkSize = kChunkSize;
  m.Parallel = 8;
  m.Launch = "Quillmere.app/Contents/MacOS/Quillmere";
  m.BraskState = "patcher/brask.state";
  m.Dirs = {"saves", "logs"};
  m.Files.reserve(files);
  for (size_t i = 0; i < files; ++i) {
    qm::manifest::File f;
    char path[96];
    // In path order, as the publisher lists them: 40 packs of 25 groups of 50.
    std::snprintf(path, sizeof path, "data/pack%02zu/group%03zu/asset%06zu.bin", i / 1250,
                  (i / 50) % 25, i);
    f.Path = path;
    f.Size = FileSize(rng, i);
    f.SHA256 = FakeHash(rng);
    if (f.Size > kChunkSize) {
      for (int64_t off = 0; off < f.Size; off += kChunkSize) f.Chunks.push_back(FakeHash(rng));
    }
    m.Files.push_back(std::move(f));
  }
  return m;
}

Signed SignManifest(const qm::manifest::Manifest& m) {
  Signed out;
  auto pair = qm::plat::Ed25519Generate();
  if (!pair) std::abort();
  auto pub = qm::publish::PublicKeyText(pair->private_key);
  auto envelope = qm::publish::SignEnvelope(qm::publish::EncodeBody(m), pair->private_key);
  if (!pub || !envelope) std::abort();
  out.envelope = std::move(*envelope);
  out.keys = {std::move(*pub)};
  out.files = m.Files.size();
  return out;
}

const Signed& SignedManifest() {
  static const Signed s = SignManifest(BuildManifest(50'000));
  return s;
}

constexpr size_t kMaxEnvelope = 32 << 20;  // the largest manifest a download accepts

// A signed manifest of the same shape, as many files as fit in `limit`.
Signed SignedManifestUpTo(size_t limit) {
  const size_t per_file = SignedManifest().envelope.size() / SignedManifest().files + 1;
  for (size_t files = limit / per_file;; files -= files / 100) {
    Signed s = SignManifest(BuildManifest(files));
    if (s.envelope.size() <= limit) return s;
  }
}

int WriteEnvelope(const std::string& path, size_t limit) {
  const Signed s = SignedManifestUpTo(limit);
  std::ofstream(path, std::ios::binary) << s.envelope;
  std::ofstream(path + ".pub") << s.keys[0];
  std::printf("%zu files, %zu bytes\n", s.files, s.envelope.size());
  return 0;
}

// Reads `path` the way the manifest download keeps a body: appended piece
// by piece to one growing text.
std::string ReadAsDownloaded(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string body;
  char piece[16 << 10];
  while (in.read(piece, sizeof piece) || in.gcount() > 0) {
    body.append(piece, static_cast<size_t>(in.gcount()));
  }
  return body;
}

double PeakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

int OpenPeakRss(const std::string& path) {
  std::string key;
  std::ifstream(path + ".pub") >> key;
  const std::string envelope = ReadAsDownloaded(path);
  const double before = PeakRssMiB();
  auto m = qm::manifest::Open(envelope, {key}, false);
  const double peak = PeakRssMiB();
  if (!m) {
    std::fprintf(stderr, "Open failed: %s\n", m.error()->Message().c_str());
    return 1;
  }
  const double size_mib = static_cast<double>(envelope.size()) / (1 << 20);
  const double limit = 64 + 2 * size_mib;
  std::printf(
      "files %zu envelope_MiB %.1f rss_before_open_MiB %.1f peak_rss_MiB %.1f "
      "limit_MiB %.1f %s\n",
      m->Files.size(), size_mib, before, peak, limit, peak <= limit ? "ok" : "OVER");
  return peak <= limit ? 0 : 1;
}

void BM_Open(benchmark::State& state) {
  const Signed& s = SignedManifest();
  // A failed Open must not pass for a fast one.
  if (auto m = qm::manifest::Open(s.envelope, s.keys, false); !m || m->Files.size() != s.files) {
    state.SkipWithError("Open failed on the generated manifest");
    return;
  }
  for (auto _ : state) {
    {
      auto m = qm::manifest::Open(s.envelope, s.keys, false);
      benchmark::DoNotOptimize(m);
      state.PauseTiming();  // freeing the manifest is not part of Open
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(s.envelope.size()));
  state.counters["files"] = static_cast<double>(s.files);
  state.counters["envelope_bytes"] = static_cast<double>(s.envelope.size());
}
// Real time: Open and Validate use helper threads, whose CPU time is not
// the caller's.
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond)->UseRealTime();

// The parts of Open on their own, to show where its time goes.
void BM_Verify(benchmark::State& state) {
  const Signed& s = SignedManifest();
  auto env_body_start = s.envelope.find("\"body\":");
  std::string_view body(s.envelope);
  body = body.substr(env_body_start + 7, body.size() - env_body_start - 7 - 2);  // "}\n"
  std::string_view sig(s.envelope);
  sig = sig.substr(8, sig.find('"', 8) - 8);
  if (!qm::manifest::Verify(body, sig, s.keys)) {
    state.SkipWithError("the signature does not verify");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(qm::manifest::Verify(body, sig, s.keys));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(s.envelope.size()));
}
BENCHMARK(BM_Verify)->Unit(benchmark::kMillisecond);

void BM_Parse(benchmark::State& state) {
  const Signed& s = SignedManifest();
  auto env_body_start = s.envelope.find("\"body\":");
  std::string_view body(s.envelope);
  body = body.substr(env_body_start + 7, body.size() - env_body_start - 7 - 2);
  if (!qm::manifest::Parse(body)) {
    state.SkipWithError("Parse failed");
    return;
  }
  for (auto _ : state) {
    {
      auto m = qm::manifest::Parse(body);
      benchmark::DoNotOptimize(m);
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(s.envelope.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Validate(benchmark::State& state) {
  const qm::manifest::Manifest m = BuildManifest(50'000);
  if (!m.Validate()) {
    state.SkipWithError("the generated manifest is not valid");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(m.Validate());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(SignedManifest().envelope.size()));
}
BENCHMARK(BM_Validate)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kWrite = "--write-envelope=";
  constexpr std::string_view kPeak = "--open-peak-rss=";
  if ((argc == 2 || argc == 3) && std::string_view(argv[1]).starts_with(kWrite)) {
    const size_t limit = argc == 3 ? std::strtoul(argv[2], nullptr, 10) << 20 : kMaxEnvelope;
    return WriteEnvelope(argv[1] + kWrite.size(), limit);
  }
  if (argc == 2 && std::string_view(argv[1]).starts_with(kPeak)) {
    return OpenPeakRss(argv[1] + kPeak.size());
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
