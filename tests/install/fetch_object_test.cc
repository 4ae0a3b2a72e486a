// The fetch of one object against real HTTP servers on 127.0.0.1 that
// inject faults: resume by range, retries on another mirror, busy waits,
// stalls, write failures and cancellation. Every pause goes through the test
// clock, so the back-offs and busy waits cost no real time and are asserted.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/install/internal.h"
#include "platform/files.h"
#include "platform/gofmt.h"
#include "tests/install/install_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fault_server.h"
#include "tests/support/mirror_fixture.h"
#include "tests/support/served_dir.h"

namespace qm::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeClock;
using test::Fault;
using test::FaultServer;
using test::Pause;
using test_util::kChunk;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Three objects: 65536 bytes at 0, 65536 at 65536, 18928 at 131072.
constexpr size_t kFileSize = 150000;

// Formats and keeps every log line; safe for several workers.
class LogRecorder {
 public:
  // The returned function holds a pointer to this recorder, so the recorder must outlive the
  // options that carry it. In the fixture log_ is declared before opts_ and is therefore destroyed
  // after it.
  LogFunc Func() {
    return [this](std::string_view format, std::span<const plat::FmtArg> args) {
      std::lock_guard lock(mu_);
      lines_.push_back(plat::Format(format, args));
    };
  }
  // Returns a copy made under the lock, so a test can look at the lines while a fetch may still be
  // logging.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// One file on up to three mirrors, and the fetch of one of its objects into
// a local file.
class FetchObjectTest : public ::testing::Test {
 protected:
  // Builds the whole scene and must run before the other helpers. The clock is put in place first,
  // so that whatever is created afterwards already runs on test time. Tests that need other
  // options change opts_ between Start and Fetch.
  void Start(int mirrors, FakeClock::Mode mode = FakeClock::kAutoAdvance) {
    clock_ = std::make_unique<test::ScopedFakeClock>(mode);
    test::MirrorSpec layout;
    layout.chunk_size = chunk_;
    layout.files = {{"data/big.bin", content_}};
    fetch::Loaded loaded = test::BuildMirror(layout, dir_.path() / "mirror");
    // All servers serve the same directory, so the mirrors have equal content and differ only in
    // the faults a test gives them.
    for (int i = 0; i < mirrors; ++i) {
      servers_.push_back(std::make_unique<FaultServer>(dir_.path() / "mirror"));
      loaded.Mirrors.push_back(servers_.back()->URL("/"));
    }
    opts_ = test_util::OptionsFor(std::move(loaded), dir_.path() / "local");
    opts_.Client = std::make_shared<fetch::Client>();
    opts_.Log = log_.Func();
    // Tests rely on both values: the stall tests step the clock around 30 s, and the test where no
    // mirror has the object expects exactly eight attempts.
    opts_.StallTimeout = 30s;
    opts_.Retries = 8;
    picker_ = std::make_unique<mirrorPicker>(opts_.Loaded->Mirrors);

    // Points into the manifest that opts_ holds, so opts_.Loaded must not be replaced after Start.
    state_.f = &opts_.Loaded->M.Files[0];
    state_.final = (dir_.path() / "local" / "data" / "big.bin").string();
    // The fetch writes into this name, which is the final name with a suffix; the tests read the
    // result from here too.
    state_.target = state_.final + ".qmdl";
    fs::create_directories(fs::path(state_.target).parent_path());
    state_.fh =
        *plat::OpenRegular(state_.target, plat::Access::kReadWriteCreate, plat::Links::kFollow);
    // The middle object is the default because its offset is not zero: a write at the wrong place
    // shows up, and positions in the log are 65536 plus the bytes received.
    UseObject(1);
  }

  void TearDown() override { (void)state_.fh.Close(); }

  // Selects the object for the following calls. Written, Expected, Ranges and Url all depend on
  // it, so a test that fetches several objects calls this before each one.
  void UseObject(size_t k) {
    job_.file = 0;
    job_.obj = opts_.Loaded->M.Objects(0)[k];
    objectPath_ = "/" + manifest::ObjectPath(job_.obj.Hash);
  }

  // The byte counter is not reset between calls, so it adds up over several fetches and a test may
  // preset it.
  plat::Status Fetch(const plat::ContextPtr& ctx = plat::Context::Background()) {
    return fetchObject(ctx, *picker_, state_, doneBytes_, opts_, job_);
  }

  // The object's bytes as they are now in the local file.
  std::string Written() {
    std::string local = test::ReadFileText(state_.target);
    // A file that ends before the object does is returned as it is. Without this, substr would
    // throw if the file ended before the object's offset, and the test would not show a plain
    // mismatch.
    if (local.size() < static_cast<size_t>(job_.obj.Offset + job_.obj.Size)) return local;
    return local.substr(static_cast<size_t>(job_.obj.Offset), static_cast<size_t>(job_.obj.Size));
  }
  std::string Expected() const {
    return content_.substr(static_cast<size_t>(job_.obj.Offset),
                           static_cast<size_t>(job_.obj.Size));
  }

  // The Range header of every request server `i` saw for the object.
  std::vector<std::string> Ranges(size_t i) {
    // An empty entry stands for a request without a Range header, one that asked for the object
    // from its first byte.
    std::vector<std::string> out;
    for (const auto& r : servers_[i]->RequestsFor(objectPath_)) out.push_back(r.Header("Range"));
    return out;
  }

  // The mirror address ends in a slash and objectPath_ starts with one, so one of them is dropped.
  std::string Url(size_t i) { return opts_.Loaded->Mirrors[i] + objectPath_.substr(1); }
  // The first star opens the unique_ptr, the second the scoped wrapper.
  FakeClock& clock() { return **clock_; }

