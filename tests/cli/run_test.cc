/*
 * Checks two helpers of the command: CutAtCommas, which splits a flag's value, and FailureLine,
 * which turns an error into the single line the user reads.
 */
#include "cmd/qminstall-cli/run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors/errors.h"
#include "core/install/errors.h"
#include "platform/context.h"
#include "platform/error.h"

namespace qm::cli {
namespace {

// A value with n commas gives n + 1 pieces, so an empty value is one empty piece and not an empty
// list. Blanks stay with their piece: "a, b" gives "a" and " b".
TEST(CutAtCommas, NeitherTrimsNorDrops) {
  struct Case {
    std::string value;
    std::vector<std::string> want;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {"a, b", {"a", " b"}},
      {"a,,b", {"a", "", "b"}},
      {",", {"", ""}},
      {" a ,b,", {" a ", "b", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CutAtCommas(c.value), c.want) << '"' << c.value << '"';
  }
}

// The title is found through wrapping errors: a download error around a cancellation still reads
// as paused, and only the text in parentheses gains the file name. The missing space is need minus
// free, 5368709120 - 3221225472 = 2147483648 bytes, shown as 2,0 GB.
TEST(FailureLine, TitleAdviceAndTheErrorText) {
  struct Case {
    plat::Error err;
    std::string want;
  } cases[] = {
      {plat::ErrCanceled,
       "Download pausado: Abra o instalador de novo quando quiser: ele continua de onde parou. "
       "(context canceled)\n"},
      {std::make_shared<install::ErrDownload>("data/a.bin", plat::ErrCanceled),
       "Download pausado: Abra o instalador de novo quando quiser: ele continua de onde parou. "
       "(data/a.bin: context canceled)\n"},
      {std::make_shared<install::ErrNoSpace>(5368709120, 3221225472),
       "Espaço insuficiente no disco: Faltam 2,0 GB. Libere espaço ou escolha uma pasta em outro "
       "disco. (espaço insuficiente: precisa 5368709120, livre 3221225472)\n"},
      {plat::NewError("lista de arquivos ilegível"),
       "Algo deu errado: Clique em Tentar de novo. Se continuar, mande o arquivo de registro "
       "(instalador.log) no Discord. (lista de arquivos ilegível)\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FailureLine(c.err), c.want);
  }
}

}  // namespace
}  // namespace qm::cli
