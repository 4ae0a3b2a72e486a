// Open of a large signed manifest: signature check, parse and validation.
//
// The manifest is built in memory the way the publisher builds one for a
// real installation (nested folders, whole-file hashes, piece hashes for the
// files larger than the piece size), encoded and signed with a key made for
// this run. The figure is the envelope's bytes per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "cmd/qminstall-publish/publish.h"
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

const Signed& SignedManifest() {
  static const Signed s = [] {
    Signed out;
    const qm::manifest::Manifest m = BuildManifest(50'000);
    auto pair = qm::plat::Ed25519Generate();
    if (!pair) std::abort();
    auto pub = qm::publish::PublicKeyText(pair->private_key);
    auto envelope = qm::publish::SignEnvelope(qm::publish::EncodeBody(m), pair->private_key);
    if (!pub || !envelope) std::abort();
    out.envelope = std::move(*envelope);
    out.keys = {std::move(*pub)};
    out.files = m.Files.size();
    return out;
  }();
  return s;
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
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond);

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
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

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
BENCHMARK(BM_Validate)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
