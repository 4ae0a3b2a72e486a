/*
 * Turns an error into a Portuguese title and advice through a series of early returns. Each test
 * looks for one kind of cause and the first match wins, so the order of the tests is part of the
 * behaviour: specific causes come before the broad network test, and a general text closes the
 * list. Two helpers cover the tests that a single lookup cannot make.
 */
#include <cerrno>
#include <string>

#include "config/config.h"
#include "core/errors/errors.h"
#include "core/errors/human_bytes/human_bytes.h"
#include "core/fetch/fetch.h"
#include "core/install/errors.h"
#include "core/os_other/os.h"
#include "manifest/manifest.h"
#include "platform/context.h"
#include "platform/http.h"

namespace qm::errors {

namespace {

// Walks the chain by hand because it may hold several error numbers; a permission error behind a
// different number is still found.
bool HasPermissionDenied(const plat::Error& err) {
  for (plat::Error e = err; e; e = e->Unwrap()) {
    if (auto no = std::dynamic_pointer_cast<const plat::Errno>(e)) {
      if (no->code() == EACCES || no->code() == EPERM) return true;
    }
  }
  return false;
}

// Needs a non-null err, which Friendly ensures by returning early. The text search is
// case-sensitive and catches failures that carry no network type.
bool IsNetworkFailure(const plat::Error& err) {
  if (plat::As<plat::NetworkError>(err) || plat::Is(err, plat::ErrDeadlineExceeded)) return true;
  const std::string text = err->Message();
  return text.find("connection") != std::string::npos || text.find("EOF") != std::string::npos;
}

}  // namespace

FriendlyMessage Friendly(const plat::Error& err) {
  if (!err) return {};
  if (plat::Is(err, plat::ErrCanceled)) {
    return {"Download pausado",
            "Abra o instalador de novo quando quiser: ele continua de onde parou."};
  }
  if (plat::As<install::ErrFolderBusy>(err)) {
    return {"O instalador já está aberto",
            "Outra janela do instalador está cuidando desta pasta. Espere ela terminar ou feche "
            "ela e clique em Tentar de novo."};
  }
  if (auto no_space = plat::As<install::ErrNoSpace>(err)) {
    // With Need at 3 GiB and Free at 1.5 GiB the advice says "Faltam 1,5 GB".
    return {"Espaço insuficiente no disco",
            "Faltam " + HumanBytes(no_space->Need - no_space->Free) +
                ". Libere espaço ou escolha uma pasta em outro disco."};
  }
  if (plat::As<fetch::ErrInstallerTooOld>(err)) {
    return {"Instalador desatualizado", "Baixe o instalador novo no site e abra ele de novo."};
  }
  if (os::isDiskFull(err)) {
    return {"O disco encheu",
            "Libere espaço no disco e clique em Tentar de novo: o download continua de onde "
            "parou."};
  }
  if (HasPermissionDenied(err)) {
    return {"O Windows não deixou gravar na pasta",
            "Escolha uma pasta fora de \"Arquivos de Programas\" (por exemplo C:\\" +
                std::string(config::ProductName) +
                "). Se o antivírus bloqueou, permita o instalador."};
  }
  if (plat::Is(err, manifest::ErrBadSignature)) {
    return {"A lista de arquivos não confere",
            "Algo na rede alterou o download (proxy ou antivírus). Tente de novo em alguns "
            "minutos ou em outra rede."};
  }
  if (plat::Is(err, install::errMismatch)) {
    return {"Arquivo chegou corrompido várias vezes",
            "Pode ser a conexão instável ou o antivírus. Clique em Tentar de novo: o que já "
            "baixou fica guardado."};
  }
  // Must come before the network test: an HTTP error's text includes the address, and one
  // containing "connection" would otherwise be told as a lost connection.
  if (auto http = plat::As<fetch::HTTPError>(err)) {
    if (http->Status == 404 || http->Status == 410) {
      return {"Arquivo não encontrado no servidor",
              "Estamos atualizando os arquivos. Tente de novo em alguns minutos."};
    }
    // Reached for any other refused status, a 403 as well as a 500.
    return {"O servidor de download não respondeu",
            "Tente de novo em alguns minutos: o que já baixou fica guardado."};
  }
  if (IsNetworkFailure(err)) {
    return {"Sem conexão com o servidor de download",
            "Confira sua internet e clique em Tentar de novo: o download continua de onde "
            "parou."};
  }
  // A valid manifest or a run that ran out of memory is not broken: say so.
  if (plat::FirstErrnoIs(err, ENOMEM)) {
    return {"Memória insuficiente",
            "Feche outros programas e clique em Tentar de novo: o que já baixou fica guardado."};
  }
  return {"Algo deu errado",
          "Clique em Tentar de novo. Se continuar, mande o arquivo de registro (instalador.log) "
          "no Discord."};
}

}  // namespace qm::errors
