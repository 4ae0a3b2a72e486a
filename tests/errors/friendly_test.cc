/*
 * Checks which title and advice Friendly picks for an error, above all when one chain of causes
 * matches several rules. WithCause and Wrapping build such chains by giving a recognised error
 * kind another error as its cause. Expected advice is looked up by title in kAdviceByTitle, except
 * for missing disk space, whose advice contains an amount and has its own test. RulesInOrder goes
 * through hand-picked chains, while TheRuleList feeds one test of each row alone and one of rows
 * in pairs. The last test fixes the message texts of two sentinels and of HTTPError.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/errors/errors.h"
#include "core/fetch/fetch.h"
#include "core/install/errors.h"
#include "manifest/manifest.h"
#include "platform/context.h"
#include "platform/gofmt.h"
#include "platform/http.h"

namespace qm::errors {
namespace {

using plat::Error;

// An error of kind `Kind` that also wraps a cause, to put two recognised
// errors into one chain and see which rule wins.
template <class Kind>
class WithCause : public Kind {
 public:
  // The cause comes first, so that everything after it can go on to the constructor of Kind.
  template <class... Args>
  explicit WithCause(Error cause, Args&&... args)
      : Kind(std::forward<Args>(args)...), cause_(std::move(cause)) {}
  // Takes the place of a cause that Kind was given itself: an ErrFolderBusy built this way leads
  // to `cause`, no longer to its lock error.
  Error Unwrap() const override { return cause_; }

 private:
  Error cause_;
};

// Puts Kind around `cause`, so a walk from the outside meets Kind first. Kind is named at the call
// and the argument types are deduced.
template <class Kind, class... Args>
Error Wrapping(Error cause, Args&&... args) {
  return std::make_shared<WithCause<Kind>>(std::move(cause), std::forward<Args>(args)...);
}

// This layer matches no rule of its own, so a title more specific than kOther has to come from
// `err` or from the text, which includes the file name.
Error Download(std::string file, Error err) {
  return std::make_shared<install::ErrDownload>(std::move(file), std::move(err));
}
// Used inside Download, to set an OS error two layers deep.
Error Write(Error err) { return std::make_shared<install::writeError>(std::move(err)); }
// Only the status varies, as it alone separates kNotFound (404 and 410) from kServer.
Error Http(int64_t status) {
  return std::make_shared<fetch::HTTPError>("https://m/objects/ab/abc", status);
}
// The detail varies but the title must not: a NetworkError is kOffline by its kind, even with a
// text such as "SSL peer certificate".
Error Network(std::string detail) {
  return std::make_shared<plat::NetworkError>("https://m/x", 7, std::move(detail));
}

// These must equal the titles that Friendly returns, byte for byte. They are also the keys of
// kAdviceByTitle and the expected values in both tables, so a reworded title is changed here
// alone.
const char kPaused[] = "Download pausado";
const char kNoSpace[] = "Espaço insuficiente no disco";
const char kTooOld[] = "Instalador desatualizado";
const char kDiskFull[] = "O disco encheu";
const char kDenied[] = "O Windows não deixou gravar na pasta";
const char kBadSig[] = "A lista de arquivos não confere";
const char kCorrupt[] = "Arquivo chegou corrompido várias vezes";
const char kNotFound[] = "Arquivo não encontrado no servidor";
const char kServer[] = "O servidor de download não respondeu";
const char kOffline[] = "Sem conexão com o servidor de download";
const char kNoMemory[] = "Memória insuficiente";
const char kOther[] = "Algo deu errado";
const char kBusy[] = "O instalador já está aberto";

// kNoSpace has no entry, because its advice carries an amount; the lookups below skip it, as at()
// throws std::out_of_range for a missing key. The empty title belongs to a null error.
// EveryRuleOfTheList walks this map, so a title added here also needs a row in TheRuleList.
const std::map<std::string, std::string> kAdviceByTitle = {
    {"", ""},
    {kPaused, "Abra o instalador de novo quando quiser: ele continua de onde parou."},
    {kTooOld, "Baixe o instalador novo no site e abra ele de novo."},
    {kDiskFull,
     "Libere espaço no disco e clique em Tentar de novo: o download continua de onde parou."},
    {kDenied,
     "Escolha uma pasta fora de \"Arquivos de Programas\" (por exemplo C:\\Quillmere). Se o "
     "antivírus bloqueou, permita o instalador."},
    {kBadSig,
     "Algo na rede alterou o download (proxy ou antivírus). Tente de novo em alguns minutos ou "
     "em outra rede."},
    {kCorrupt,
     "Pode ser a conexão instável ou o antivírus. Clique em Tentar de novo: o que já baixou "
     "fica guardado."},
    {kNotFound, "Estamos atualizando os arquivos. Tente de novo em alguns minutos."},
    {kServer, "Tente de novo em alguns minutos: o que já baixou fica guardado."},
    {kOffline,
     "Confira sua internet e clique em Tentar de novo: o download continua de onde parou."},
    {kBusy,
     "Outra janela do instalador está cuidando desta pasta. Espere ela terminar ou feche ela e "
     "clique em Tentar de novo."},
    {kNoMemory,
     "Feche outros programas e clique em Tentar de novo: o que já baixou fica guardado."},
    {kOther,
     "Clique em Tentar de novo. Se continuar, mande o arquivo de registro (instalador.log) no "
     "Discord."},
};

// One error and the title it must get; an empty title means that there is no message.
struct Case {
  std::string name;
  Error err;
  std::string title;
};

// Nested rows read from the outside in: Wrapping<fetch::HTTPError>(Http(404), "u", 503) is a 503
// around a 404 and gives kServer. Where a later rule's kind stands outside an earlier rule's
// error, the row shows that the order of the rules decides and not the position. Position does
// count between two HTTP statuses, and for the disk-full rule, which reads only the first OS error
// number.
TEST(Friendly, RulesInOrder) {
  const Error no_space = std::make_shared<install::ErrNoSpace>(5368709120, 3221225472);
  const Error enospc = plat::PathErrno("write", "/jogo/data.pak.qmdl", ENOSPC);
  // Used alone and as the cause of `busy`. Alone it gives kOther, so kBusy must come from
  // ErrFolderBusy and not from EWOULDBLOCK.
  const Error lock_refused = plat::PathErrno("lock", "/jogo", EWOULDBLOCK);
  const Error busy = std::make_shared<install::ErrFolderBusy>("/jogo", lock_refused);
  const Case cases[] = {
      {"no error", nullptr, ""},
      // 2: cancellation, before everything else.
      {"cancel", plat::ErrCanceled, kPaused},
      {"cancel in a download", Download("data.pak", plat::ErrCanceled), kPaused},
      {"cancel behind a network failure",
       Wrapping<plat::NetworkError>(plat::ErrCanceled, "u", 56, "connection reset"), kPaused},
      {"cancel behind no space",
       Wrapping<install::ErrNoSpace>(plat::ErrCanceled, int64_t{2}, int64_t{1}), kPaused},
      // The folder held by another run, before everything but cancellation:
      // its cause is an OS error number.
      {"folder busy", busy, kBusy},
      {"cancel before folder busy",
       Wrapping<install::ErrFolderBusy>(plat::ErrCanceled, "/jogo", lock_refused), kPaused},
      {"folder busy before no space",
       Wrapping<install::ErrFolderBusy>(no_space, "/jogo", lock_refused), kBusy},
      {"lock refusal alone", lock_refused, kOther},
      // 3: no space.
      {"no space", no_space, kNoSpace},
      {"no space wrapped", plat::WrapError("instalar: falhou", no_space), kNoSpace},
      {"no space before too old",
       Wrapping<install::ErrNoSpace>(std::make_shared<fetch::ErrInstallerTooOld>("https://i"),
                                     int64_t{2}, int64_t{1}),
       kNoSpace},
      // 4: installer too old.
      {"too old", std::make_shared<fetch::ErrInstallerTooOld>("https://site/instalador"), kTooOld},
      {"too old before disk full", Wrapping<fetch::ErrInstallerTooOld>(enospc, "https://i"),
       kTooOld},
      // 5: disk full, by the first OS error number.
      {"ENOSPC bare", plat::ErrnoError(ENOSPC), kDiskFull},
      {"ENOSPC in download and write", Download("data.pak", Write(enospc)), kDiskFull},
      {"ENOSPC first, EACCES later", Wrapping<plat::Errno>(plat::ErrnoError(EACCES), ENOSPC),
       kDiskFull},
      {"EACCES first, ENOSPC later", Wrapping<plat::Errno>(plat::ErrnoError(ENOSPC), EACCES),
       kDenied},
      // 6: permission denied, any EACCES or EPERM in the chain.
      {"EACCES path error", plat::PathErrno("open", "/Applications/x", EACCES), kDenied},
      {"EPERM in download and write",
       Download("a/b", Write(plat::PathErrno("truncate", "/j/a/b", EPERM))), kDenied},
      {"EPERM behind another errno", Wrapping<plat::Errno>(plat::ErrnoError(EPERM), EIO), kDenied},
      {"denied before bad signature", Wrapping<plat::Errno>(manifest::ErrBadSignature, EACCES),
       kDenied},
      {"other errno", plat::PathErrno("read", "/j/x", EIO), kOther},
      // 7: bad signature.
      {"bad signature", manifest::ErrBadSignature, kBadSig},
      {"bad signature wrapped",
       plat::Errorf("%s: %w", {std::string("https://m/manifest.json"), manifest::ErrBadSignature}),
       kBadSig},
      {"bad signature before network",
       Wrapping<plat::NetworkError>(manifest::ErrBadSignature, "u", 1, "x"), kBadSig},
      // 8: content mismatch.
      {"mismatch in download", Download("data.pak", install::errMismatch), kCorrupt},
      {"mismatch before HTTP", Wrapping<fetch::HTTPError>(install::errMismatch, "u", 404),
       kCorrupt},
      // 9 and 10: HTTP status, the first HTTPError decides.
      {"404 in download", Download("data.pak", Http(404)), kNotFound},
      {"410 in download", Download("data.pak", Http(410)), kNotFound},
      {"403 in download", Download("data.pak", Http(403)), kServer},
      {"503 in download", Download("data.pak", Http(503)), kServer},
      {"500 bare", Http(500), kServer},
      {"503 before 404", Wrapping<fetch::HTTPError>(Http(404), "u", 503), kServer},
      {"404 before 503", Wrapping<fetch::HTTPError>(Http(503), "u", 404), kNotFound},
      {"HTTP before network", Wrapping<fetch::HTTPError>(Network("timeout"), "u", 502), kServer},
      // 11: network failure.
      {"network error", Network("Could not resolve host: m"), kOffline},
      {"network error in download", Download("data.pak", Network("SSL peer certificate")),
       kOffline},
      {"deadline", plat::ErrDeadlineExceeded, kOffline},
      {"stall in download", Download("data.pak", plat::ErrDeadlineExceeded), kOffline},
      {"unexpected EOF", plat::NewError("unexpected EOF"), kOffline},
      {"connection in text", plat::NewError("read tcp: connection reset by peer"), kOffline},
      {"validation text quoting EOF", plat::NewError("caminho inválido: \"x/EOF\""), kOffline},
      {"file name holding connection", Download("connection.dat", install::errNoRange), kOffline},
      // Out of memory: a valid manifest or install is not called broken.
      {"out of memory", plat::ErrnoError(ENOMEM), kNoMemory},
      {"out of memory in a download", Download("data.pak", plat::ErrnoError(ENOMEM)), kNoMemory},
      {"network before out of memory", Wrapping<plat::Errno>(Network("reset"), ENOMEM), kOffline},
      // 12: the rest.
      {"no range", install::errNoRange, kOther},
      {"no range in download", Download("data.pak", install::errNoRange), kOther},
      {"validation text", plat::NewError("arquivo repetido: \"data/a.txt\""), kOther},
      {"letter case counts", plat::NewError("Connection refused, eof"), kOther},
      {"only the outer text counts", plat::WrapError("falhou", plat::NewError("unexpected EOF")),
       kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FriendlyMessage got = Friendly(c.err);
    EXPECT_EQ(got.Title, c.title);
    // c.title is a std::string, so this compares text and not addresses.
    if (c.title != kNoSpace) {
      EXPECT_EQ(got.Advice, kAdviceByTitle.at(c.title));
    }
  }
}

// The rule list of errors.h, one row per rule (a rule with alternatives
// has a row for each), in the list's order.
struct Rule {
  // Rows with the same number are alternatives of one rule and have no order among themselves.
  int number;  // in the list
  // Alternatives of one rule can differ in it: rule 9 gives kNotFound for 404 and kServer for 503.
  std::string title;
  Error err;  // an error that this rule, and no earlier one, matches
  // The rule's kind wrapping a given cause; null for a sentinel, which
  // has no cause.
  std::function<Error(Error)> around;
};

// The rows must stay in rule order, because EarlierRuleOfTheListWins takes a lower index for an
// earlier rule. The local helpers make the `around` functions for kinds that differ only in a
// number or a text.
std::vector<Rule> TheRuleList() {
  const Error lock_refused = plat::PathErrno("lock", "/jogo", EWOULDBLOCK);
  // `code` is captured by value, since the returned function outlives this call. It becomes the
  // outer number and so the first one in the chain.
  const auto errnoAround = [](int code) {
    return [code](Error c) { return Wrapping<plat::Errno>(std::move(c), code); };
  };
  const auto httpAround = [](int64_t status) {
    return [status](Error c) { return Wrapping<fetch::HTTPError>(std::move(c), "u", status); };
  };
  // The text has to be on the outer error: RulesInOrder has an "unexpected EOF" behind "falhou",
  // and that stays kOther.
  const auto textAround = [](std::string text) {
    return [text](Error c) { return plat::WrapError(text, std::move(c)); };
  };
  return {
      {1, kPaused, plat::ErrCanceled, nullptr},
      {2, kBusy, std::make_shared<install::ErrFolderBusy>("/jogo", lock_refused),
       [=](Error c) {
         // lock_refused is a copy held by the function, as the local variable is gone once
         // TheRuleList has returned.
         return Wrapping<install::ErrFolderBusy>(std::move(c), "/jogo", lock_refused);
       }},
      {3, kNoSpace, std::make_shared<install::ErrNoSpace>(5368709120, 3221225472),
       [](Error c) { return Wrapping<install::ErrNoSpace>(std::move(c), int64_t{2}, int64_t{1}); }},
      {4, kTooOld, std::make_shared<fetch::ErrInstallerTooOld>("https://site/instalador"),
       [](Error c) { return Wrapping<fetch::ErrInstallerTooOld>(std::move(c), "https://i"); }},
      {5, kDiskFull, plat::PathErrno("write", "/jogo/a.qmdl", ENOSPC), errnoAround(ENOSPC)},
      {6, kDenied, plat::PathErrno("open", "/jogo/a", EACCES), errnoAround(EACCES)},
      {6, kDenied, plat::PathErrno("truncate", "/jogo/a", EPERM), errnoAround(EPERM)},
      {7, kBadSig, manifest::ErrBadSignature, nullptr},
      {8, kCorrupt, install::errMismatch, nullptr},
      {9, kNotFound, Http(404), httpAround(404)},
      {9, kNotFound, Http(410), httpAround(410)},
      {9, kServer, Http(503), httpAround(503)},
      {10, kOffline, Network("Could not resolve host: m"),
       [](Error c) { return Wrapping<plat::NetworkError>(std::move(c), "u", 56, "reset"); }},
      {10, kOffline, plat::ErrDeadlineExceeded, nullptr},
      {10, kOffline, plat::NewError("read tcp: connection reset by peer"),
       textAround("read tcp: connection reset by peer")},
      {10, kOffline, plat::NewError("unexpected EOF"), textAround("unexpected EOF")},
      {11, kNoMemory, plat::ErrnoError(ENOMEM), errnoAround(ENOMEM)},
      {12, kOther, plat::NewError("arquivo repetido: \"data/a.txt\""), textAround("falhou")},
  };
}

// Tests the list as well as Friendly: its numbers must run from 1 to 12 without a gap, and it must
// cover each title of kAdviceByTitle that is not empty.
TEST(Friendly, EveryRuleOfTheList) {
  const std::vector<Rule> rules = TheRuleList();
  std::set<std::string> titles;
  for (size_t i = 0; i < rules.size(); ++i) {
    const Rule& r = rules[i];
    SCOPED_TRACE("rule " + std::to_string(r.number) + ": " + plat::MessageOf(r.err));
    // From row to row the number may repeat or go up by one. After a 9, another 9 expects 9 + 0
    // and a 10 expects 9 + 1; an 11 would be compared with 10 and fail.
    EXPECT_EQ(r.number, i == 0 ? 1 : rules[i - 1].number + (rules[i - 1].number != r.number));
    const FriendlyMessage got = Friendly(r.err);
    EXPECT_EQ(got.Title, r.title);
    if (r.title != kNoSpace) {
      EXPECT_EQ(got.Advice, kAdviceByTitle.at(r.title));
    }
    titles.insert(r.title);
  }
  // The step check cannot notice rows missing at the end, so the last number is fixed here.
  EXPECT_EQ(rules.back().number, 12);
  // Every title that Friendly gives has its rule in the list.
  for (const auto& [title, advice] : kAdviceByTitle) {
    // The empty title comes from a null error, which has no row.
    if (!title.empty()) {
      EXPECT_TRUE(titles.contains(title)) << title;
    }
  }
}

// Of two rules matched in one chain, the earlier one in the list decides.
// The earlier rule's error is the outer one where it can wrap a cause (the
// rules on the first OS error number depend on it); a sentinel has no
// cause, so it goes inside the later one's. Two sentinels cannot share a
// chain.
TEST(Friendly, EarlierRuleOfTheListWins) {
  const std::vector<Rule> rules = TheRuleList();
  for (size_t i = 0; i < rules.size(); ++i) {
    // j starts after i, so the title of row i is the expected one in each pair.
    for (size_t j = i + 1; j < rules.size(); ++j) {
      // Alternatives do not outrank each other: of a 404 and a 503 in one chain, the outer one
      // decides.
      if (rules[j].number == rules[i].number) continue;
      Error both;
      if (rules[i].around) {
        // For example ENOSPC around EACCES, which must give kDiskFull. The other way round it
        // would be kDenied, as RulesInOrder shows.
        both = rules[i].around(rules[j].err);
      } else if (rules[j].around) {
        // Here the later rule's kind is met first and must still lose: a NetworkError around
        // ErrBadSignature gives kBadSig.
        both = rules[j].around(rules[i].err);
      } else {
        // Bad signature and content mismatch are such a pair: neither can hold the other.
        continue;
      }
      SCOPED_TRACE(plat::MessageOf(both));
      EXPECT_EQ(Friendly(both).Title, rules[i].title)
          << "rule " << rules[i].number << " before rule " << rules[j].number;
    }
  }
}

// The amount is need minus free, and never below zero. 5368709120 - 3221225472 is 2147483648
// bytes, shown as 2,0 GB; 1536 bytes are shown as 2 KB; 100 needed with 200 free gives 0 B.
TEST(Friendly, NoSpaceAdviceShowsTheMissingAmount) {
  const struct {
    int64_t need, free;
    std::string advice;
  } cases[] = {
      {5368709120, 3221225472, "Faltam 2,0 GB. Libere espaço ou escolha uma pasta em outro disco."},
      {67108864 + 1536, 67108864,
       "Faltam 2 KB. Libere espaço ou escolha uma pasta em outro disco."},
      {100, 200, "Faltam 0 B. Libere espaço ou escolha uma pasta em outro disco."},
  };
  for (const auto& c : cases) {
    // The inner ErrNoSpace needs 1 byte and has 1000000000 free, so reading it would give 0 B,
    // which the first two cases would notice. The plain layer outside makes Friendly look further
    // than the outermost error.
    const auto err = plat::WrapError(
        "x", Wrapping<install::ErrNoSpace>(std::make_shared<install::ErrNoSpace>(1, 1000000000),
                                           c.need, c.free));
    const FriendlyMessage got = Friendly(err);
    EXPECT_EQ(got.Title, kNoSpace);
    EXPECT_EQ(got.Advice, c.advice) << "the first ErrNoSpace in the chain decides";
  }
}

TEST(ErrorTexts, SentinelsAndHttpError) {
  // Wording matters beyond display, since Friendly also searches the outer text: "connection" or
  // "EOF" in the message of errNoRange would turn its title from kOther into kOffline.
  EXPECT_EQ(install::errMismatch->Message(), "conteúdo diferente do esperado");
  EXPECT_EQ(install::errNoRange->Message(), "servidor ignorou Range");
  EXPECT_EQ(fetch::HTTPError("https://m/x.json", 404).Message(), "https://m/x.json: HTTP 404");
}

}  // namespace
}  // namespace qm::errors