  // Moves the test clock on by `step` each time the servers have sent more
  // of the object or a new pause began, until `result` is ready. False when
  // `limit` of test time passed first.
  bool AdvanceWhileServed(std::future<plat::Status>& result, plat::Duration step,
                          plat::Duration limit) {
    auto sent = [&] {
      int64_t n = 0;
      // Summed over all servers, so bytes from the mirror that takes over count as progress too.
      for (auto& s : servers_) n += s->BodyBytesSent(objectPath_);
      return n;
    };
    int64_t seen = sent();
    // Pauses are watched as well because a fetch that is backing off receives nothing: without
    // them each back-off would cost the full real-time wait below.
    size_t pauses = clock().Pauses().size();
    while (clock().Elapsed() < limit) {
      // This bound is real time. If nothing happens for 10 s the clock is moved all the same, so a
      // silent transfer still reaches its stall time-out or the limit.
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (sent() == seen && clock().Pauses().size() == pauses &&
             result.wait_for(1ms) == std::future_status::timeout &&
             std::chrono::steady_clock::now() < until) {
      }
      // Checked before the clock moves, so that a finished fetch adds no further step to the
      // elapsed time a test may assert.
      if (result.wait_for(0ms) == std::future_status::ready) return true;
      // Both marks are taken before the step, so whatever the step sets off counts as new in the
      // next round.
      seen = sent();
      pauses = clock().Pauses().size();
      clock().Advance(step);
    }
    return false;
  }

  // AdvanceWhileServed; a fetch that has not finished by `limit` is then
  // let end (no server, and time runs on), so that the test fails instead
  // of hanging.
  bool FinishesWhileServed(std::future<plat::Status>& result, plat::Duration step,
                           plat::Duration limit) {
    if (AdvanceWhileServed(result, step, limit)) return true;
    // With the servers gone new requests fail quickly, and steps of 60 s are longer than the stall
    // time-out and the pauses these tests expect, so the remaining attempts run out.
    for (auto& s : servers_) s->Stop();
    while (result.wait_for(10ms) == std::future_status::timeout) clock().Advance(60s);
    return false;
  }

  int64_t chunk_ = kChunk;  // set before Start
  // Serves both as the mirrors' file and as the expected result. Being const, it cannot drift from
  // what Start put on the mirrors.
  const std::string content_ = test::Bytes(kFileSize, 7);
  test::ServedDir dir_;
  std::vector<std::unique_ptr<FaultServer>> servers_;
  std::unique_ptr<test::ScopedFakeClock> clock_;
  LogRecorder log_;
  Options opts_;
  std::unique_ptr<mirrorPicker> picker_;
  fileState state_;
  job job_;
  std::string objectPath_;
  // Stands for a counter shared with other workers. Some tests preset it to check that a failed
  // pass takes back its own bytes and no others.
  std::atomic<int64_t> doneBytes_{0};
};

// The plain case the fault tests are measured against: one request, no pause, no log line, and a
// byte count equal to the object's size.
TEST_F(FetchObjectTest, WritesTheObjectAtItsOffsetWithOneRequest) {
  Start(1);
  ASSERT_TRUE(Fetch());
  EXPECT_EQ(Written(), Expected());
  EXPECT_EQ(doneBytes_.load(), job_.obj.Size);
  EXPECT_EQ(picker_->fails(0), 0);
  EXPECT_THAT(log_.Lines(), IsEmpty());
  EXPECT_THAT(clock().Pauses(), IsEmpty());

  auto requests = servers_[0]->RequestsFor(objectPath_);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].Header("User-Agent"), "QuillmereInstalador/1.0");
  // Absence is asked for directly, because an empty text from Header would not tell a missing
  // header from an empty one.
  EXPECT_FALSE(requests[0].HasHeader("Range"));
  EXPECT_FALSE(requests[0].HasHeader("Cache-Control"));
  EXPECT_FALSE(requests[0].HasHeader("Accept-Encoding"));
}

// While another worker writes into the file, the fetch writes nothing and
// keeps what it receives; once the file is free, the whole object lands.
TEST_F(FetchObjectTest, WaitsForTheFileWhileAnotherWorkerWritesIntoIt) {
  chunk_ = 100000;  // an object of 100,000 bytes, gathered past 64 KiB
  Start(1, FakeClock::kManual);
  // With this chunk size object 0 covers bytes 0 to 99,999. Start had selected object 1, which
  // would have only 50,000 bytes.
  UseObject(0);
  // The test itself plays the other worker by holding the file's write lock, and must take it
  // before the fetch starts.
  std::unique_lock busy(state_.writeMu);
  std::future<plat::Status> result = std::async(std::launch::async, [&] { return Fetch(); });

  const auto until = std::chrono::steady_clock::now() + 10s;
  while (servers_[0]->BodyBytesSent(objectPath_) < job_.obj.Size &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  // These checks up to the unlock do not return early, and must not: result would be destroyed
  // first and wait for the fetch, while the fetch waits for the lock that busy still holds.
  EXPECT_EQ(servers_[0]->BodyBytesSent(objectPath_), job_.obj.Size);
  EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout);
  // Start created the file empty, so a size of zero proves that not one byte was written past the
  // lock.
  EXPECT_EQ(fs::file_size(state_.target), 0u);
  EXPECT_EQ(doneBytes_.load(), 0);

  busy.unlock();
  ASSERT_TRUE(result.get());
  EXPECT_EQ(Written(), Expected());
  EXPECT_EQ(doneBytes_.load(), job_.obj.Size);
  // A single request without Range shows that the wait for the lock caused no resume and no second
  // pass.
  EXPECT_THAT(Ranges(0), ElementsAre(""));
}

