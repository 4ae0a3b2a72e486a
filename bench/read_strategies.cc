// How fast one thread can read and SHA-256 one large file, by way of
// reading: the figure that decides how the check reads its files.
//
//   pread-1m     one 1 MiB buffer: read a piece, then hash it
//   pread-128k   the same through a 128 KiB buffer (stays in the L2 cache)
//   pipe-NxS     a helper thread reads the next of N buffers of S bytes
//                while this one hashes the current one
//   mmap         the file mapped, madvise(MADV_SEQUENTIAL), hashed in place
//
// Usage: qm_read_strategies FILE [cold]   (cold: the file's pages are
// dropped from the page cache before each strategy, with fadvise).
// Prints one line per strategy: name, seconds, MB/s.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kPiece = 1 << 20;

struct Hasher {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Hasher() { EVP_MD_CTX_free(ctx); }
  void Begin() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  void Update(const void* p, size_t n) { EVP_DigestUpdate(ctx, p, n); }
  void End() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
  }
};

void ReadThrough(int fd, off_t size, size_t chunk) {
  std::vector<unsigned char> buf(chunk);
  Hasher h;
  for (off_t piece = 0; piece < size; piece += kPiece) {
    h.Begin();
    const off_t end = std::min<off_t>(piece + kPiece, size);
    for (off_t off = piece; off < end;) {
      const ssize_t got = pread(fd, buf.data(), std::min<off_t>(chunk, end - off), off);
      if (got <= 0) return;
      h.Update(buf.data(), static_cast<size_t>(got));
      off += got;
    }
    h.End();
  }
}

// `count` buffers of `chunk` bytes: the helper fills the next ones while the
// caller hashes the current one.
void Pipeline(int fd, off_t size, int count, size_t chunk) {
  std::vector<std::vector<unsigned char>> bufs(count, std::vector<unsigned char>(chunk));
  std::vector<ssize_t> lens(count, -1);
  std::vector<char> full(count, 0);
  std::mutex mu;
  std::condition_variable cv;
  std::thread reader([&] {
    int slot = 0;
    for (off_t off = 0; off < size; off += chunk, slot = (slot + 1) % count) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !full[slot]; });
      }
      const ssize_t got = pread(fd, bufs[slot].data(), std::min<off_t>(chunk, size - off), off);
      std::lock_guard lock(mu);
      lens[slot] = got;
      full[slot] = true;
      cv.notify_all();
    }
  });
  Hasher h;
  int slot = 0;
  for (off_t off = 0; off < size; off += chunk, slot = (slot + 1) % count) {
    ssize_t got;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return full[slot]; });
      got = lens[slot];
    }
    if (off % kPiece == 0) h.Begin();
    if (got > 0) h.Update(bufs[slot].data(), static_cast<size_t>(got));
    if ((off + static_cast<off_t>(chunk)) % kPiece == 0 || off + static_cast<off_t>(chunk) >= size)
      h.End();
    std::lock_guard lock(mu);
    full[slot] = false;
    cv.notify_all();
  }
  reader.join();
}

void Mapped(int fd, off_t size) {
  void* p = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return;
  madvise(p, static_cast<size_t>(size), MADV_SEQUENTIAL);
  Hasher h;
  const auto* base = static_cast<const unsigned char*>(p);
  for (off_t off = 0; off < size; off += kPiece) {
    h.Begin();
    h.Update(base + off, static_cast<size_t>(std::min<off_t>(kPiece, size - off)));
    h.End();
  }
  munmap(p, static_cast<size_t>(size));
}

void DropCache(int fd) {
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [cold]\n", argv[0]);
    return 2;
  }
  const bool cold = argc > 2 && std::strcmp(argv[2], "cold") == 0;
  const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  struct stat st {};
  fstat(fd, &st);
  const off_t size = st.st_size;
  const std::pair<const char*, std::function<void()>> strategies[] = {
      {"pread-1m", [&] { ReadThrough(fd, size, kPiece); }},
      {"pread-128k", [&] { ReadThrough(fd, size, 128 << 10); }},
      {"pipe-2x1m", [&] { Pipeline(fd, size, 2, kPiece); }},
      {"pipe-4x256k", [&] { Pipeline(fd, size, 4, 256 << 10); }},
      {"mmap", [&] { Mapped(fd, size); }},
  };
  if (!cold) ReadThrough(fd, size, kPiece);  // warms the page cache
  for (const auto& [name, run] : strategies) {
    if (cold) DropCache(fd);
    const auto start = std::chrono::steady_clock::now();
    run();
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-12s %7.3f s %7.0f MB/s\n", name, s, static_cast<double>(size) / s / 1e6);
  }
  close(fd);
  return 0;
}
