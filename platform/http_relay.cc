#include "platform/http_relay.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <utility>

#include "platform/out_of_memory.h"

namespace qm::plat {
namespace {

// A body that brings nothing for this long is paused (real time, as a
// transfer on a multi handle of its own measures it).
constexpr std::chrono::milliseconds kPauseAfter{1000};

}  // namespace

bool Relay::OnStatus(int status) {
  curl_off_t length = -1;
  curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  std::unique_lock lock(mu_);
  status_ = status;
  length_ = length;
  status_asked_ = true;
  caller_cv_.notify_all();
  driver_cv_.wait(lock, [&] { return status_answered_; });
  return accepted_;
}

Expected<bool> Relay::OnBody(std::span<const std::byte> data) {
  std::lock_guard lock(mu_);
  incoming_.insert(incoming_.end(), data.begin(), data.end());
  if (caller_waiting_) caller_cv_.notify_all();
  return true;
}

bool Relay::Full() {
  std::lock_guard lock(mu_);
  if (!ending_ && incoming_.size() < kRelayBytes) return false;
  paused_ = true;
  return true;
}

void Relay::Finish(Expected<int> outcome) {
  std::lock_guard lock(mu_);
  outcome_ = std::move(outcome);
  done_ = true;
  caller_cv_.notify_all();
}

bool Relay::InBody(const Verdict& v) const {
  return status_answered_ && accepted_ && !v.stopped && !v.error && !v.ended_early;
}

bool Relay::Wanted(const Context& ctx, const Verdict& v) const {
  return done_ || !incoming_.empty() || (status_asked_ && !status_answered_) ||
         (ctx.Done() && !v.ended_early);
}

Expected<int> Relay::Deliver(const Context& ctx, HttpResponseSink& sink, RelayControl& control) {
  const Context::CallbackId wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    caller_cv_.notify_all();
  });
  Verdict v;
  std::unique_lock lock(mu_);
  // The pieces that came before the end are handed on too.
  for (;;) {
    if (status_asked_ && !status_answered_) {
      AnswerStatus(lock, sink, v);
    } else if (!incoming_.empty()) {
      PassBody(lock, sink, control, v);
    } else if (done_) {
      break;
    } else if (ctx.Done() && !v.ended_early) {
      lock.unlock();
      EndEarly(control, v);
      lock.lock();
    } else {
      caller_waiting_ = true;
      const bool woken = caller_cv_.wait_for(lock, kPauseAfter, [&] { return Wanted(ctx, v); });
      caller_waiting_ = false;
      if (!woken && InBody(v)) Paused(lock, sink, control, v);
    }
  }
  std::optional<Expected<int>> outcome = std::move(outcome_);
  const int status = status_;
  lock.unlock();
  ctx.RemoveOnDone(wake);

  if (v.error) return Fail(v.error);
  if (v.stopped) return status;
  if (v.ended_early && ctx.Done()) return Fail(ctx.Err());
  return std::move(*outcome);
}

void Relay::AnswerStatus(std::unique_lock<std::mutex>& lock, HttpResponseSink& sink, Verdict& v) {
  const int status = status_;
  lock.unlock();
  bool accept = false;
  try {
    accept = sink.OnStatus(status);
  } catch (const std::bad_alloc&) {
    v.error = ErrOutOfMemory;  // the declined answer then ends the exchange
  }
  lock.lock();
  accepted_ = accept;
  status_answered_ = true;
  driver_cv_.notify_all();
}

void Relay::PassBody(std::unique_lock<std::mutex>& lock, HttpResponseSink& sink,
                     RelayControl& control, Verdict& v) {
  taken_.swap(incoming_);
  const bool resume = std::exchange(paused_, false);
  const bool wanted = InBody(v);
  lock.unlock();
  // In pieces no larger than libcurl hands over, so that a sink that stops
  // is given no more than on the caller's own thread.
  std::span<const std::byte> rest(taken_);
  while (wanted && !rest.empty() && !v.ended_early && !v.stopped) {
    const auto piece = rest.first(std::min(rest.size(), static_cast<size_t>(kLargestPiece)));
    rest = rest.subspan(piece.size());
    v.delivered += static_cast<curl_off_t>(piece.size());
    Judge(CatchOutOfMemory([&] { return sink.OnBody(piece); }), control, v);
  }
  taken_.clear();
  // A transfer that is to end anyway is not resumed.
  if (resume && !v.ended_early) control.Resume();
  lock.lock();
}

void Relay::Paused(std::unique_lock<std::mutex>& lock, HttpResponseSink& sink,
                   RelayControl& control, Verdict& v) {
  lock.unlock();
  Judge(CatchOutOfMemory([&] { return sink.OnPause(); }), control, v);
  lock.lock();
}

void Relay::EndEarly(RelayControl& control, Verdict& v) {
  {
    // One call of libcurl's can bring megabytes before the driver hears
    // of the end: the transfer pauses until then.
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  v.ended_early = true;
  control.EndEarly();
}

void Relay::Judge(const Expected<bool>& more, RelayControl& control, Verdict& v) {
  if (more && *more) return;
  if (!more) {
    v.error = more.error();
  } else {
    v.stopped = true;
    // The transfer ends by itself, keeping its connection, only when the
    // answer ended with the pieces handed on; otherwise it is cut now,
    // whatever the server still announces.
    std::lock_guard lock(mu_);
    if (!decoded_ && length_ >= 0 && v.delivered == length_) return;
  }
  EndEarly(control, v);
}

}  // namespace qm::plat
