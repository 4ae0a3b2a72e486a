// qminstall-publish: makes a signed mirror of a folder for the installer.
//
//   qminstall-publish -keygen KEYFILE
//   qminstall-publish -src DIR -out MIRROR -key KEYFILE [options]
//   qminstall-publish -prune -out MIRROR (-key KEYFILE | -pub KEY[,KEY...])
//                     [-keep K] [-grace DURATION] [-dry-run]
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/publish/prune.h"
#include "core/publish/publish.h"
#include "core/publish/update_size.h"
#include "platform/context.h"
#include "platform/flags.h"
#include "platform/interrupt.h"

namespace {

// Stands at the head of error lines from Fail and BadValue and names the command in the usage
// listing.
constexpr const char* kProgram = "qminstall-publish";

// Returns the exit status itself, so a caller can report and leave in one statement. Status 1
// means the work failed; wrong arguments give 2 through Usage and BadValue.
int Fail(const std::string& message) {
  std::cerr << kProgram << ": " << message << "\n";
  return 1;
}

// What an interrupted publish or prune leaves, said instead of the
// cancellation's own text.
constexpr const char* kPublishInterrupted =
    "publicação interrompida: o espelho ficou como estava; os objetos já gravados serão "
    "aproveitados na próxima publicação";
constexpr const char* kPruneInterrupted =
    "limpeza interrompida: só foram removidos objetos sem uso; rode -prune de novo para terminar";

// The failure line of `err`, or `interrupted` when an interrupt caused it.
int FailWork(const qm::plat::Error& err, const char* interrupted) {
  // Only a cancellation has its text replaced; every other failure keeps its own message. Both
  // ways end with status 1, so a script sees an interrupted run as a failed one.
  return Fail(qm::plat::Is(err, qm::plat::ErrCanceled) ? interrupted : err->Message());
}

// Runs `work` with a context that the first interrupt (SIGINT) cancels, so
// that the work stops cleanly instead of dying mid-write; later interrupts
// are absorbed. Must run before the work starts any thread.
int Interruptible(const std::function<int(const qm::plat::ContextPtr&)>& work) {
  const qm::plat::ContextPtr ctx = qm::plat::Context::WithCancel(qm::plat::Context::Background());
  // Lives until work has returned its status, so the lines that work prints at its end are still
  // covered. It must stand before the call, since the work may start threads.
  qm::plat::InterruptCanceler interrupts(ctx);
  // Without the receiving thread an interrupt could not cancel ctx, so the run ends with status 1
  // before any work begins.
  if (qm::plat::Error refused = interrupts.StartError()) return Fail(refused->Message());
  return work(ctx);
}

// Said once when another publish or prune holds the mirror and this run waits.
void SayWaiting() { std::cerr << "  esperando outra publicação ou limpeza deste espelho\n"; }

// Only the public key goes to standard output, so it can be captured as it is; failures go to the
// error stream with status 1.
int Keygen(const std::string& path) {
  auto pub = qm::publish::GenerateKeyFile(path);
  if (!pub) return Fail(pub.error()->Message());
  std::cout << *pub << "\n";
  return 0;
}

// The update size for the players of each earlier release. A failure here
// does not undo the publish; it is only reported.
void PrintUpdateLines(const qm::publish::Summary& summary, const std::string& out,
                      int64_t versions) {
  // A negative -versions counts as 0: nothing is computed and nothing is printed.
  if (versions <= 0) return;
  auto lines = qm::publish::UpdateLines(out, summary.release.number, summary.manifest, versions);
  if (!lines) {
    // Returns nothing to the caller, so the exit status stays 0 even when the sizes could not be
    // computed.
    std::cerr << "  " << lines.error()->Message() << "\n";
    return;
  }
  for (const std::string& line : *lines) std::cout << line << "\n";
}

// Takes opts by value because it completes them here with the seed and the waiting callback. The
// key file is read before Publish is called, so an unreadable key ends the command before any
// publishing starts.
int PublishFolder(const qm::plat::ContextPtr& ctx, qm::publish::Options opts,
                  const std::string& key_path, int64_t versions) {
  auto seed = qm::publish::ReadKeyFile(key_path);
  if (!seed) return Fail(seed.error()->Message());
  opts.seed = *seed;
  opts.waiting = SayWaiting;
  auto summary = qm::publish::Publish(ctx, opts);
  if (!summary) return FailWork(summary.error(), kPublishInterrupted);
  // Either line may be empty, which means there is nothing to tell. These notes go to the error
  // stream, leaving standard output to the summary and the update lines.
  for (const std::string& line :
       {qm::publish::SkippedLine(*summary), qm::publish::JunkLine(*summary)}) {
    if (!line.empty()) std::cerr << "  " << line << "\n";
  }
  std::cout << qm::publish::SummaryLine(*summary) << "\n";
  // Runs after the summary line is out, so a failure in the sizes cannot hide the result of the
  // publish.
  PrintUpdateLines(*summary, opts.out, versions);
  return 0;
}

// The accepted keys of a prune: those of -pub and the public half of -key.
qm::plat::Expected<std::vector<std::string>> PruneKeys(const std::string& key_path,
                                                       const std::string& pub) {
  // Blank pieces are dropped, so an absent -pub gives an empty list, to which the key from -key is
  // then added.
  std::vector<std::string> keys = qm::config::split(pub);
  if (key_path.empty()) return keys;
  auto seed = qm::publish::ReadKeyFile(key_path);
  if (!seed) return qm::plat::Fail(seed.error());
  auto own = qm::publish::PublicKeyText(*seed);
  if (!own) return qm::plat::Fail(own.error());
  // Appended without looking for duplicates: a key given by both -pub and -key stands twice in the
  // list.
  keys.push_back(*own);
  return keys;
}

// Resolves the keys first, so a bad key file is reported before Prune is called. The dry_run flag
// also goes to PruneLine, which words the result.
int PruneMirror(const qm::plat::ContextPtr& ctx, qm::publish::PruneOptions opts,
                const std::string& key_path, const std::string& pub) {
  auto keys = PruneKeys(key_path, pub);
  if (!keys) return Fail(keys.error()->Message());
  opts.keys = std::move(*keys);
  opts.waiting = SayWaiting;
  auto result = qm::publish::Prune(ctx, opts);
  if (!result) return FailWork(result.error(), kPruneInterrupted);
  std::cout << qm::publish::PruneLine(*result, opts.dry_run) << "\n";
  return 0;
}

// For a wrong combination of options, where the full listing helps; a single bad value goes to
// BadValue instead. Both return 2.
int Usage(const qm::plat::FlagSet& flags, const std::string& message) {
  std::cerr << message << "\n";
  flags.PrintUsage(std::cerr);
  return 2;
}

// A value the parser took but this command refuses: one line that names the
// option and the value, without the whole listing.
int BadValue(const std::string& option, const std::string& value, const std::string& hint) {
  std::cerr << kProgram << ": valor inválido para -" << option << ": \"" << value << "\" (" << hint
            << ")\n";
  return 2;
}

}  // namespace

