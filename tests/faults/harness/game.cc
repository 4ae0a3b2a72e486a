/*
 * Models the game that the cases install and works out what a correct run must request, write and
 * print. The constructor turns the layout into a manifest, a list of pieces with their bytes and a
 * signing key; Publish and Args then give the server and the command matching halves of that key.
 * IntactPieces reads an installation folder against the pieces, and RequestsToFinish builds on it
 * to predict the downloads still due. EndsWithFailure takes the last line of standard error apart
 * and checks it against the table of advice.
 */
#include "tests/faults/harness/game.h"

#include <sys/stat.h>

#include <random>

#include "core/errors/human_bytes/human_bytes.h"
#include "core/publish/publish.h"
#include "platform/crypto.h"
#include "platform/error.h"

namespace qm::faults {

namespace fs = std::filesystem;

// A hash that starts with ab is served under /objects/ab/, with the full hash, ab included, as the
// file name.
std::string ObjectURLPath(std::string_view hash) {
  return "/objects/" + std::string(hash.substr(0, 2)) + "/" + std::string(hash);
}

bool Includes(const std::set<std::string>& whole, const std::set<std::string>& part) {
  // An empty `part` is included in any set.
  for (const std::string& p : part) {
    if (!whole.count(p)) return false;
  }
  return true;
}

// data/big.pak makes seven pieces, the last of 1000 bytes, and data/mid.bin three, the last of 5
// bytes.
test::MirrorSpec Game::DefaultSpec() {
  test::MirrorSpec layout;
  layout.files = {
      {"config/user.cfg", test::Bytes(100, 2), /*once=*/true},
      {"data/big.pak", test::Bytes(6 * kChunk + 1000, 1)},
      {"data/empty.dat", ""},
      {"data/mid.bin", test::Bytes(2 * kChunk + 5, 4)},
      {"docs/notes.txt", test::Bytes(5000, 5)},
      {"patcher/brask.state", test::Bytes(300, 3)},
      {"readme.txt", "olá, mundo\n"},
  };
  layout.chunk_size = kChunk;
  layout.brask_state = "patcher/brask.state";
  layout.dirs = {"saves", "logs/old"};
  return layout;
}

Game::Game(test::MirrorSpec layout)
    : spec_(std::move(layout)), manifest_(test::BuildManifest(spec_)) {
  // manifest_ is built from spec_, so spec_ must be declared before it in the class. Each manifest
  // path must also exist in the layout, or FileOf throws.
  for (size_t i = 0; i < manifest_.Files.size(); ++i) {
    const manifest::File& f = manifest_.Files[i];
    const std::string& content = FileOf(f.Path).content;
    // The state file is taken as a single object under its own hash, whatever its size, so its
    // piece 0 is the whole file.
    const std::vector<manifest::Object> objects =
        f.Path == manifest_.BraskState
            ? std::vector<manifest::Object>{manifest::Object{f.SHA256, 0, f.Size}}
            : manifest_.Objects(i);
    for (size_t k = 0; k < objects.size(); ++k) {
      const manifest::Object& o = objects[k];
      pieces_.push_back(
          Piece{f.Path, k, o.Offset,
                content.substr(static_cast<size_t>(o.Offset), static_cast<size_t>(o.Size)),
                ObjectURLPath(o.Hash)});
    }
  }
  std::random_device rd;
  // Each Game draws its own key, so a manifest signed by one does not match the pub_ of another. A
  // case that replaces its Game has to publish again.
  seed_.resize(32);
  for (char& c : seed_) c = static_cast<char>(rd());
  auto pub = publish::PublicKeyText(seed_);
  if (!pub) throw std::runtime_error(plat::MessageOf(pub.error()));
  pub_ = *pub;
}

const test::MirrorFile& Game::FileOf(std::string_view path) const {
  for (const test::MirrorFile& f : spec_.files) {
    if (f.path == path) return f;
  }
  throw std::runtime_error("no such game file: " + std::string(path));
}

// `index` counts from 0 within one file, not over the whole list. An unknown piece throws, so a
// mistyped name cannot pass for a missing download.
const Piece& Game::PieceOf(std::string_view file, size_t index) const {
  for (const Piece& p : pieces_) {
    if (p.file == file && p.index == index) return p;
  }
  throw std::runtime_error("no such piece: " + std::string(file) + "#" + std::to_string(index));
}

std::string Game::Sign(const manifest::Manifest& m) const {
  auto envelope = publish::SignEnvelope(publish::EncodeBody(m), seed_);
  if (!envelope) throw std::runtime_error(plat::MessageOf(envelope.error()));
  return *envelope;
}

void Game::Publish(const fs::path& mirror_dir, const std::vector<std::string>& mirrors) const {
  test::BuildMirror(spec_, mirror_dir);
  // The mirrors go into a copy, so manifest_ stays as built and the same Game can be published
  // again with others. They must be set before Sign, which encodes the body it signs.
  manifest::Manifest m = manifest_;
  m.Mirrors = mirrors;
  // The mode set below lets other users read the manifest whatever the umask was.
  WriteFileText(mirror_dir / "manifest.json", Sign(m));
  ::chmod((mirror_dir / "manifest.json").c_str(), 0644);
}

std::vector<std::string> Game::Args(const std::string& manifest_url, const fs::path& dir,
                                    const std::vector<std::string>& extra) const {
  std::vector<std::string> args = {"-manifest", manifest_url, "-pub", pub_, "-dir", dir.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::set<std::string> Game::IntactPieces(const fs::path& dir) const {
  std::set<std::string> intact;
  std::error_code ec;
  for (const Piece& p : pieces_) {
    const fs::path final = dir / p.file;
    fs::path source = final;
    // A partial file counts only while the final one is absent; a damaged final file hides the
    // .qmdl beside it. The state file is looked for under its final name alone.
    if (p.file != manifest_.BraskState && !fs::exists(final, ec)) {
      source = final.string() + ".qmdl";
    }
    if (!fs::is_regular_file(source, ec)) continue;
    const std::string have = ReadFileText(source);
    // The length is checked first, because compare throws when the offset lies past the end. A
    // piece cut short is not intact, while bytes beyond it do no harm here.
    if (have.size() >= static_cast<size_t>(p.offset) + p.bytes.size() &&
        have.compare(static_cast<size_t>(p.offset), p.bytes.size(), p.bytes) == 0) {
      intact.insert(p.key());
    }
  }
  return intact;
}

std::multiset<std::string> Game::RequestsToFinish(const fs::path& dir) const {
  const std::set<std::string> intact = IntactPieces(dir);
  // A multiset, because two pieces with the same content share one path and each missing one adds
  // a request.
  std::multiset<std::string> want;
  bool otherRewritten = false;
  std::error_code ec;
  for (const manifest::File& f : manifest_.Files) {
    if (f.Path == manifest_.BraskState) continue;
    const fs::path final = dir / f.Path;
    const bool present = fs::exists(final, ec);
    // A once file that exists is left as it is, even if its bytes differ: it adds no request and
    // does not count as rewritten.
    if (present && f.Once) continue;
    bool missing = false;
    for (const Piece& p : pieces_) {
      if (p.file == f.Path && !intact.count(p.key())) {
        want.insert(p.url_path);
        missing = true;
      }
    }
    // A file can need rewriting without any download, for example when its pieces are intact but
    // extra bytes follow them. That still matters for the state file below.
    if (!present || missing || static_cast<int64_t>(fs::file_size(final, ec)) != f.Size) {
      otherRewritten = true;
    }
  }
  if (!manifest_.BraskState.empty()) {
    const bool present = fs::exists(dir / manifest_.BraskState, ec);
    // The state file is due when it is absent or when some other file is rewritten. With only
    // data/mid.bin gone from a complete default folder and no .qmdl left, that makes three pieces
    // plus the state: four requests.
    if (!present || otherRewritten) want.insert(PieceOf(manifest_.BraskState, 0).url_path);
  }
  return want;
}

FolderContents Game::Expected() const {
  FolderContents c;
  auto addParents = [&c](fs::path p) {
    // Each folder is entered with those above it: logs/old adds logs/old and logs. Paths must be
    // relative, since the parent of / is / and the loop would not end.
    for (; !p.empty(); p = p.parent_path()) c.dirs.insert(p.generic_string());
  };
  for (const test::MirrorFile& f : spec_.files) {
    c.files[f.path] = f.content;
    addParents(fs::path(f.path).parent_path());
  }
  for (const std::string& d : spec_.dirs) addParents(d);
  return c;
}

std::string Game::SummaryLine(const std::vector<std::string>& mirrors) const {
  std::string list;
  // Addresses are joined by single spaces, so a and b appear as [a b], and no mirrors as [].
  for (const std::string& m : mirrors) list += (list.empty() ? "" : " ") + m;
  return "versão " + manifest_.Version + ", " + std::to_string(manifest_.Files.size()) +
         " arquivos, " + errors::HumanBytes(manifest_.TotalSize()) + ", espelhos [" + list + "]\n";
}

namespace {

// Every title with its advice, as the user reads them.
const std::map<std::string, std::string, std::less<>>& Advice() {
  // std::less<> lets EndsWithFailure search by string_view without building a string.
  static const std::map<std::string, std::string, std::less<>> advice = {
      {"Download pausado", "Abra o instalador de novo quando quiser: ele continua de onde parou."},
      {"Espaço insuficiente no disco", ""},  // the advice names the amount missing
      {"Instalador desatualizado", "Baixe o instalador novo no site e abra ele de novo."},
      {"O disco encheu",
       "Libere espaço no disco e clique em Tentar de novo: o download continua de onde parou."},
      {"O Windows não deixou gravar na pasta",
       "Escolha uma pasta fora de \"Arquivos de Programas\" (por exemplo C:\\Quillmere). Se o "
       "antivírus bloqueou, permita o instalador."},
      {"A lista de arquivos não confere",
       "Algo na rede alterou o download (proxy ou antivírus). Tente de novo em alguns minutos ou "
       "em outra rede."},
      {"Arquivo chegou corrompido várias vezes",
       "Pode ser a conexão instável ou o antivírus. Clique em Tentar de novo: o que já baixou "
       "fica guardado."},
      {"Arquivo não encontrado no servidor",
       "Estamos atualizando os arquivos. Tente de novo em alguns minutos."},
      {"O servidor de download não respondeu",
       "Tente de novo em alguns minutos: o que já baixou fica guardado."},
      {"Sem conexão com o servidor de download",
       "Confira sua internet e clique em Tentar de novo: o download continua de onde parou."},
      {"O instalador já está aberto",
       "Outra janela do instalador está cuidando desta pasta. Espere ela terminar ou feche ela "
       "e clique em Tentar de novo."},
      {"Memória insuficiente",
       "Feche outros programas e clique em Tentar de novo: o que já baixou fica guardado."},
      {"Algo deu errado",
       "Clique em Tentar de novo. Se continuar, mande o arquivo de registro (instalador.log) no "
       "Discord."},
  };
  return advice;
}

}  // namespace

::testing::AssertionResult EndsWithFailure(const std::string& err, std::string_view title,
                                           FailureLine* line) {
  if (err.empty() || err.back() != '\n') {
    return ::testing::AssertionFailure() << "standard error does not end a line: " << err;
  }
  // The search starts just before the final newline, so it finds the one that ends the line above.
  // For "a\nb\n" it stops at index 1 and `last` is "b\n"; with a single line the whole text is
  // taken.
  const size_t start = err.rfind('\n', err.size() - 2);
  const std::string last = err.substr(start == std::string::npos ? 0 : start + 1);
  auto known = Advice().find(title);
  if (known == Advice().end()) return ::testing::AssertionFailure() << "unknown title " << title;
  const std::string head = std::string(title) + ": ";
  if (last.rfind(head, 0) != 0) {
    return ::testing::AssertionFailure()
           << "last line is not a \"" << title << "\" failure: " << last << "\nstandard error:\n"
           << err;
  }
  // With known advice the error text must open right behind it. With blank advice the first " ("
  // after the title marks the place, so such advice must not contain that pair itself.
  const size_t open =
      known->second.empty() ? last.find(" (", head.size()) : head.size() + known->second.size();
  if (open == std::string::npos || last.compare(open, 2, " (") != 0 ||
      last.compare(last.size() - 2, 2, ")\n") != 0 ||
      (!known->second.empty() &&
       last.compare(head.size(), known->second.size(), known->second) != 0)) {
    return ::testing::AssertionFailure() << "the advice or the error text is malformed: " << last;
  }
  if (line != nullptr) {
    line->title = std::string(title);
    line->advice = last.substr(head.size(), open - head.size());
    // The 4 covers " (" in front and ")\n" behind. In "T: A (E)\n" `open` is 4 and the size 9,
    // which leaves one character from index 6: E.
    line->text = last.substr(open + 2, last.size() - open - 4);
  }
  return ::testing::AssertionSuccess();
}

std::multiset<std::string> ObjectPaths(const std::vector<std::string>& paths) {
  std::multiset<std::string> out;
  for (const std::string& p : paths) {
    // rfind from position 0 matches at the very start or not at all, so this is a prefix test.
    // Repeated paths stay repeated, which lets a case see an object fetched twice.
    if (p.rfind("/objects/", 0) == 0) out.insert(p);
  }
  return out;
}

}  // namespace qm::faults
