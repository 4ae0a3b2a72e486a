/*
 * Carries one command-line run from argument parsing to exit status: 0 for success or help, 1 for
 * a failed run, 2 for bad usage. Run wraps RunSequence so that a failed allocation still ends in a
 * status. RunSequence sets up interruption and timers before it loads the signed manifest, prints
 * a summary, and passes the same manifest, client, keys and context on to Install. Summary,
 * progress and closing lines go to io.out; usage, failures and log messages go to io.err.
 */
#include "cmd/qminstall-cli/run.h"

#include <cstdint>
#include <memory>
#include <sstream>

#include "cmd/qminstall-cli/log.h"
#include "cmd/qminstall-cli/progress.h"
#include "config/config.h"
#include "core/errors/errors.h"
#include "core/errors/human_bytes/human_bytes.h"
#include "core/fetch/fetch.h"
#include "core/install/install.h"
#include "core/os_other/os.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/context.h"
#include "platform/flags.h"
#include "platform/http_address.h"
#include "platform/interrupt.h"
#include "platform/out_of_memory.h"

namespace qm::cli {

namespace {

// DefineOptions gives the flag set the address of each field, so this object has to stay in place
// until Parse has filled it. Of these fields, RunSequence itself refuses only an empty `dir`.
struct Args {
  std::string manifest;
  std::string dir;
  std::string pub;
  int64_t parallel = 0;
  std::string progress;
};

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

void DefineOptions(plat::FlagSet& flags, Args& args) {
  flags.AddString("manifest", Join(config::URLs(), ","), "URLs do manifest.json (vírgula)",
                  &args.manifest);
  flags.AddString("dir", "", "pasta de instalação", &args.dir);
  flags.AddString("pub", Join(config::Keys(), ","), "chaves públicas aceitas (vírgula)", &args.pub);
  flags.AddInt("parallel", 0, "downloads simultâneos (0 = o do manifesto)", &args.parallel);
  flags.AddString("progress", "",
                  "arquivo com o andamento (\"porcentagem|texto\", reescrito a cada segundo) para "
                  "o app do Mac",
                  &args.progress);
}

std::string UsageOf(const plat::FlagSet& flags) {
  std::ostringstream usage;
  flags.PrintUsage(usage);
  return usage.str();
}

// Addresses as the summary shows them: without credentials.
std::vector<std::string> Shown(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const std::string& u : urls) out.push_back(plat::WithoutCredentials(u));
  return out;
}

std::string SummaryLine(const fetch::Loaded& loaded) {
  return "versão " + loaded.M.Version + ", " + std::to_string(loaded.M.Files.size()) +
         " arquivos, " + errors::HumanBytes(loaded.M.TotalSize()) + ", espelhos [" +
         Join(Shown(loaded.Mirrors), " ") + "]\n";
}

std::string ClosingLine(const install::Result& result) {
  return "pronto: " + errors::HumanBytes(result.Downloaded) + " baixados, " +
         std::to_string(result.Rewritten.size()) + " arquivos regravados de " +
         std::to_string(result.Checked) + "\n";
}

// The failure line of a failed allocation. Made before the run starts, so
// that reporting one later needs no memory.
const std::string& OutOfMemoryLine() {
  static const std::string line = FailureLine(plat::ErrOutOfMemory);
  return line;
}

int RunSequence(const std::string& program, std::span<const std::string> argv, const Streams& io);

}  // namespace

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty value gives one empty string,
// so the result never has zero items.
std::vector<std::string> CutAtCommas(const std::string& value) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) {
      pieces.push_back(value.substr(start));
      return pieces;
    }
    pieces.push_back(value.substr(start, comma - start));
    start = comma + 1;
  }
}

// Puts the readable title and advice first and the error's own message in parentheses, so that the
// specific cause stays visible behind the general advice.
std::string FailureLine(const plat::Error& err) {
  errors::FriendlyMessage friendly = errors::Friendly(err);
  return friendly.Title + ": " + friendly.Advice + " (" + plat::MessageOf(err) + ")\n";
}

