// The install engine's error kinds and sentinels.
#ifndef QM_CORE_INSTALL_ERRORS_H_
#define QM_CORE_INSTALL_ERRORS_H_

#include <cstdint>
#include <string>

#include "platform/error.h"

namespace qm::install {

// A download that does not fit: "espaço insuficiente: precisa <Need>, livre <Free>".
class ErrNoSpace : public plat::ErrorValue {
 public:
  ErrNoSpace(int64_t need, int64_t free) : Need(need), Free(free) {}
  std::string Message() const override {
    return "espaço insuficiente: precisa " + std::to_string(Need) + ", livre " +
           std::to_string(Free);
  }
  int64_t Need;  // bytes required, the safety margin included
  int64_t Free;  // bytes free
};

// A file whose fetch failed: "<File>: <cause>". File is the manifest path.
class ErrDownload : public plat::ErrorValue {
 public:
  ErrDownload(std::string file, plat::Error err) : File(std::move(file)), Err(std::move(err)) {}
  std::string Message() const override { return File + ": " + plat::MessageOf(Err); }
  plat::Error Unwrap() const override { return Err; }
  std::string File;
  plat::Error Err;
};

// Another run holds the installation folder: "pasta em uso por outra
// instalação: <Dir>". The cause is the refused lock.
class ErrFolderBusy : public plat::ErrorValue {
 public:
  ErrFolderBusy(std::string dir, plat::Error err) : Dir(std::move(dir)), Err(std::move(err)) {}
  std::string Message() const override { return "pasta em uso por outra instalação: " + Dir; }
  plat::Error Unwrap() const override { return Err; }
  std::string Dir;
  plat::Error Err;
};

// The folder at Dir is no longer the one the run locked (moved away,
// removed or replaced while the run worked): "a pasta <Dir> foi movida ou
// trocada durante a instalação". The run stops before it changes what is
// there now, and never reports success for it.
class ErrFolderMoved : public plat::ErrorValue {
 public:
  explicit ErrFolderMoved(std::string dir) : Dir(std::move(dir)) {}
  std::string Message() const override {
    return "a pasta " + Dir + " foi movida ou trocada durante a instalação";
  }
  std::string Dir;
};

// Downloaded bytes could not be written to the local file: "gravação: <cause>".
class writeError : public plat::ErrorValue {
 public:
  explicit writeError(plat::Error err) : err(std::move(err)) {}
  std::string Message() const override { return "gravação: " + plat::MessageOf(err); }
  plat::Error Unwrap() const override { return err; }
  plat::Error err;
};

// "conteúdo diferente do esperado": bytes that do not have the expected
// size or SHA-256.
extern const plat::Error errMismatch;
// "servidor ignorou Range": a ranged request answered with the whole object.
extern const plat::Error errNoRange;

}  // namespace qm::install

#endif  // QM_CORE_INSTALL_ERRORS_H_
