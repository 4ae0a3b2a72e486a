// Hostile command lines for the installer's five options. The input is cut
// into arguments at every NUL, as the operating system hands them over.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/flags.h"

namespace {

// Receives what Parse reads through the pointers that Define registers, so it must stay alive and
// in place until its FlagSet has parsed.
struct Values {
  std::string manifest, dir, pub, progress;
  int64_t parallel = 0;
};

void Define(qm::plat::FlagSet& flags, Values& v) {
  flags.AddString("manifest", "https://a.example/qm2/manifest.json",
                  "URLs do manifest.json (vírgula)", &v.manifest);
  flags.AddString("dir", "", "pasta de instalação", &v.dir);
  flags.AddString("pub", "nyVAMyP0gmYDoNkcQ2MWU8Ds8JTPo7aNiUka8RFf6pA=",
                  "chaves públicas aceitas (vírgula)", &v.pub);
  flags.AddInt("parallel", 0, "downloads simultâneos (0 = o do manifesto)", &v.parallel);
  flags.AddString("progress", "", "arquivo com o andamento", &v.progress);
}

// N NULs give N + 1 arguments, empty ones included: "a\0\0b" becomes "a", "" and "b". Empty input
// gives no arguments at all, not one empty one.
std::vector<std::string> SplitAtNul(std::string_view input) {
  std::vector<std::string> args;
  if (input.empty()) return args;
  size_t start = 0;
  while (true) {
    const size_t nul = input.find('\0', start);
    // For the last piece nul is npos, and substr clamps the huge count to what is left. When the
    // input ends in a NUL, start equals the size, which substr still accepts and turns into an
    // empty argument.
    args.emplace_back(input.substr(start, nul - start));
    if (nul == std::string_view::npos) return args;
    start = nul + 1;
  }
}

// Compares prefixes only, because the rest of a message varies with the input.
bool KnownFault(const std::string& message) {
  for (std::string_view prefix : {"flag provided but not defined: -", "flag needs an argument: -",
                                  "invalid value \"", "bad flag syntax: "}) {
    if (message.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qm::plat::FlagSet;
  const std::vector<std::string> args =
      SplitAtNul(std::string_view(reinterpret_cast<const char*>(data), size));
  Values v;
  FlagSet flags("qminstall-cli");
  Define(flags, v);
  const FlagSet::ParseResult result = flags.Parse(args);

  // What is left over is the tail of the arguments.
  const std::vector<std::string>& rest = flags.Args();
  // Has to come before the subtraction below, which would wrap around if rest were the longer one.
  FUZZ_CHECK(rest.size() <= args.size());
  const size_t used = args.size() - rest.size();
  // With the arguments "-dir", "x", "y" and "y" left over, used is 2 and rest[0] must equal
  // args[2].
  for (size_t i = 0; i < rest.size(); ++i) FUZZ_CHECK(rest[i] == args[used + i]);

  if (result.outcome == FlagSet::kError) {
    FUZZ_CHECK(KnownFault(result.message));
    return 0;
  }
  FUZZ_CHECK(result.message.empty());
  if (result.outcome == FlagSet::kHelp) return 0;
  // Parsing stopped at a non-option or after a lone "--".
  if (!rest.empty() && !(used > 0 && args[used - 1] == "--")) {
    // An empty argument and a lone "-" count as non-options, so parsing may stop at them.
    FUZZ_CHECK(rest[0].size() < 2 || rest[0][0] != '-');
  }

  // The values read come back unchanged when written as -name=value.
  Values again;
  FlagSet reparse("qminstall-cli");
  Define(reparse, again);
  // Mixes one dash, two dashes and a value in an argument of its own. The progress value must be
  // taken whole even when it is empty or begins with a dash, the others even when they contain
  // "=".
  const std::vector<std::string> written = {"-manifest=" + v.manifest,
                                            "--dir=" + v.dir,
                                            "-pub=" + v.pub,
                                            "-parallel=" + std::to_string(v.parallel),
                                            "--progress",
                                            v.progress};
  FUZZ_CHECK(reparse.Parse(written).outcome == FlagSet::kOk);
  FUZZ_CHECK(reparse.Args().empty());
  FUZZ_CHECK(again.manifest == v.manifest && again.dir == v.dir && again.pub == v.pub &&
             again.progress == v.progress && again.parallel == v.parallel);

  std::ostringstream usage;
  flags.PrintUsage(usage);
  FUZZ_CHECK(usage.str().starts_with("Usage of qminstall-cli:\n"));
  return 0;
}
