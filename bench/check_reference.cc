// The least a check of an intact folder can cost when it is done the way the
// installer does it: two workers take the files in the given order, and each
// reads every 1 MiB piece through one 1 MiB buffer and hashes it with
// OpenSSL's SHA-256. No process start, no manifest, no bookkeeping: the
// difference to the installer's check is the installer's own overhead.
//
// Usage: qm_check_reference LIST   (LIST: one path per line; a piece is
// 1 MiB). Prints the wall time in seconds.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kPiece = 1 << 20;

void HashFile(const std::string& path, std::vector<unsigned char>& buf, EVP_MD_CTX* ctx) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const off_t size = lseek(fd, 0, SEEK_END);
  off_t off = 0;
  do {
    const size_t want = static_cast<size_t>(std::min<off_t>(kPiece, size - off));
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    const ssize_t got = want > 0 ? pread(fd, buf.data(), want, off) : 0;
    EVP_DigestUpdate(ctx, buf.data(), got > 0 ? static_cast<size_t>(got) : 0);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    off += static_cast<off_t>(kPiece);
  } while (off < size);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s LIST\n", argv[0]);
    return 2;
  }
  std::ifstream list(argv[1]);
  std::vector<std::string> files;
  for (std::string line; std::getline(list, line);) files.push_back(line);

  std::atomic<size_t> next{0};
  auto worker = [&] {
    std::vector<unsigned char> buf(kPiece);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (size_t i; (i = next.fetch_add(1)) < files.size();) HashFile(files[i], buf, ctx);
    EVP_MD_CTX_free(ctx);
  };
  const auto start = std::chrono::steady_clock::now();
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  std::printf("%.3f\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return 0;
}