TEST_F(FetchObjectTest, StopsAtTheObjectsEndWhenTheBodyIsLonger) {
  Start(1);
  // Replaces the object on this server with one that has 70,000 bytes more than the manifest says.
  servers_[0]->AddFile(objectPath_, Expected() + std::string(70000, 'x'));
  ASSERT_TRUE(Fetch());
  EXPECT_EQ(Written(), Expected());
  EXPECT_EQ(doneBytes_.load(), job_.obj.Size);
  // The file must end at 65536 + 65536 = 131072. Any byte beyond that would fall into the range of
  // the third object.
  EXPECT_EQ(test::ReadFileText(state_.target).size(),
            static_cast<size_t>(job_.obj.Offset + job_.obj.Size))
      << "nothing is written past the object";
}

// A mirror that announces more bytes than it sends and then idles on the
// open connection. Each object is complete with its last byte, so its
// exchange ends at once, with no wait for the stall timer (the test clock
// never moves); the connection is used again only when the answer ended
// exactly with the object.
struct AnnouncedLength {
  const char* name;
  int64_t extra;    // bytes announced beyond the object
  int connections;  // opened for two objects
};
// Lets the test framework print the case by its name in failure output and not as raw bytes.
void PrintTo(const AnnouncedLength& p, std::ostream* os) { *os << p.name; }

class AnnouncedLengthTest : public FetchObjectTest,
                            public ::testing::WithParamInterface<AnnouncedLength> {};

