// The fetch of one object: passes of up to 4 ranged requests on one mirror,
// proven by size and SHA-256, with back-off between failed attempts, waits
// for busy servers and a stall timer on every transfer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/fetch/fetch.h"
#include "core/install/internal.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/http_address.h"

namespace qm::install {
namespace {

using namespace std::chrono_literals;

constexpr int kRequestsPerPass = 4;
constexpr int kMaxBusyPasses = 240;
// The client hands the body over in small pieces. Several workers write
// into one file at once, and on Linux every write takes the file's lock,
// so pieces are gathered into positional writes of at least 64 KiB: on
// ext4 that made the whole download about a third faster and cheaper in
// CPU than 16 KiB writes. While another worker writes into the same file,
// a worker goes on gathering, up to kMaxGathered, instead of waiting for
// the kernel's lock: its waiters spin, and on a 1 GiB file fetched by 8
// workers that spinning was a sixth of the install's CPU time.
constexpr size_t kWriteSize = 64 << 10;
constexpr size_t kMaxGathered = 256 << 10;

// The least a transfer must deliver over each stall window (the stall
// time-out, 30 s in the command) not to count as stalled: 128 bytes a
// second, 3,840 bytes in 30 s, about 1 kbit/s. A mirror that trickles a few
// bytes now and then to keep the stall timer from firing would otherwise
// hold a worker for ever. Real connections are far faster, even a slow
// link shared by 64 workers (64 kbit/s in all).
constexpr int64_t kStallFloorBytesPerSecond = 128;

// The floor for one stall window of `stall`; at least one byte.
int64_t stallFloor(Duration stall) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(stall).count();
  return std::max<int64_t>(1, kStallFloorBytesPerSecond * ms / 1000);
}

// A body that ended before the object did.
const plat::Error errUnexpectedEOF = plat::NewError("unexpected EOF");

void logf(const Options& opts, std::string_view format, std::initializer_list<plat::FmtArg> args) {
  if (opts.Log) opts.Log(format, std::span<const plat::FmtArg>(args.begin(), args.size()));
}

bool isBusy(const plat::Error& err) {
  auto http = plat::As<fetch::HTTPError>(err);
  return http && (http->Status == 503 || http->Status == 429);
}

Duration busyPause(int busy) { return std::chrono::seconds((7 * busy) % 16 + 5); }

// The stall timer of one transfer: the request is cancelled once the stall
// time has passed since the last arrival of data. An arrival only notes its
// time, with no lock and no call into the timers, which all workers share:
// re-arming the timer for every piece of the body made their one lock the
// download's most contended. Instead the timer, when it comes due, arms
// itself again for the rest of the window if data came meanwhile.
class stallTimer {
 public:
  stallTimer(const plat::ContextPtr& request, Duration stall, plat::TimePoint now)
      : shared_(std::make_shared<state>(request, stall, now)) {
    timer_ = plat::CurrentClock().AfterFunc(stall, [s = shared_] { s->due(); });
    shared_->timer.store(timer_.get(), std::memory_order_release);
  }
  // Stopped: the action is not running once this returns.
  ~stallTimer() = default;
  stallTimer(const stallTimer&) = delete;
  stallTimer& operator=(const stallTimer&) = delete;

  void arrived(plat::TimePoint now) {
    shared_->last.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }

 private:
  // What the timer's action sees; it may run on the timer thread while a
  // worker notes an arrival.
  struct state {
    state(const plat::ContextPtr& request, Duration stall, plat::TimePoint now)
        : request(request), stall(stall), last(now.time_since_epoch().count()) {}

    void due() {
      const plat::TimePoint last_arrival{Duration(last.load(std::memory_order_relaxed))};
      const Duration left = last_arrival + stall - plat::CurrentClock().Now();
      plat::Timer* self = timer.load(std::memory_order_acquire);
      if (left > Duration::zero() && self != nullptr) {
        self->Reset(left);
        return;
      }
      // A stalled transfer is abandoned like a timed-out one, not like a
      // cancelled run: the run goes on and the next request resumes it.
      if (auto ctx = request.lock()) ctx->Cancel(plat::ErrDeadlineExceeded);
    }

    const std::weak_ptr<plat::Context> request;
    const Duration stall;
    std::atomic<Duration::rep> last;
    std::atomic<plat::Timer*> timer{nullptr};
  };