// Parses all options once, then picks one mode in a fixed order: -keygen wins over -prune, and
// -prune wins over publishing. Options that belong to another mode are accepted and have no
// effect. Required options and values are checked before Interruptible is entered, so usage errors
// involve no signal handling.
int main(int argc, char** argv) {
  // Plain text options are parsed straight into opts. Lists, numbers and what the other modes need
  // land in the locals below and are converted or copied once the mode is known. The parser keeps
  // pointers to all of them, so they must outlive the Parse call.
  qm::publish::Options opts;
  std::string keygen, key, dirs, once, mirrors, pub, grace;
  int64_t chunk = 0, parallel = 0, versions = 0, keep = 0;
  bool prune = false, dry_run = false;
  qm::plat::FlagSet flags(kProgram);
  flags.AddString("keygen", "", "gera uma chave nova neste arquivo e mostra a chave pública",
                  &keygen);
  flags.AddString("src", "", "pasta a publicar", &opts.src);
  flags.AddString("out", "", "pasta do espelho (objects/ e manifest.json)", &opts.out);
  flags.AddString("key", "", "arquivo da chave privada (de -keygen)", &key);
  // The default is 1 << 20 = 1048576 bytes, which is 1 MiB.
  flags.AddInt("chunk", 1 << 20, "tamanho dos pedaços em bytes", &chunk);
  flags.AddString("product", std::string(qm::config::ProductName), "nome do produto",
                  &opts.product);
  flags.AddString("version", "", "versão do conteúdo", &opts.version);
  flags.AddString("launch", "",
                  "arquivo que o app do Mac abre (padrão: o da versão publicada; obrigatório na "
                  "primeira)",
                  &opts.launch);
  flags.AddString("state", "", "arquivo de estado do patcher", &opts.brask_state);
  flags.AddString("dirs", "", "pastas vazias a criar, separadas por vírgula", &dirs);
  flags.AddString("once", "", "arquivos instalados só quando faltam, separados por vírgula", &once);
  flags.AddString("mirrors", "", "endereços dos espelhos, separados por vírgula", &mirrors);
  flags.AddString("min-installer", "", "versão mínima do instalador", &opts.min_installer);
  flags.AddString("installer-url", "", "onde baixar um instalador novo", &opts.installer_url);
  flags.AddInt("parallel", 0, "downloads simultâneos sugeridos", &parallel);
  flags.AddInt("versions", 5, "versões anteriores com o tamanho da atualização (0: nenhuma)",
               &versions);
  flags.AddBool("prune", false, "remove do espelho os objetos que nenhuma versão guardada usa",
                &prune);
  flags.AddInt("keep", 5,
               "versões anteriores guardadas além da publicada (com -prune; 0: só a publicada)",
               &keep);
  // Kept as text here; only the prune branch turns it into a duration.
  flags.AddString("grace", "1h",
                  "objetos mais novos que isto ficam, como 1d, 12h, 90m ou 45s (com -prune)",
                  &grace);
  flags.AddBool("system-files", false,
                "publica também os arquivos de sistema do Mac e do Windows (.DS_Store, ._*, "
                ".Spotlight-V100, .Trashes, .fseventsd, Thumbs.db, desktop.ini)",
                &opts.machine_junk);
  flags.AddBool("dry-run", false, "só conta o que -prune removeria", &dry_run);
  flags.AddString("pub", "", "chaves públicas que conferem as versões, separadas por vírgula",
                  &pub);

  // argc may be 0, and then argv + 1 would lie past argv + argc and make an invalid range. With
  // argc 0 the list is empty; with argc 3 it holds the two arguments after the program name.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = flags.Parse(args);
  // Help that was asked for is not an error: the same listing as for a mistake, but status 0.
  if (parsed.outcome == qm::plat::FlagSet::kHelp) {
    flags.PrintUsage(std::cerr);
    return 0;
  }
  // Covers a parser error and a leftover positional argument. Args().front() is read only when the
  // parser reported no error, and then the condition has already shown that the list is not empty.
  if (parsed.outcome == qm::plat::FlagSet::kError || !flags.Args().empty()) {
    std::cerr << (parsed.outcome == qm::plat::FlagSet::kError
                      ? parsed.message
                      : "argumento inesperado: " + flags.Args().front())
              << "\n";
    flags.PrintUsage(std::cerr);
    return 2;
  }
  // Runs outside Interruptible, so an interrupt keeps its usual effect while a key is made.
  if (!keygen.empty()) return Keygen(keygen);
  if (prune) {
    qm::publish::PruneOptions prune_opts;
    prune_opts.out = opts.out;
    prune_opts.keep = keep;
    prune_opts.dry_run = dry_run;
    // One key source is enough: -key supplies its public half, and -pub allows pruning without the
    // private key at hand.
    if (opts.out.empty() || (key.empty() && pub.empty())) {
      return Usage(flags, "-prune pede -out e -key ou -pub");
    }
    if (keep < 0) return BadValue("keep", std::to_string(keep), "0 ou mais");
    // On success the parsed duration is written into prune_opts.grace; a refused text ends here
    // with status 2, before the mirror is touched.
    if (!qm::publish::ParseDuration(grace, prune_opts.grace)) {
      return BadValue("grace", grace, "use por exemplo 1d, 12h, 1h30m, 90m, 45s ou 0");
    }
    // Capturing by reference works because Interruptible calls the function before it returns,
    // while these locals still exist. It calls it at most once, so prune_opts can be moved from.
    return Interruptible([&](const qm::plat::ContextPtr& ctx) {
      return PruneMirror(ctx, std::move(prune_opts), key, pub);
    });
  }
  if (opts.src.empty() || opts.out.empty() || key.empty()) {
    return Usage(flags, "-src, -out e -key são obrigatórios (ou -keygen, ou -prune)");
  }
  opts.chunk_size = chunk;
  opts.parallel = parallel;
  // Each list goes through the same split, so "a, b,," gives "a" and "b", and an option left out
  // gives an empty list.
  opts.dirs = qm::config::split(dirs);
  opts.once = qm::config::split(once);
  opts.mirrors = qm::config::split(mirrors);
  return Interruptible([&](const qm::plat::ContextPtr& ctx) {
    return PublishFolder(ctx, std::move(opts), key, versions);
  });
}