TEST_P(AnnouncedLengthTest, TheExchangeEndsWithTheObject) {
  // The second mirror is there only to be left alone: a request to it would mean that the first
  // was taken as failed.
  Start(2, FakeClock::kManual);
  for (size_t k : {0, 1}) {
    UseObject(k);
    servers_[0]->AddFile(objectPath_, Expected() + std::string(GetParam().extra, 'x'));
    // The server sends exactly the object and then falls silent with the connection open. With
    // extra at 0 the announced length is used up at that point; with 100 the client is still owed
    // 100 bytes.
    servers_[0]->Always(objectPath_, Fault::StallAfter(job_.obj.Size));
  }
  for (size_t k : {0, 1}) {
    UseObject(k);
    plat::ContextPtr ctx = plat::Context::WithCancel(plat::Context::Background());
    auto result = std::async(std::launch::async, [&] { return Fetch(ctx); });
    if (result.wait_for(10s) == std::future_status::timeout) {
      // The fetch has to be freed before FAIL returns, because the destructor of the future waits
      // for the fetch to end.
      ctx->Cancel();
      servers_[0]->ReleaseStalls();
      result.wait();
      FAIL() << "object " << k << " waited for bytes beyond its end";
    }
    ASSERT_TRUE(result.get());
    EXPECT_EQ(Written(), Expected());
    EXPECT_THAT(Ranges(0), ElementsAre("")) << "one request for object " << k;
  }
  // With nothing extra the second object travels over the same connection, so one is opened. With
  // 100 bytes outstanding the connection cannot carry another answer, so the second object needs a
  // new one.
  EXPECT_EQ(servers_[0]->Connections(), GetParam().connections);
  EXPECT_EQ(servers_[1]->Requests().size(), 0u) << "the first mirror did not fail";
  EXPECT_EQ(picker_->fails(0), 0);
  EXPECT_THAT(log_.Lines(), IsEmpty());
  EXPECT_THAT(clock().Pauses(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Lengths, AnnouncedLengthTest,
                         ::testing::Values(AnnouncedLength{"Exact", 0, 1},
                                           AnnouncedLength{"HundredMore", 100, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FetchObjectTest, StalledTransferIsAbandonedAndResumedWithRange) {
  Start(1, FakeClock::kManual);
  // Only the first request stalls; the script is then used up and the resumed request is served
  // normally.
  servers_[0]->Script(objectPath_, {Fault::StallAfter(20000)});
  auto result = std::async(std::launch::async, [&] { return Fetch(); });

  // Once the bytes before the stall are counted the timer was last re-armed;
  // the stall timeout on the test clock then fires it.
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Moving the clock sooner would be a race: bytes that arrived after the step would re-arm the
  // timer and shift its due time past the 30 s that the next lines count on.
  while (doneBytes_.load() < 20000 && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  ASSERT_EQ(doneBytes_.load(), 20000);
  clock().Advance(29s);
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout) << "fired before its time";
  clock().Advance(1s);
  ASSERT_TRUE(result.get());

  EXPECT_EQ(Written(), Expected()) << "the hash covered both pieces";
  EXPECT_EQ(doneBytes_.load(), job_.obj.Size);
  // The Range counts from the start of the object, while the log counts from the start of the
  // file: 65536 + 20000 = 85536.
  EXPECT_THAT(Ranges(0), ElementsAre("", "bytes=20000-"));
  EXPECT_THAT(log_.Lines(),
              ElementsAre("retomando data/big.bin em 85536 bytes: context deadline exceeded"));
  EXPECT_THAT(clock().Pauses(), IsEmpty());
  // A resume that succeeds within the pass is not held against the mirror, and it costs no
  // back-off either.
  EXPECT_EQ(picker_->fails(0), 0);
}

// Every piece of body re-arms the stall timer: a transfer that keeps
// sending is never cut, however long it takes in all.
TEST_F(FetchObjectTest, ATransferThatKeepsSendingIsNeverCut) {
  Start(1, FakeClock::kManual);
  // 65536 bytes in pieces of 8192 make 8 pieces. Moving the test clock by 5 s for each brings the
  // transfer past 30 s in all, while the gap between pieces stays far below it.
  servers_[0]->Script(objectPath_, {Fault::Trickle(8192, 50ms)});  // 8 pieces
  auto result = std::async(std::launch::async, [&] { return Fetch(); });
  ASSERT_TRUE(AdvanceWhileServed(result, 5s, 120s));
  ASSERT_TRUE(result.get());
  EXPECT_GE(clock().Elapsed(), 35s) << "longer than one stall time-out in all";
  EXPECT_EQ(Written(), Expected());
  EXPECT_THAT(Ranges(0), ElementsAre(""));
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

// A mirror that trickles a few bytes at a time, often enough that the
// stall timer never fires, is treated as stalled: each request is cut once
// a stall window has brought less than the floor, and after the pass the
// healthy mirror serves the object.
TEST_F(FetchObjectTest, ATrickleBelowTheFloorCountsAsStalled) {
  Start(2, FakeClock::kManual);
  // Set for all requests and not scripted once, so that the resumed requests trickle as well and
  // the pass runs out.
  servers_[0]->Always(objectPath_, Fault::Trickle(10, 50ms));
  auto result = std::async(std::launch::async, [&] { return Fetch(); });
  // Each piece is 10 bytes in 5 s: 60 bytes a window, far below the floor.
  const bool finished = FinishesWhileServed(result, 5s, 400s);
  ASSERT_TRUE(finished) << "still trickling after 400 s";
  ASSERT_TRUE(result.get());
  EXPECT_EQ(Written(), Expected());

  const std::vector<std::string> ranges = Ranges(0);
  // Each cut is followed by a resume on the same mirror until the four requests of a pass are
  // used. That gives four resume lines and then one line for the failed pass.
  ASSERT_EQ(ranges.size(), 4u) << "a pass of four cut requests";
  const std::vector<std::string> lines = log_.Lines();
  ASSERT_EQ(lines.size(), 5u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_THAT(lines[i], ::testing::StartsWith("retomando data/big.bin em "));
    EXPECT_THAT(lines[i], ::testing::EndsWith(" bytes: context deadline exceeded"));
  }
  EXPECT_EQ(lines[4], "falha em data/big.bin (" + opts_.Loaded->Mirrors[0] +
                          ", tentativa 1): context deadline exceeded");
  // The new pass starts from byte 0 and does not build on the few bytes the slow mirror delivered.
  EXPECT_THAT(Ranges(1), ElementsAre(""));
  // Each cut came soon after a window of 30 s: 6 pieces, and a few more
  // that the test's clock steps let through.
  for (const auto& r : servers_[0]->RequestsFor(objectPath_)) EXPECT_LE(r.body_bytes_sent, 100);
}

// Each stall window counts only what came in it: a transfer that starts
// fast and then trickles is cut within two windows of the trickle, however
// much its start brought.
TEST_F(FetchObjectTest, ATrickleAfterAFastStartCountsAsStalled) {
  Start(2, FakeClock::kManual);
  constexpr int64_t kFastStart = 8192;  // far more than one window's floor
  // The fast start comes with each request. Even four requests at the limit checked below bring 4
  // * 8392 = 33568 of the 65536 bytes, so this mirror cannot finish the object within a pass.
  servers_[0]->Always(objectPath_, Fault::Trickle(10, 50ms, kFastStart));
  auto result = std::async(std::launch::async, [&] { return Fetch(); });
  const bool finished = FinishesWhileServed(result, 5s, 400s);
  ASSERT_TRUE(finished) << "still trickling after 400 s";
  ASSERT_TRUE(result.get());
  EXPECT_EQ(Written(), Expected());
  EXPECT_FALSE(Ranges(1).empty()) << "the healthy mirror served the rest";
  // Two windows of 30 s are 12 pieces of 10 bytes, and a few more that the
  // test's clock steps let through.
  for (const auto& r : servers_[0]->RequestsFor(objectPath_)) {
    EXPECT_LE(r.body_bytes_sent, kFastStart + 200);
  }
}

TEST_F(FetchObjectTest, BrokenConnectionsAreResumedUpToFourRequestsPerPass) {
  Start(1);
  // Each request brings 1000 bytes before the connection breaks, so the resumes start at 1000,
  // 2000 and 3000. After the fourth break the pass is given up with 4000 bytes received.
  servers_[0]->Script(objectPath_, {Fault::CloseAfter(1000), Fault::CloseAfter(1000),
                                    Fault::CloseAfter(1000), Fault::CloseAfter(1000)});
  ASSERT_TRUE(Fetch());

  EXPECT_EQ(Written(), Expected());
  // The first pass had counted 4000 bytes. The total equals the object's size only because they
  // were taken back before the second pass.
  EXPECT_EQ(doneBytes_.load(), job_.obj.Size);
  EXPECT_THAT(Ranges(0), ElementsAre("", "bytes=1000-", "bytes=2000-", "bytes=3000-", ""))
      << "the second pass starts again from byte 0";
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 5u);
  // The fourth break is logged as a resume too, at 65536 + 4000 = 69536, although no further
  // request of this pass follows it.
  for (int k = 0; k < 4; ++k) {
    std::string want = "retomando data/big.bin em " + std::to_string(65536 + 1000 * (k + 1)) +
                       " bytes: Get \"" + Url(0) + "\": ";
    // Only the start is compared, since the rest of the text depends on how the broken connection
    // was noticed.
    EXPECT_TRUE(lines[k].starts_with(want)) << lines[k];
  }
  EXPECT_TRUE(lines[4].starts_with("falha em data/big.bin (" + opts_.Loaded->Mirrors[0] +
                                   ", tentativa 1): Get \""))
      << lines[4];
  // Resumes within the pass cost no pause; the single back-off lies between the two passes.
  EXPECT_EQ(clock().Pauses(), (std::vector<Pause>{{500ms, true}}));
  EXPECT_EQ(picker_->fails(0), 0) << "one failure, then taken off by the success";
}

TEST_F(FetchObjectTest, ShortBodyIsAnUnexpectedEOF) {
  Start(1);
  // With one attempt the first failed pass ends the fetch, so its error is what the test sees.
  opts_.Retries = 1;
  // The first request gets the whole short file, 40000 bytes, and ends too early. The resume from
  // byte 40000 then starts exactly at the file's end, which the server answers with 416.
  servers_[0]->AddFile(objectPath_, Expected().substr(0, 40000));
  auto st = Fetch();
  ASSERT_FALSE(st);
  auto http = plat::As<fetch::HTTPError>(st.error());
  ASSERT_TRUE(http) << plat::MessageOf(st.error());
  EXPECT_EQ(http->Status, 416) << "the resume asked beyond the mirror's short file";
  // The early end is resumed at 65536 + 40000 = 105536. The HTTP error is not: it ends the pass
  // after two of its four possible requests.
  EXPECT_THAT(log_.Lines(), ElementsAre("retomando data/big.bin em 105536 bytes: unexpected EOF",
                                        "falha em data/big.bin (" + opts_.Loaded->Mirrors[0] +
                                            ", tentativa 1): " + Url(0) + ": HTTP 416"));
  EXPECT_THAT(Ranges(0), ElementsAre("", "bytes=40000-"));
  EXPECT_EQ(doneBytes_.load(), 0);
}

// A first pass that fails on mirror 0, then a whole fetch from mirror 1.
struct FailoverCase {
  // Also becomes part of the test's name, so it may hold only letters, digits and underscores.
  std::string name;
  std::vector<Fault> faults;         // mirror 0's script for the object
  std::vector<std::string> ranges0;  // Range headers mirror 0 saw
  std::vector<std::string> logs;     // with {url} for the object's address on mirror 0
};

void PrintTo(const FailoverCase& c, std::ostream* os) { *os << c.name; }

class FailoverTest : public FetchObjectTest, public ::testing::WithParamInterface<FailoverCase> {};

TEST_P(FailoverTest, NextPassFetchesTheWholeObjectFromTheOtherMirror) {
  const FailoverCase& c = GetParam();
  Start(2);
  servers_[0]->Script(objectPath_, c.faults);
  // The count must end at 12345 + 65536 = 77881, whatever the failed pass had added before it was
  // taken back.
  doneBytes_ = 12345;  // another worker's bytes stay counted
  ASSERT_TRUE(Fetch());

  EXPECT_EQ(Written(), Expected());
  EXPECT_EQ(doneBytes_.load(), 12345 + job_.obj.Size);
  EXPECT_THAT(Ranges(0), ElementsAreArray(c.ranges0));
  EXPECT_THAT(Ranges(1), ElementsAre("")) << "no Range: a new pass starts at byte 0";
  std::vector<std::string> want;
  for (std::string line : c.logs) {
    // The server's address is known only at run time, so the cases carry placeholders. One
    // occurrence of each is replaced per line.
    for (auto [key, value] : {std::pair{std::string("{url}"), Url(0)},
                              std::pair{std::string("{mirror}"), opts_.Loaded->Mirrors[0]}}) {
      if (auto at = line.find(key); at != std::string::npos) line.replace(at, key.size(), value);
    }
    want.push_back(line);
  }
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(lines[i].starts_with(want[i])) << lines[i];
  EXPECT_EQ(clock().Pauses(), (std::vector<Pause>{{500ms, true}}));
  // A failed pass counts once against its mirror, however many requests it made, and the success
  // elsewhere does not clear it.
  EXPECT_EQ(picker_->fails(0), 1);
  EXPECT_EQ(picker_->fails(1), 0);
}

// Only the broken connection leads to a resume. The other faults end the pass with their first
// answer, so mirror 0 sees a single request and logs a single line. A 200 in answer to a Range
// request is refused because its body would start at byte 0 and not at 1000.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailoverTest,
    ::testing::Values(
        FailoverCase{"resume_answered_with_200",
                     {Fault::CloseAfter(1000), Fault::IgnoreRange()},
                     {"", "bytes=1000-"},
                     {"retomando data/big.bin em 66536 bytes: Get \"{url}\": ",
                      "falha em data/big.bin ({mirror}, tentativa 1): servidor ignorou Range"}},
        FailoverCase{"206_without_range",
                     {Fault::PartialWithoutRange()},
                     {""},
                     {"falha em data/big.bin ({mirror}, tentativa 1): {url}: HTTP 206"}},
        FailoverCase{"wrong_content",
                     {Fault::WrongBytes()},
                     {""},
                     {"falha em data/big.bin ({mirror}, tentativa 1): "
                      "conteúdo diferente do esperado"}},
        FailoverCase{"not_found",
                     {Fault::Status(404)},
                     {""},
                     {"falha em data/big.bin ({mirror}, tentativa 1): {url}: HTTP 404"}},
        FailoverCase{"server_error",
                     {Fault::Status(500)},
                     {""},
                     {"falha em data/big.bin ({mirror}, tentativa 1): {url}: HTTP 500"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(FetchObjectTest, WrongContentTakesThePassBytesBackAndCountsAFailure) {
  Start(1);
  opts_.Retries = 1;
  servers_[0]->Always("/objects/*", Fault::WrongBytes());
  // A wrong hash shows only after all the bytes have arrived and been counted, so the pass has to
  // take them all back to return to 777.
  doneBytes_ = 777;
  auto st = Fetch();
  ASSERT_FALSE(st);
  // The mismatch is returned as it is, without wrapping, so callers can compare it directly.
  EXPECT_EQ(st.error(), errMismatch);
  EXPECT_EQ(doneBytes_.load(), 777);
  EXPECT_EQ(picker_->fails(0), 1);
  EXPECT_EQ(clock().Pauses(), (std::vector<Pause>{{500ms, true}}))
      << "the back-off follows the last attempt too";
}

TEST_F(FetchObjectTest, NotFoundEverywhereUsesEveryAttempt) {
  Start(2);
  for (auto& s : servers_) s->Always("/objects/*", Fault::Status(404));
  auto st = Fetch();
  ASSERT_FALSE(st);
  auto http = plat::As<fetch::HTTPError>(st.error());
  ASSERT_TRUE(http);
  EXPECT_EQ(http->Status, 404);

  // The eight attempts are shared by the mirrors and are not given to each of them.
  EXPECT_EQ(servers_[0]->Count(objectPath_) + servers_[1]->Count(objectPath_), 8);
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 8u);
  for (int k = 0; k < 8; ++k) {
    // The mirrors take turns: a failure raises the count of the mirror used, the lower count is
    // picked next, and a tie goes to mirror 0. The counts run 1:0, 1:1, 2:1 and so on.
    const std::string mirror = opts_.Loaded->Mirrors[k % 2];
    EXPECT_EQ(lines[k], "falha em data/big.bin (" + mirror + ", tentativa " +
                            std::to_string(k + 1) + "): " + mirror + objectPath_.substr(1) +
                            ": HTTP 404");
  }
  // The back-off doubles from 500 ms and is capped at 15 s, where the next doubling would give 16
  // s. The sum is 15.5 s for the first five and 45 s for the last three, 60.5 s in all.
  EXPECT_THAT(clock().PauseDurations(), ElementsAre(500ms, 1s, 2s, 4s, 8s, 15s, 15s, 15s));
  EXPECT_EQ(clock().TotalPaused(), 60500ms);
  EXPECT_EQ(doneBytes_.load(), 0);
}

struct BusyCase {
  std::string name;
  int mirrors;
  int status;
  int busyPerMirror;             // busy answers each mirror gives before serving
  std::vector<Duration> pauses;  // all cancellable
  std::vector<int> requests;     // per mirror
  std::vector<int64_t> fails;    // per mirror, afterwards
};

void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }

class BusyTest : public FetchObjectTest, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(BusyTest, BusyAnswersAreWaitedOutWithoutUsingAttempts) {
  const BusyCase& c = GetParam();
  Start(c.mirrors);
  opts_.Retries = 1;  // a busy pass that used an attempt would end the fetch
  for (auto& s : servers_) {
    // The busy answers are used up one per request, and the server then delivers the object.
    s->Script(objectPath_,
              std::vector<Fault>(static_cast<size_t>(c.busyPerMirror), Fault::Status(c.status)));
  }
  ASSERT_TRUE(Fetch());
  EXPECT_EQ(Written(), Expected());
  EXPECT_THAT(log_.Lines(), IsEmpty()) << "busy passes are not logged";
  std::vector<Pause> want;
  for (Duration d : c.pauses) want.push_back({d, true});
  EXPECT_EQ(clock().Pauses(), want);
  for (int i = 0; i < c.mirrors; ++i) {
    EXPECT_EQ(servers_[static_cast<size_t>(i)]->Count(objectPath_),
              c.requests[static_cast<size_t>(i)])
        << "mirror " << i;
    // A busy answer counts against the mirror in the picker although it uses no attempt, and the
    // final success takes one off: four busy answers leave 3.
    EXPECT_EQ(picker_->fails(i), c.fails[static_cast<size_t>(i)]) << "mirror " << i;
  }
}

// The pause is looked up by the running number of the busy answer, whether or not the earlier ones
// were followed by a pause. With two mirrors the second and fourth answers pause, for the second
// and fourth table values, 19 s and 17 s. With three mirrors the third answer pauses for 10 s.
INSTANTIATE_TEST_SUITE_P(
    Cases, BusyTest,
    ::testing::Values(BusyCase{"one_mirror_503", 1, 503, 4, {12s, 19s, 10s, 17s}, {5}, {3}},
                      BusyCase{"one_mirror_429", 1, 429, 2, {12s, 19s}, {3}, {1}},
                      // Passes alternate; every second busy answer is followed by a pause.
                      BusyCase{"two_mirrors", 2, 503, 2, {19s, 17s}, {3, 2}, {1, 2}},
                      // Every third; then the tie of 1, 1, 1 goes to mirror 0.
                      BusyCase{"three_mirrors", 3, 503, 1, {10s}, {2, 1, 1}, {0, 1, 1}}),
    [](const auto& info) { return info.param.name; });

TEST_F(FetchObjectTest, TheTwoHundredFortyFirstBusyAnswerUsesAnAttempt) {
  Start(1);
  opts_.Retries = 2;
  servers_[0]->Always("/objects/*", Fault::Status(503));
  auto st = Fetch();
  ASSERT_FALSE(st);
  auto http = plat::As<fetch::HTTPError>(st.error());
  ASSERT_TRUE(http);
  EXPECT_EQ(http->Status, 503);

  // 240 busy answers are waited out for free, and the next two use up the two attempts.
  EXPECT_EQ(servers_[0]->Count(objectPath_), 242);
  const std::string prefix = "falha em data/big.bin (" + opts_.Loaded->Mirrors[0] + ", tentativa ";
  const std::string suffix = "): " + Url(0) + ": HTTP 503";
  // The attempt numbers start at 1 after the 240 waits, and the free waits leave no line in the
  // log.
  EXPECT_THAT(log_.Lines(), ElementsAre(prefix + "1" + suffix, prefix + "2" + suffix));
  std::vector<Duration> pauses = clock().PauseDurations();
  ASSERT_EQ(pauses.size(), 242u);
  // Seconds. Each value is the one before plus 7, less 16 when it would pass 20, so that the 16
  // entries take each value from 5 to 20 once. The 240 waits run through the table 15 times.
  const std::vector<int> table = {12, 19, 10, 17, 8, 15, 6, 13, 20, 11, 18, 9, 16, 7, 14, 5};
  for (size_t k = 0; k < 240; ++k) {
    ASSERT_EQ(pauses[k], std::chrono::seconds(table[k % 16])) << "busy pass " << k + 1;
  }
  // Once attempts are being used, the normal back-off applies and starts from its first step.
  EXPECT_EQ(pauses[240], 500ms);
  EXPECT_EQ(pauses[241], 1s);
}

// The file's handle cannot take the bytes.
struct WriteFailCase {
  std::string name;
  // A function and not a descriptor, so that the device is opened when the test runs and not when
  // the cases are registered.
  std::function<int()> open;
  std::string cause;  // the end of the error's text
};

void PrintTo(const WriteFailCase& c, std::ostream* os) { *os << c.name; }

class WriteFailTest : public FetchObjectTest,
                      public ::testing::WithParamInterface<WriteFailCase> {};

// A local write error is treated unlike a mirror's fault. The four requests of the pass are used,
// then the error is returned at once, with seven attempts left and the second mirror untouched.
TEST_P(WriteFailTest, IsResumedWithinThePassThenReturnedAtOnce) {
  const WriteFailCase& c = GetParam();
  Start(2);
  // Takes the place of the handle Start opened but keeps its path, which is why the error text
  // names the target file and not the device.
  state_.fh = plat::File(c.open(), state_.target);
  ASSERT_TRUE(state_.fh.IsOpen());
  doneBytes_ = 5;
  auto st = Fetch();
  ASSERT_FALSE(st);
  auto werr = plat::As<writeError>(st.error());
  ASSERT_TRUE(werr);
  const std::string text = plat::MessageOf(st.error());
  EXPECT_EQ(text, "gravação: write " + state_.target + ": " + c.cause);

  // The position stays at the object's offset, 65536, because bytes that could not be written do
  // not count as received. The four lines are therefore equal.
  const std::string line = "retomando data/big.bin em 65536 bytes: " + text;
  EXPECT_THAT(log_.Lines(), ElementsAre(line, line, line, line)) << "no \"falha em\" line";
  EXPECT_THAT(Ranges(0), ElementsAre("", "", "", "")) << "nothing was received to resume from";
  EXPECT_EQ(servers_[1]->Count(objectPath_), 0) << "no further pass";
  EXPECT_THAT(clock().Pauses(), IsEmpty());
  EXPECT_EQ(picker_->fails(0), 0) << "the mirror is not to blame";
  EXPECT_EQ(doneBytes_.load(), 5);
}

// Writing to /dev/full fails as if the disk had no space. A descriptor opened for reading only is
// refused by write as a bad descriptor.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteFailTest,
    ::testing::Values(WriteFailCase{"full_disk", [] { return ::open("/dev/full", O_RDWR); },
                                    "no space left on device"},
                      WriteFailCase{"read_only_handle",
                                    [] { return ::open("/dev/null", O_RDONLY); },
                                    "bad file descriptor"}),
    [](const auto& info) { return info.param.name; });

TEST_F(FetchObjectTest, CancelledDuringARequestReturnsTheCancellation) {
  Start(1, FakeClock::kManual);
  servers_[0]->Script(objectPath_, {Fault::StallAfter(10000)});
  auto ctx = plat::Context::WithCancel(plat::Context::Background());
  auto result = std::async(std::launch::async, [&] { return Fetch(ctx); });
  // Makes sure that the cancellation meets a request in the middle of its body and not one that
  // has yet to start.
  ASSERT_TRUE(servers_[0]->WaitStalled(1, 10s));
  ctx->Cancel();
  auto st = result.get();
  ASSERT_FALSE(st);
  // The caller gets the plain cancellation, not the transport error that the cut request ended
  // with, and no resume is logged or tried.
  EXPECT_EQ(st.error(), plat::ErrCanceled);
  EXPECT_THAT(log_.Lines(), IsEmpty());
  EXPECT_THAT(clock().Pauses(), IsEmpty());
  EXPECT_EQ(doneBytes_.load(), 0) << "the bytes of the broken pass were taken back";
  EXPECT_EQ(servers_[0]->Count(objectPath_), 1);
}

TEST_F(FetchObjectTest, CancelledBeforeStartMakesNoRequest) {
  Start(1);
  auto ctx = plat::Context::WithCancel(plat::Context::Background());
  ctx->Cancel();
  auto st = Fetch(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), plat::ErrCanceled);
  // The context is looked at before the first request, so an ended one costs the mirror nothing.
  EXPECT_EQ(servers_[0]->Count(objectPath_), 0);
}

struct PauseCancelCase {
  std::string name;
  int status;
  Duration pause;
  // How many lines the fetch has logged by the time it pauses: a failed pass is logged before its
  // back-off, a busy answer is not.
  size_t logLines;
};

void PrintTo(const PauseCancelCase& c, std::ostream* os) { *os << c.name; }

class PauseCancelTest : public FetchObjectTest,
                        public ::testing::WithParamInterface<PauseCancelCase> {};

TEST_P(PauseCancelTest, CancelledDuringAPauseReturnsAtOnce) {
  const PauseCancelCase& c = GetParam();
  Start(1, FakeClock::kManual);
  servers_[0]->Always("/objects/*", Fault::Status(c.status));
  auto ctx = plat::Context::WithCancel(plat::Context::Background());
  auto result = std::async(std::launch::async, [&] { return Fetch(ctx); });
  // The manual clock would never end the pause, so once the fetch is waiting, only the
  // cancellation can make it return.
  ASSERT_TRUE(clock().WaitForWaiters(1));
  ctx->Cancel();
  auto st = result.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), plat::ErrCanceled);
  // The pause is recorded at its full planned length although it was cut short.
  EXPECT_EQ(clock().Pauses(), (std::vector<Pause>{{c.pause, true}}));
  EXPECT_EQ(log_.Lines().size(), c.logLines);
  EXPECT_EQ(servers_[0]->Count(objectPath_), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, PauseCancelTest,
                         ::testing::Values(PauseCancelCase{"back_off", 404, 500ms, 1},
                                           PauseCancelCase{"busy_wait", 503, 12s, 0}),
                         [](const auto& info) { return info.param.name; });

TEST_F(FetchObjectTest, AFailingMirrorIsAvoidedByLaterObjects) {
  Start(2);
  servers_[0]->Always("/objects/*", Fault::Status(404));
  // The picker is shared by the three fetches, and so is what it learned. The first object fails
  // on mirror 0, which then stands at 1 against 0, so the later objects go straight to mirror 1.
  for (size_t k = 0; k < 3; ++k) {
    UseObject(k);
    ASSERT_TRUE(Fetch()) << "object " << k;
  }
  // The three objects together make up the file, 65536 + 65536 + 18928 = 150000 bytes, so the
  // whole text can be compared.
  EXPECT_EQ(test::ReadFileText(state_.target), content_);
  auto first = servers_[0]->Requests();
  ASSERT_EQ(first.size(), 1u) << "only the first object's first pass used mirror 0";
  EXPECT_EQ(first[0].path, "/" + manifest::ObjectPath(opts_.Loaded->M.Objects(0)[0].Hash));
  EXPECT_EQ(servers_[1]->Requests().size(), 3u);
  EXPECT_EQ(picker_->fails(0), 1);
  EXPECT_EQ(picker_->fails(1), 0);
}

// Calls the single range request directly, without the picker, the resumes or the back-off around
// it, to pin down which answer fits which start. From byte 0 an answer of 206 is refused, and from
// a later byte one of 200 is refused.
TEST(FetchRangeTest, AcceptsOnlyTheStatusThatFitsTheRequest) {
  struct Case {
    int64_t from;
    Fault fault;
    std::string want;  // the error text after the address, or "" for success
  };
  const std::vector<Case> cases = {
      {0, Fault{}, ""},
      {100, Fault{}, ""},
      {100, Fault::IgnoreRange(), "servidor ignorou Range"},
      {0, Fault::PartialWithoutRange(), "HTTP 206"},
      {0, Fault::Status(301), "HTTP 301"},
      {100, Fault::Status(404), "HTTP 404"},
  };
  test::ServedDir dir;
  test::MirrorSpec layout;
  layout.files = {{"f.bin", test::Bytes(1000, 3)}};
  fetch::Loaded loaded = test::BuildMirror(layout, dir.path() / "mirror");
  FaultServer server(dir.path() / "mirror");
  loaded.Mirrors = {server.URL("/")};
  Options opts = test_util::OptionsFor(std::move(loaded), dir.path() / "local");
  opts.Client = std::make_shared<fetch::Client>();
  opts.StallTimeout = 30s;
  job j{0, opts.Loaded->M.Objects(0)[0]};
  const std::string url = server.URL("/" + manifest::ObjectPath(j.obj.Hash));
  const std::string path = "/" + manifest::ObjectPath(j.obj.Hash);

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("from " + std::to_string(c.from) + ", want " + c.want);
    // A new local file for each case, so that bytes left by an earlier one cannot make a later
    // check pass.
    fileState state;
    state.f = &opts.Loaded->M.Files[0];
    state.target = (dir.path() / ("local" + std::to_string(i))).string();
    state.fh =
        *plat::OpenRegular(state.target, plat::Access::kReadWriteCreate, plat::Links::kFollow);
    // A case without a fault adds nothing to the script, and its request meets a server that
    // behaves normally.
    if (c.fault.status || c.fault.ignore_range || c.fault.partial_without_range) {
      server.Script(path, {c.fault});
    }
    // Starts empty even when the request starts at byte 100. Such a request still succeeds, so the
    // comparison with the object's hash is not made at this level.
    plat::Sha256 hash;
    std::atomic<int64_t> done{0};
    RangeResult r =
        fetchRange(plat::Context::Background(), url, state, c.from, hash, done, opts, j);
    (void)state.fh.Close();
    if (c.want.empty()) {
      EXPECT_TRUE(r.status);
      // Only what this request brought is counted: from byte 100 of 1000 that is 900.
      EXPECT_EQ(r.received, 1000 - c.from);
      EXPECT_EQ(done.load(), 1000 - c.from);
      // The part before the start was not fetched by this request, so the comparison leaves it
      // out.
      EXPECT_EQ(test::ReadFileText(state.target).substr(static_cast<size_t>(c.from)),
                layout.files[0].content.substr(static_cast<size_t>(c.from)));
    } else {
      ASSERT_FALSE(r.status);
      EXPECT_TRUE(plat::MessageOf(r.status.error()).ends_with(c.want))
          << plat::MessageOf(r.status.error());
      EXPECT_EQ(r.received, 0);
      EXPECT_EQ(done.load(), 0);
      EXPECT_EQ(test::ReadFileText(state.target), "") << "nothing written";
      // A server that ignores the Range gives an error of another kind, without an address to
      // check, so this step applies only to the refused statuses.
      if (auto http = plat::As<fetch::HTTPError>(r.status.error())) {
        EXPECT_EQ(http->URL, url);
      }
    }
  }
}

}  // namespace
}  // namespace qm::install