// The border of the whole run: an allocation that fails anywhere on the
// main thread ends it with the failure line and status 1 (the workers turn
// theirs into errors of their own). Threads are joined and files closed by
// their owners on the way out; nothing on disk is undone.
int Run(const std::string& program, std::span<const std::string> argv, const Streams& io) {
  // Stays null if building the line is itself what runs out of memory; the handler then returns 1
  // without a message. A pointer is kept because calling OutOfMemoryLine again in the handler
  // could allocate.
  const std::string* oom = nullptr;
  try {
    oom = &OutOfMemoryLine();
    return RunSequence(program, argv, io);
  } catch (const std::bad_alloc&) {
    if (oom) plat::WriteAll(io.err, *oom);
    return 1;
  }
}

namespace {

int RunSequence(const std::string& program, std::span<const std::string> argv, const Streams& io) {
  Args args;
  plat::FlagSet flags(program);
  DefineOptions(flags, args);
  plat::FlagSet::ParseResult parsed = flags.Parse(argv);
  // Help was asked for, so it counts as success; the same text after a parse error comes with the
  // parser's message and status 2.
  if (parsed.outcome == plat::FlagSet::kHelp) {
    plat::WriteAll(io.err, UsageOf(flags));
    return 0;
  }
  if (parsed.outcome == plat::FlagSet::kError) {
    plat::WriteAll(io.err, parsed.message + "\n" + UsageOf(flags));
    return 2;
  }
  if (args.dir.empty()) {
    plat::WriteAll(io.err, "-dir obrigatório\n");
    return 2;
  }

  // One cancellable context serves both the manifest load and the install, so a single
  // cancellation reaches whichever is under way.
  plat::ContextPtr ctx = plat::Context::WithCancel(plat::Context::Background());
  plat::InterruptCanceler interrupts(ctx);
  if (plat::Error refused = interrupts.StartError()) {
    plat::WriteAll(io.err, FailureLine(refused));
    return 1;
  }
  // After the interrupt's thread, so that this one blocks SIGINT too.
  if (plat::Status timers = plat::StartSystemTimers(); !timers) {
    plat::WriteAll(io.err, FailureLine(timers.error()));
    return 1;
  }

  std::vector<std::string> keys = config::split(args.pub);
  std::shared_ptr<fetch::Client> client = fetch::NewClient();
  std::vector<std::string> urls = CutAtCommas(args.manifest);

  plat::Expected<fetch::Loaded> loaded = fetch::LoadManifest(
      ctx, *client, urls, keys, /*allow_unsigned=*/false, std::string(config::InstallerVersion));
  if (!loaded) {
    plat::WriteAll(io.err, FailureLine(loaded.error()));
    return 1;
  }
  // Moves the manifest into shared, read-only ownership: the summary and the install options refer
  // to one object, and `loaded` must not be read for its contents after this.
  auto shared_loaded = std::make_shared<const fetch::Loaded>(std::move(*loaded));
  plat::WriteAll(io.out, SummaryLine(*shared_loaded));

  ProgressReporter progress(args.progress, io.out);
  install::Options options;
  options.Dir = args.dir;
  options.Loaded = shared_loaded;
  options.Client = client;
  options.Parallel = args.parallel;  // the engine bounds it
  options.Progress = progress.Callback();
  options.Log = LogTo(io.err);
  options.StallTimeout = plat::Duration(0);
  options.Retries = 0;
  options.FreeSpace = [](const std::string& path) { return os::FreeSpace(path); };
  // Install gets the same accepted keys as the manifest load, so a -pub override applies to both.
  options.Keys = keys;

  plat::Expected<install::Result> result = install::Install(ctx, std::move(options));
  if (!result) {
    plat::WriteAll(io.err, FailureLine(result.error()));
    return 1;
  }
  // PhaseDone prints no console line, so success is announced here, from the totals that Install
  // returns.
  plat::WriteAll(io.out, ClosingLine(*result));

  interrupts.Stop();
  return 0;
}

}  // namespace

}  // namespace qm::cli
