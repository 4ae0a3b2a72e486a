// qminstall-publish: makes a signed mirror of a folder for the installer.
//
//   qminstall-publish -keygen KEYFILE
//   qminstall-publish -src DIR -out MIRROR -key KEYFILE [options]
#include <iostream>
#include <string>
#include <vector>

#include "cmd/qminstall-publish/publish.h"
#include "config/config.h"
#include "platform/flags.h"

namespace {

constexpr const char* kProgram = "qminstall-publish";

int Fail(const std::string& message) {
  std::cerr << kProgram << ": " << message << "\n";
  return 1;
}

int Keygen(const std::string& path) {
  auto pub = qm::publish::GenerateKeyFile(path);
  if (!pub) return Fail(pub.error()->Message());
  std::cout << *pub << "\n";
  return 0;
}

int PublishFolder(qm::publish::Options opts, const std::string& key_path) {
  auto seed = qm::publish::ReadKeyFile(key_path);
  if (!seed) return Fail(seed.error()->Message());
  opts.seed = *seed;
  auto summary = qm::publish::Publish(opts);
  if (!summary) return Fail(summary.error()->Message());
  if (summary->skipped > 0) {
    std::cerr << "  " << summary->skipped
              << " entradas que não são arquivos comuns (links, etc.) ficaram de fora\n";
  }
  std::cout << qm::publish::SummaryLine(*summary) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  qm::publish::Options opts;
  std::string keygen, key, dirs, once, mirrors;
  int64_t chunk = 0, parallel = 0;
  qm::plat::FlagSet flags(kProgram);
  flags.AddString("keygen", "", "gera uma chave nova neste arquivo e mostra a chave pública",
                  &keygen);
  flags.AddString("src", "", "pasta a publicar", &opts.src);
  flags.AddString("out", "", "pasta do espelho (objects/ e manifest.json)", &opts.out);
  flags.AddString("key", "", "arquivo da chave privada (de -keygen)", &key);
  flags.AddInt("chunk", 1 << 20, "tamanho dos pedaços em bytes", &chunk);
  flags.AddString("product", std::string(qm::config::ProductName), "nome do produto",
                  &opts.product);
  flags.AddString("version", "", "versão do conteúdo", &opts.version);
  flags.AddString("launch", "", "arquivo a abrir (padrão: o primeiro arquivo)", &opts.launch);
  flags.AddString("state", "", "arquivo de estado do patcher", &opts.brask_state);
  flags.AddString("dirs", "", "pastas vazias a criar, separadas por vírgula", &dirs);
  flags.AddString("once", "", "arquivos instalados só quando faltam, separados por vírgula", &once);
  flags.AddString("mirrors", "", "endereços dos espelhos, separados por vírgula", &mirrors);
  flags.AddString("min-installer", "", "versão mínima do instalador", &opts.min_installer);
  flags.AddString("installer-url", "", "onde baixar um instalador novo", &opts.installer_url);
  flags.AddInt("parallel", 0, "downloads simultâneos sugeridos", &parallel);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = flags.Parse(args);
  if (parsed.outcome == qm::plat::FlagSet::kHelp) {
    flags.PrintUsage(std::cerr);
    return 0;
  }
  if (parsed.outcome == qm::plat::FlagSet::kError || !flags.Args().empty()) {
    std::cerr << (parsed.outcome == qm::plat::FlagSet::kError
                      ? parsed.message
                      : "argumento inesperado: " + flags.Args().front())
              << "\n";
    flags.PrintUsage(std::cerr);
    return 2;
  }
  if (!keygen.empty()) return Keygen(keygen);
  if (opts.src.empty() || opts.out.empty() || key.empty()) {
    std::cerr << "-src, -out e -key são obrigatórios (ou -keygen)\n";
    flags.PrintUsage(std::cerr);
    return 2;
  }
  opts.chunk_size = chunk;
  opts.parallel = parallel;
  opts.dirs = qm::config::split(dirs);
  opts.once = qm::config::split(once);
  opts.mirrors = qm::config::split(mirrors);
  return PublishFolder(std::move(opts), key);
}
