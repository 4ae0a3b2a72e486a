#include "platform/http_drain.h"

namespace qm::plat {
namespace {

constexpr curl_off_t kMaxDrainedBody = 64 << 10;
constexpr std::chrono::milliseconds kDrainTime{1000};

}  // namespace

bool DeclinedBody::Begin(CURL* easy, int status, Clock& clock) {
  if (status == 204 || status == 304) return false;
  curl_off_t length = -1;
  curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length < 0 || length > kMaxDrainedBody) return false;
  active_ = true;
  deadline_ = clock.Now() + kDrainTime;
  return true;
}

}  // namespace qm::plat
