// The hand-over of one response from the shared driver's thread to the
// thread that called HttpClient::Do. Not for use outside platform/.
//
// On the driver's thread the relay is the exchange's sink: the status waits
// there for the caller's verdict, and body pieces are gathered, up to
// kRelayBytes, beyond which the relay is full and the transfer pauses. On
// the caller's thread Deliver hands the status and the pieces to the
// caller's sink, so that every sink call runs on the thread that called Do,
// and asks the driver to resume a paused transfer, or to end it early when
// the sink stops it or fails or the context ends. Deliver returns only once
// the driver is done with the transfer.
#ifndef QM_PLATFORM_HTTP_RELAY_H_
#define QM_PLATFORM_HTTP_RELAY_H_

#include <curl/curl.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/http_exchange.h"

namespace qm::plat {

// What a relay asks of the driver that runs its transfer; both may be
// asked from the caller's thread at any time, also after the transfer ended
// (then they do nothing).
class RelayControl {
 public:
  virtual ~RelayControl() = default;
  // Goes on with a transfer paused because the relay was full.
  virtual void Resume() = 0;
  // Ends the transfer now; the driver then finishes it.
  virtual void EndEarly() = 0;
};

// Body bytes a relay holds before its transfer pauses.
inline constexpr size_t kRelayBytes = 1 << 20;

class Relay : public PausableSink {
 public:
  // `easy` is the transfer's handle; `decoded` whether the body is
  // decoded (its declared length then says nothing of the bytes handed on).
  Relay(CURL* easy, bool decoded) : easy_(easy), decoded_(decoded) {}

  // The driver's side, on its thread.
  // Waits until the caller's sink has judged the status.
  bool OnStatus(int status) override;
  Expected<bool> OnBody(std::span<const std::byte> data) override;
  bool Full() override;
  // The driver is done with the transfer; `outcome` is what Do returns
  // unless the caller ended it early or its sink stopped it.
  void Finish(Expected<int> outcome);

  // The caller's side: hands the response to `sink` until the driver has
  // finished the transfer; returns what Do promises.
  Expected<int> Deliver(const Context& ctx, HttpResponseSink& sink, RelayControl& control);

 private:
  // What the caller's sink made of the response so far.
  struct Verdict {
    Error error;               // the sink failed
    bool stopped = false;      // the sink took no more
    bool ended_early = false;  // the driver was asked to end the transfer
    curl_off_t delivered = 0;  // body bytes handed to the sink
  };

  void AnswerStatus(std::unique_lock<std::mutex>& lock, HttpResponseSink& sink, Verdict& v);
  void PassBody(std::unique_lock<std::mutex>& lock, HttpResponseSink& sink, RelayControl& control,
                Verdict& v);
  void Paused(std::unique_lock<std::mutex>& lock, HttpResponseSink& sink, RelayControl& control,
              Verdict& v);
  // Applies a sink's answer to a piece or a pause; asks the driver to end
  // the transfer when the answer ends the exchange before its body did.
  void Judge(const Expected<bool>& more, RelayControl& control, Verdict& v);
  // Asks the driver to end the transfer, which takes no more bytes meanwhile.
  void EndEarly(RelayControl& control, Verdict& v);
  bool Wanted(const Context& ctx, const Verdict& v) const;  // under mu_
  bool InBody(const Verdict& v) const;                      // under mu_

  CURL* const easy_;
  const bool decoded_;

  std::mutex mu_;
  std::condition_variable caller_cv_;
  std::condition_variable driver_cv_;
  int status_ = 0;
  bool status_asked_ = false;
  bool status_answered_ = false;
  bool accepted_ = false;
  curl_off_t length_ = -1;  // declared length of the final answer's body
  std::vector<std::byte> incoming_;
  bool paused_ = false;  // Full() turned a piece away
  bool ending_ = false;  // the caller asked the driver to end the transfer
  bool caller_waiting_ = false;
  bool done_ = false;
  std::optional<Expected<int>> outcome_;
  std::vector<std::byte> taken_;  // the caller's: the pieces being handed on
};

}  // namespace qm::plat

#endif  // QM_PLATFORM_HTTP_RELAY_H_
