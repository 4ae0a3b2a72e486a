// The phase timer of one exchange, driven step by step on a test clock: the
// moments libcurl reports that no server can be made to stretch (a name
// lookup after a redirect) are reached here directly.
#include "platform/http_phases.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/http.h"
#include "tests/support/fake_clock.h"

namespace qm::plat {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

constexpr milliseconds kConnect{15'000};
constexpr milliseconds kTls{15'000};
constexpr milliseconds kHeaders{30'000};
const std::string kUrl = "http://127.0.0.1:1/f";

class PhaseTimerTest : public ::testing::Test {
 protected:
  // Passes `d`, then says what limit (if any) has run out.
  std::string OverdueAfter(milliseconds d) {
    clock_.Advance(d);
    Error e = timer_.Overdue(clock_.Now(), kUrl);
    return e ? MessageOf(e) : "";
  }

  test::FakeClock clock_;
  PhaseTimer timer_{clock_, kConnect, kTls, kHeaders};
};

// A redirect's body may take as long as the caller allows; once libcurl has
// moved on to the address it names, the next hop is held to the connect
// limit from that moment, before any socket exists (while the new host's
// name is looked up, or while a kept connection is chosen).
TEST_F(PhaseTimerTest, AFollowedRedirectStartsTheNextHopsLimit) {
  timer_.StartHop();
  timer_.RequestSent();
  timer_.RedirectHeadersEnded(0);
  EXPECT_EQ(OverdueAfter(kHeaders * 10), "") << "a redirect's body has no limit here";

  timer_.NoteFollowed(0);  // still reading the same redirect
  EXPECT_EQ(OverdueAfter(kHeaders * 10), "");

  timer_.NoteFollowed(1);
  EXPECT_EQ(timer_.Deadline(), clock_.Now() + kConnect);
  EXPECT_EQ(OverdueAfter(kConnect - milliseconds(1)), "");
  EXPECT_THAT(OverdueAfter(milliseconds(1)), HasSubstr("connection timed out after 15000 ms"));
}

// Each phase's limit counts from the phase's own start, not the exchange's.
TEST_F(PhaseTimerTest, EachPhaseCountsFromItsOwnStart) {
  timer_.StartHop();
  EXPECT_EQ(OverdueAfter(kConnect - milliseconds(1)), "");
  timer_.RequestSent();  // a kept connection: straight to the request
  EXPECT_EQ(OverdueAfter(kHeaders - milliseconds(1)), "");
  EXPECT_THAT(OverdueAfter(milliseconds(1)),
              HasSubstr("timeout awaiting response headers after 30000 ms"));

  timer_.FinalHeadersEnded();
  EXPECT_EQ(OverdueAfter(kHeaders * 10), "") << "the body has no limit here";
}

}  // namespace
}  // namespace qm::plat