  std::shared_ptr<state> shared_;
  std::unique_ptr<plat::Timer> timer_;
};

// Streams the body of one accepted response into the object's place in the
// file: every piece counts as an arrival for the stall timer, and a transfer that has
// brought less than the stall floor once a stall window has passed is
// abandoned like a stalled one (checked as pieces arrive, so a trickle is
// caught within two windows); the bytes are written at their
// position in writes of up to kWriteSize, then hashed and counted. Bytes
// past the object's end are refused. Bytes still gathered when the exchange
// ends are written by flush(), so a broken transfer resumes after them.
class objectSink : public plat::HttpResponseSink {
 public:
  objectSink(const plat::ContextPtr& request, fileState& state, const job& j, int64_t from,
             plat::Sha256& hash, std::atomic<int64_t>& doneBytes, Duration stall)
      : request_(request),
        state_(state),
        job_(j),
        from_(from),
        need_(j.obj.Size - from),
        hash_(hash),
        doneBytes_(doneBytes),
        stall_(stall),
        floor_(stallFloor(stall)) {
    gathered_.reserve(static_cast<size_t>(std::clamp<int64_t>(need_, 0, kMaxGathered)));
  }

  bool OnStatus(int status) override {
    status_ = status;
    accepted_ = from_ > 0 ? status == 206 : status == 200;
    if (!accepted_) return false;
    window_start_ = plat::CurrentClock().Now();
    timer_.emplace(request_, stall_, window_start_);
    return need_ > 0;
  }

  plat::Expected<bool> OnBody(std::span<const std::byte> data) override {
    const int64_t missing = need_ - taken();
    if (missing <= 0) return false;
    // Ends the exchange with the error a stall gives.
    const plat::TimePoint now = plat::CurrentClock().Now();
    if (tricklesBelowFloor(std::ssize(data), now)) return plat::Fail(plat::ErrDeadlineExceeded);
    auto piece = data.first(static_cast<size_t>(std::min<int64_t>(missing, std::ssize(data))));
    timer_->arrived(now);
    while (!piece.empty()) {
      const size_t n = std::min(piece.size(), kMaxGathered - gathered_.size());
      gathered_.insert(gathered_.end(), piece.begin(), piece.begin() + static_cast<ptrdiff_t>(n));
      piece = piece.subspan(n);
      if (gathered_.size() == kMaxGathered || taken() == need_) {
        if (auto st = flush(); !st) return plat::Fail(st.error());
      } else if (gathered_.size() >= kWriteSize) {
        if (auto st = flushUnlessBusy(); !st) return plat::Fail(st.error());
      }
    }
    // A complete object ends the exchange at once, whatever length the
    // server still announces: waiting for bytes the object does not need
    // would only let a lying mirror hold the worker until the stall timer.
    return taken() < need_;
  }

  // A transfer that pauses has its bytes so far written and counted.
  plat::Expected<bool> OnPause() override {
    if (auto st = flush(); !st) return plat::Fail(st.error());
    return true;
  }

  // Writes the gathered bytes at their position, then hashes and counts
  // them. A failed write is a writeError and leaves them uncounted.
  plat::Status flush() {
    std::unique_lock lock(state_.writeMu);
    return write(lock);
  }

  // As flush(), but only when no other worker writes into the file just
  // now; otherwise the bytes stay gathered.
  plat::Status flushUnlessBusy() {
    std::unique_lock lock(state_.writeMu, std::try_to_lock);
    if (!lock.owns_lock()) return {};
    return write(lock);
  }

  // The write of flush() under the file's write `lock`, which is let go
  // before the bytes are hashed.
  plat::Status write(std::unique_lock<std::mutex>& lock) {
    if (gathered_.empty()) return {};
    const int64_t at = job_.obj.Offset + from_ + received_;
    auto st = state_.fh.WriteAt(gathered_, at);
    lock.unlock();
    if (!st) {
      gathered_.clear();
      return plat::Fail(std::make_shared<writeError>(st.error()));
    }
    hash_.Update(gathered_);
    const auto n = std::ssize(gathered_);
    doneBytes_.fetch_add(n);
    received_ += n;
    gathered_.clear();
    return {};
  }

  // Stops the stall timer; its action is not running once this returns.
  void stopTimer() { timer_.reset(); }

  int status() const { return status_; }
  bool accepted() const { return accepted_; }
  int64_t received() const { return received_; }
  int64_t need() const { return need_; }

 private:
  plat::ContextPtr request_;
  fileState& state_;
  const job& job_;
  const int64_t from_;
  const int64_t need_;
  plat::Sha256& hash_;
  std::atomic<int64_t>& doneBytes_;
  // Bytes taken from the body so far: written, or gathered for the next write.
  int64_t taken() const { return received_ + std::ssize(gathered_); }

  // Counts a piece of n bytes into the current stall window. True when the
  // window has passed with less than the floor, this piece included; a
  // window that brought enough starts the next one.
  bool tricklesBelowFloor(int64_t n, plat::TimePoint now) {
    window_bytes_ += n;
    if (now - window_start_ < stall_) return false;
    if (window_bytes_ < floor_) return true;
    window_start_ = now;
    window_bytes_ = 0;
    return false;
  }

