/*
 * Turns a layout of files into a game with known pieces and a signing key, publishes it, and works
 * out what a correct installation must hold and fetch. The constructor builds the manifest, cuts
 * each file into pieces and draws the key; the publishing, signing and prediction methods read
 * that state and leave it unchanged. Publishing runs the real publisher on a scratch copy of the
 * files and throws if its manifest disagrees with the one built here, because the predictions rest
 * on the latter. The free functions at the end check the failure line and filter request paths.
 */
#include "tests/support/e2e/game.h"

#include <stdlib.h>

#include <random>
#include <stdexcept>

#include "core/errors/human_bytes/human_bytes.h"
#include "core/publish/publish.h"
#include "platform/crypto.h"
#include "platform/error.h"

namespace qm::test {

namespace fs = std::filesystem;

// The first two characters of the hash name the folder and the full hash names the object, so a
// hash starting "ab12" is served under "/objects/ab/ab12...".
std::string ObjectURLPath(std::string_view hash) {
  return "/objects/" + std::string(hash.substr(0, 2)) + "/" + std::string(hash);
}

std::string ObjectURLPathOfBytes(std::string_view bytes) {
  return ObjectURLPath(plat::Sha256Hex(bytes));
}

// An empty `part` is included in every set, even an empty one.
bool Includes(const std::set<std::string>& whole, const std::set<std::string>& part) {
  for (const std::string& p : part) {
    if (!whole.count(p)) return false;
  }
  return true;
}

// The sizes put piece boundaries inside files: data/big.pak has 6 * 65536 + 1000 = 394216 bytes,
// so six full pieces and one of 1000 bytes, and data/mid.bin has 131077 bytes, so its third piece
// holds 5 bytes.
MirrorSpec Game::DefaultSpec() {
  MirrorSpec layout;
  layout.files = {
      {"config/user.cfg", Bytes(100, 2), /*once=*/true},
      {"data/big.pak", Bytes(6 * kChunk + 1000, 1)},
      {"data/empty.dat", ""},
      {"data/mid.bin", Bytes(2 * kChunk + 5, 4)},
      {"docs/notes.txt", Bytes(5000, 5)},
      {"patcher/brask.state", Bytes(300, 3)},
      {"readme.txt", "olá, mundo\n"},
  };
  layout.chunk_size = kChunk;
  layout.brask_state = "patcher/brask.state";
  layout.dirs = {"saves", "logs/old"};
  return layout;
}

MirrorSpec Game::SmallSpec() {
  // The default game without data/mid.bin and docs/notes.txt, and with a
  // piece fewer in data/big.pak.
  MirrorSpec layout = DefaultSpec();
  std::erase_if(layout.files, [](const MirrorFile& f) {
    return f.path == "data/mid.bin" || f.path == "docs/notes.txt";
  });
  for (MirrorFile& f : layout.files) {
    // 5 * 65536 + 1000 = 328680 bytes: five full pieces and a last one of 1000 bytes.
    if (f.path == "data/big.pak") f.content = Bytes(5 * kChunk + 1000, 1);
  }
  return layout;
}

// The manifest is built from spec_, not from the moved-from `layout`, so spec_ must stay declared
// before manifest_ in the class. Piece contents are cut from the layout's bytes at the offsets the
// manifest gives.
Game::Game(MirrorSpec layout) : spec_(std::move(layout)), manifest_(BuildManifest(spec_)) {
  for (size_t i = 0; i < manifest_.Files.size(); ++i) {
    const manifest::File& f = manifest_.Files[i];
    const std::string& content = FileOf(f.Path).content;
    // The state file becomes a single object at offset 0 under its whole-file hash, whatever the
    // chunk size; other files use the manifest's own split.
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
  // The key is drawn anew for each Game, so two games built from the same layout do not accept
  // each other's signatures. Each call to rd() supplies one of the 32 seed bytes.
  std::random_device rd;
  seed_.resize(32);
  for (char& c : seed_) c = static_cast<char>(rd());
  auto pub = publish::PublicKeyText(seed_);
  if (!pub) throw std::runtime_error(plat::MessageOf(pub.error()));
  pub_ = *pub;
}

// The constructor gives `next` a fresh key, which is then replaced. The seed and the public key
// must be copied together, since Sign and Publish use the first and Args hands out the second.
Game Game::NextRelease(MirrorSpec layout, const std::string& version) const {
  Game next(std::move(layout));
  next.manifest_.Version = version;
  next.seed_ = seed_;
  next.pub_ = pub_;
  return next;
}

// Throws on an unknown path instead of returning a default, so a misspelt path in a case fails at
// once. The reference points into spec_ and lasts no longer than the Game.
const MirrorFile& Game::FileOf(std::string_view path) const {
  for (const MirrorFile& f : spec_.files) {
    if (f.path == path) return f;
  }
  throw std::runtime_error("no such game file: " + std::string(path));
}

// `index` counts from 0 within the file, not across pieces_; the state file has index 0 alone.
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

namespace {

// A fresh folder under the system temp folder, removed with its contents.
class ScratchFolder {
 public:
  ScratchFolder() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and
    // afterwards `tmpl` holds the real path.
    std::string tmpl = (fs::temp_directory_path() / "qm_game_src_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp: " + tmpl);
    path_ = tmpl;
  }
  ~ScratchFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would remove the same folder a second time, possibly while the other object still uses
  // it.
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

bool SameFile(const manifest::File& a, const manifest::File& b) {
  return a.Path == b.Path && a.Size == b.Size && a.SHA256 == b.SHA256 && a.Chunks == b.Chunks &&
         a.Once == b.Once;
}

// Empty when `published` describes the same files, pieces and folders as
// `want`; else what differs.
std::string Difference(const manifest::Manifest& published, const manifest::Manifest& want) {
  if (published.ChunkSize != want.ChunkSize || published.BraskState != want.BraskState ||
      published.Dirs != want.Dirs || published.Parallel != want.Parallel ||
      published.Version != want.Version) {
    return "piece size, state file, folders, parallel count or version";
  }
  if (published.Files.size() != want.Files.size()) return "the number of files";
  // Order does not matter: with equal counts and distinct paths in `want`, finding a match for
  // each wanted entry proves the lists equal.
  for (const manifest::File& f : want.Files) {
    bool found = false;
    for (const manifest::File& p : published.Files) found = found || SameFile(p, f);
    if (!found) return "the entry of " + f.Path;
  }
  return "";
}

}  // namespace

// The files exist on disk for the length of this call, since `src` removes them on return or
// throw. Version, creation time and launch data come from manifest_ rather than spec_, which is
// how a version set by NextRelease reaches the publisher.
void Game::Publish(const fs::path& mirror_dir, const std::vector<std::string>& mirrors) const {
  ScratchFolder src;
  publish::Options opts;
  for (const MirrorFile& f : spec_.files) {
    WriteFileText(src.path() / f.path, f.content);
    if (f.once) opts.once.push_back(f.path);
  }
  opts.src = src.path().string();
  opts.out = mirror_dir.string();
  opts.seed = seed_;
  opts.chunk_size = spec_.chunk_size;
  opts.version = manifest_.Version;
  opts.created = manifest_.Created;
  opts.launch = manifest_.Launch;
  opts.brask_state = spec_.brask_state;
  opts.dirs = spec_.dirs;
  opts.mirrors = mirrors;
  opts.parallel = spec_.parallel;
  auto summary = publish::Publish(plat::Context::Background(), opts);
  if (!summary) throw std::runtime_error("publish: " + plat::MessageOf(summary.error()));
  // The mirrors are not among the compared fields, so the same game can be published again with
  // other mirrors.
  if (std::string diff = Difference(summary->manifest, manifest_); !diff.empty()) {
    throw std::runtime_error("the publisher's manifest differs from the game's in " + diff);
  }
}

std::vector<std::string> Game::Args(const std::string& manifest_url, const fs::path& dir,
                                    const std::vector<std::string>& extra) const {
  std::vector<std::string> args = {"-manifest", manifest_url, "-pub", pub_, "-dir", dir.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Compares bytes on disk with the expected ones, piece by piece. For example, a data/big.pak cut
// to 200000 bytes can keep pieces 0 to 2, which end at 196608, but not piece 3, which ends at
// 262144.
std::set<std::string> Game::IntactPieces(const fs::path& dir) const {
  std::set<std::string> intact;
  std::error_code ec;
  for (const Piece& p : pieces_) {
    const fs::path final = dir / p.file;
    fs::path source = final;
    // A finished file hides its ".qmdl" file even when the finished one is damaged. The state file
    // is looked for under its final name alone.
    if (p.file != manifest_.BraskState && !fs::exists(final, ec)) {
      source = final.string() + ".qmdl";
    }
    if (!fs::is_regular_file(source, ec)) continue;
    const std::string have = ReadFileText(source);
    // The length test comes first because compare throws when the offset lies beyond the end of
    // the string.
    if (have.size() >= static_cast<size_t>(p.offset) + p.bytes.size() &&
        have.compare(static_cast<size_t>(p.offset), p.bytes.size(), p.bytes) == 0) {
      intact.insert(p.key());
    }
  }
  return intact;
}

// Predicts requests file by file from what is on disk, and leaves the state file to the end
// because it depends on whether another file is rewritten. The multiset counts pieces with equal
// bytes separately, although they share one path.
std::multiset<std::string> Game::RequestsToFinish(const fs::path& dir) const {
  const std::set<std::string> intact = IntactPieces(dir);
  std::multiset<std::string> want;
  bool otherRewritten = false;
  std::error_code ec;
  for (const manifest::File& f : manifest_.Files) {
    if (f.Path == manifest_.BraskState) continue;
    const fs::path final = dir / f.Path;
    const bool present = fs::exists(final, ec);
    // A file installed once is left alone when it exists, whatever it holds, and so does not cause
    // the state file to be fetched either.
    if (present && f.Once) continue;
    bool missing = false;
    for (const Piece& p : pieces_) {
      if (p.file == f.Path && !intact.count(p.key())) {
        want.insert(p.url_path);
        missing = true;
      }
    }
    // A file can be rewritten without any request: when all its pieces sit in the ".qmdl" file, or
    // when it has bytes past its end. A data/mid.bin of 131078 bytes instead of 131077 keeps its
    // three pieces intact, yet still brings in the state file.
    if (!present || missing || static_cast<int64_t>(fs::file_size(final, ec)) != f.Size) {
      otherRewritten = true;
    }
  }
  if (!manifest_.BraskState.empty()) {
    const bool present = fs::exists(dir / manifest_.BraskState, ec);
    // For the state file just its presence is tested: one with changed contents is not requested
    // while the other files stay as they are.
    if (!present || otherRewritten) want.insert(PieceOf(manifest_.BraskState, 0).url_path);
  }
  return want;
}

FolderContents Game::Expected() const {
  FolderContents c;
  // Adds the path and each folder above it, so "logs/old" yields "logs/old" and "logs". The loop
  // stops at the empty path, so the paths must be relative; a file at the top, such as readme.txt,
  // adds no folder.
  auto addParents = [&c](fs::path p) {
    for (; !p.empty(); p = p.parent_path()) c.dirs.insert(p.generic_string());
  };
  for (const MirrorFile& f : spec_.files) {
    c.files[f.path] = f.content;
    addParents(fs::path(f.path).parent_path());
  }
  for (const std::string& d : spec_.dirs) addParents(d);
  return c;
}

std::string Game::SummaryLine(const std::vector<std::string>& mirrors) const {
  std::string list;
  // The separator goes before each mirror but the first; with no mirrors the line ends in "[]".
  for (const std::string& m : mirrors) list += (list.empty() ? "" : " ") + m;
  return "versão " + manifest_.Version + ", " + std::to_string(manifest_.Files.size()) +
         " arquivos, " + errors::HumanBytes(manifest_.TotalSize()) + ", espelhos [" + list + "]\n";
}

namespace {

// Every title with its advice, as the user reads them.
const std::map<std::string, std::string, std::less<>>& Advice() {
  // An empty advice marks a text that varies, which EndsWithFailure then accepts as it comes. The
  // transparent comparison lets find take a string_view without building a string.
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
  // The search starts before the final newline: in "a\nb\n" it starts at index 2, finds the
  // newline at 1 and leaves "b\n". If `err` is a lone newline, the subtraction wraps round, `last`
  // comes out empty and the title test rejects it.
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
  // Some advice texts contain " (" themselves, so with a fixed advice the parenthesis is located
  // by length; a search would stop too early. A varying advice ends at the first " (" after the
  // title.
  const size_t open =
      known->second.empty() ? last.find(" (", head.size()) : head.size() + known->second.size();
  if (open == std::string::npos || last.compare(open, 2, " (") != 0 ||
      last.compare(last.size() - 2, 2, ")\n") != 0 ||
      (!known->second.empty() &&
       last.compare(head.size(), known->second.size(), known->second) != 0)) {
    return ::testing::AssertionFailure() << "the advice or the error text is malformed: " << last;
  }
  // `*line` is written on success alone; after a failure it keeps its old contents.
  if (line != nullptr) {
    line->title = std::string(title);
    line->advice = last.substr(head.size(), open - head.size());
    // The 4 characters taken off are " (" and ")\n". In "T: A (x)\n", 9 characters long with
    // `open` at 4, the text starts at 6 and has length 1.
    line->text = last.substr(open + 2, last.size() - open - 4);
  }
  return ::testing::AssertionSuccess();
}

// Repeats are kept, so an object requested twice counts twice.
std::multiset<std::string> ObjectPaths(const std::vector<std::string>& paths) {
  std::multiset<std::string> out;
  for (const std::string& p : paths) {
    if (p.rfind("/objects/", 0) == 0) out.insert(p);
  }
  return out;
}

}  // namespace qm::test
