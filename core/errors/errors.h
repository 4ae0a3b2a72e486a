// User-facing words for failures.
#ifndef QM_CORE_ERRORS_ERRORS_H_
#define QM_CORE_ERRORS_ERRORS_H_

#include <string>

#include "platform/error.h"

namespace qm::errors {

// A failure in plain Brazilian Portuguese.
struct FriendlyMessage {
  std::string Title;
  std::string Advice;
};

// Title and advice for `err`; both empty for no error. The first rule of
// this list that matches, looking along the whole chain of causes, decides
// (each rule with its title):
//   1. cancellation of the run, plat::ErrCanceled: "Download pausado";
//   2. another run holds the folder, install::ErrFolderBusy: "O instalador
//      já está aberto";
//   3. install::ErrNoSpace, the first one: "Espaço insuficiente no disco",
//      the advice naming the missing amount, HumanBytes(Need - Free);
//   4. fetch::ErrInstallerTooOld: "Instalador desatualizado";
//   5. a full disk, the first OS error number ENOSPC (os::isDiskFull): "O
//      disco encheu";
//   6. permission denied, any OS error number EACCES or EPERM: "O Windows
//      não deixou gravar na pasta";
//   7. manifest::ErrBadSignature: "A lista de arquivos não confere";
//   8. install::errMismatch: "Arquivo chegou corrompido várias vezes";
//   9. fetch::HTTPError, the first one: 404 or 410 "Arquivo não encontrado
//      no servidor", any other status "O servidor de download não
//      respondeu";
//  10. a network failure: a plat::NetworkError (every failed exchange of the
//      HTTP client that is not an HTTP status), plat::ErrDeadlineExceeded
//      (a client time-out or an expired deadline, a download stall
//      included), or a complete text holding "connection" or "EOF": "Sem
//      conexão com o servidor de download";
//  11. out of memory, the first OS error number ENOMEM: "Memória
//      insuficiente";
//  12. anything else: "Algo deu errado".
FriendlyMessage Friendly(const plat::Error& err);

}  // namespace qm::errors

#endif  // QM_CORE_ERRORS_ERRORS_H_