  const Duration stall_;
  const int64_t floor_;
  plat::TimePoint window_start_;
  int64_t window_bytes_ = 0;
  std::optional<stallTimer> timer_;
  int status_ = 0;
  bool accepted_ = false;
  int64_t received_ = 0;  // written, hashed and counted
  std::vector<std::byte> gathered_;
};

}  // namespace

Duration backoff(int i) {
  static constexpr Duration kPauses[] = {500ms, 1s, 2s, 4s, 8s};
  if (i < 0) i = 0;
  return i < std::ssize(kPauses) ? kPauses[i] : Duration(15s);
}

RangeResult fetchRange(const plat::ContextPtr& ctx, const std::string& url, fileState& state,
                       int64_t from, plat::Sha256& hash, std::atomic<int64_t>& doneBytes,
                       const Options& opts, const job& j) {
  plat::ContextPtr request = plat::Context::WithCancel(ctx);
  plat::HttpRequest req;
  req.url = url;
  req.headers.push_back({"User-Agent", std::string(fetch::kUserAgent)});
  if (from > 0) req.headers.push_back({"Range", "bytes=" + std::to_string(from) + "-"});

  objectSink sink(request, state, j, from, hash, doneBytes, opts.StallTimeout);
  plat::Expected<int> done = opts.Client->Do(*request, req, sink);
  sink.stopTimer();
  request->Cancel();
  // What arrived before the exchange ended counts, whatever ended it; a
  // failed write wins over the transfer's own outcome, as it came first.
  plat::Status flushed = sink.flush();

  RangeResult out;
  out.received = sink.received();
  if (!flushed) {
    out.status = flushed;
  } else if (!done) {
    out.status = plat::Fail(done.error());
  } else if (!sink.accepted()) {
    out.received = 0;
    if (from > 0 && sink.status() == 200) {
      out.status = plat::Fail(errNoRange);
    } else {
      out.status = plat::Fail(std::make_shared<fetch::HTTPError>(url, sink.status()));
    }
  } else if (sink.received() < sink.need()) {
    out.status = plat::Fail(errUnexpectedEOF);
  }
  return out;
}

plat::Status fetchObject(const plat::ContextPtr& ctx, mirrorPicker& picker, fileState& state,
                         std::atomic<int64_t>& doneBytes, const Options& opts, const job& j) {
  const std::vector<std::string>& mirrors = opts.Loaded->Mirrors;
  const int mirrorCount = static_cast<int>(mirrors.size());
  const std::string objectPath = manifest::ObjectPath(j.obj.Hash);
  const std::string& path = state.f->Path;
  // At least one attempt, so that a failure always has an error to return.
  const int retries = std::max(opts.Retries, 1);

  int mirror = picker.pick(-1);
  int attempt = 0;
  int busy = 0;
  plat::Error last;
  while (attempt < retries) {
    if (ctx->Done()) return plat::Fail(ctx->Err());
    const std::string& base = mirrors[static_cast<size_t>(mirror)];
    const std::string url = base + objectPath;

    plat::Sha256 hash;
    int64_t received = 0;
    plat::Error err;
    for (int r = 0; r < kRequestsPerPass; ++r) {
      RangeResult got = fetchRange(ctx, url, state, received, hash, doneBytes, opts, j);
      received += got.received;
      err = got.status ? nullptr : got.status.error();
      if (!err || ctx->Done()) break;
      if (plat::As<fetch::HTTPError>(err) || plat::Is(err, errNoRange)) break;
      logf(opts, "retomando %s em %d bytes: %v", {path, j.obj.Offset + received, err});
    }
    if (!err) {
      if (received == j.obj.Size && hash.HexDigest() == j.obj.Hash) {
        picker.ok(mirror);
        return {};
      }
      err = errMismatch;
    }

    doneBytes.fetch_sub(received);
    last = err;
    if (plat::As<writeError>(err)) return plat::Fail(err);
    if (ctx->Done()) return plat::Fail(ctx->Err());

    if (isBusy(err) && busy < kMaxBusyPasses) {
      picker.fail(mirror);
      mirror = picker.pick(mirror);
      ++busy;
      if (mirrorCount > 1 && busy % mirrorCount != 0) continue;
      if (!plat::SleepCtx(*ctx, busyPause(busy))) return plat::Fail(ctx->Err());
      continue;
    }

    logf(opts, "falha em %s (%s, tentativa %d): %v",
         {path, plat::WithoutCredentials(base), static_cast<int64_t>(attempt + 1), err});
    picker.fail(mirror);
    mirror = picker.pick(mirror);
    if (!plat::SleepCtx(*ctx, backoff(attempt))) return plat::Fail(ctx->Err());
    ++attempt;
  }
  return plat::Fail(last);
}

}  // namespace qm::install
