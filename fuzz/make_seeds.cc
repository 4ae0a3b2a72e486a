// qm_fuzz_seeds <bodies-folder> <envelope-folder>: signs every file of the
// first folder as a manifest body with the fuzz key and writes the envelope
// under the same name into the second folder. A few envelopes with another
// spelling of the members or a broken signature are added, so that the
// envelope corpus covers the paths around the signature check; they use the
// body named "basic".
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "fuzz/fuzz_key.h"
#include "platform/crypto.h"

namespace {

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool WriteAll(const std::filesystem::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
  return static_cast<bool>(out);
}

std::string Sign(const std::string& body) {
  auto sig = qm::plat::Ed25519Sign(qm::fuzz::FuzzSeed(), body);
  return sig ? qm::plat::Base64Encode(*sig) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <bodies-folder> <envelope-folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path bodies = argv[1];
  const std::filesystem::path out = argv[2];
  std::filesystem::create_directories(out);
  std::string basic;  // the body of the file named "basic", for the extra envelopes
  for (const auto& entry : std::filesystem::directory_iterator(bodies)) {
    if (!entry.is_regular_file()) continue;
    std::string body = ReadAll(entry.path());
    while (!body.empty() && (body.back() == '\n' || body.back() == ' ')) body.pop_back();
    if (entry.path().filename() == "basic") basic = body;
    const std::string env = "{\"sig\":\"" + Sign(body) + "\",\"body\":" + body + "}\n";
    if (!WriteAll(out / entry.path().filename(), env)) return 1;
  }
  if (basic.empty()) {
    std::fprintf(stderr, "%s: no body named basic in %s\n", argv[0], argv[1]);
    return 1;
  }
  const std::string sig = Sign(basic);
  const struct {
    const char* name;
    std::string data;
  } extras[] = {
      {"x-member-case", "{\"BODY\": " + basic + " ,\n \"Sig\": \" " + sig + "\\n\"}"},
      {"x-repeated-body", "{\"body\":{},\"sig\":\"" + sig + "\",\"body\":" + basic + "}"},
      {"x-bad-sig", "{\"sig\":\"" + std::string(86, 'A') + "==\",\"body\":" + basic + "}"},
      {"x-no-body", "{\"sig\":\"" + sig + "\"}"},
      {"x-null", "null"},
  };
  for (const auto& e : extras) {
    if (!WriteAll(out / e.name, e.data)) return 1;
  }
  return 0;
}
