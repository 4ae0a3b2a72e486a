/*
 * Holds opens by leaving their fanotify permission events unanswered: the kernel keeps the opening
 * thread blocked until a response naming the event's descriptor is written. The constructor marks
 * the file and starts one thread in Serve, which answers an event or parks its descriptor in
 * held_. WaitHeld watches that list and Release, which the destructor also calls, empties it; mu_
 * guards the list and both flags.
 */
#include "tests/support/held_open.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qm::test {

namespace fs = std::filesystem;

HeldOpen::HeldOpen(const fs::path& file, bool others_only) : others_only_(others_only) {
  int fd = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
  if (fd < 0) {
    why_ = std::string("fanotify_init: ") + std::strerror(errno);
    return;
  }
  if (::fanotify_mark(fd, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, file.c_str()) != 0) {
    why_ = "fanotify_mark " + file.string() + ": " + std::strerror(errno);
    ::close(fd);
    return;
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    why_ = std::string("pipe2: ") + std::strerror(errno);
    ::close(fd);
    return;
  }
  // Set once all three steps have succeeded, so a failed object has ok() false and no thread for
  // the destructor to join.
  fd_ = fd;
  server_ = std::thread([this] { Serve(); });
}

HeldOpen::~HeldOpen() {
  if (fd_ < 0) return;
  Release();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // Serve polls without a timeout, so this byte wakes it; stopping_ is already set by then.
  char one = 1;
  (void)!::write(wake_[1], &one, 1);
  server_.join();
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void HeldOpen::Answer(int event_fd, bool allow) {
  fanotify_response response{};
  response.fd = event_fd;
  response.response = allow ? FAN_ALLOW : FAN_DENY;
  (void)!::write(fd_, &response, sizeof response);
  ::close(event_fd);
}

void HeldOpen::Serve() {
  alignas(fanotify_event_metadata) char buf[4096];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    if (!(fds[0].revents & POLLIN)) continue;
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) continue;
    auto* ev = reinterpret_cast<fanotify_event_metadata*>(buf);
    for (; FAN_EVENT_OK(ev, n); ev = FAN_EVENT_NEXT(ev, n)) {
      // A queue-overflow event carries no descriptor, so there is nothing to answer.
      if (ev->fd < 0) continue;
      const bool mine = ev->pid == ::getpid();
      std::lock_guard lock(mu_);
      // Checked under the lock that Release takes, so no event can be parked after Release has
      // emptied the list.
      if (released_ || (others_only_ && mine)) {
        Answer(ev->fd, true);
      } else {
        held_.push_back(ev->fd);
        cv_.notify_all();
      }
    }
  }
}

bool HeldOpen::WaitHeld(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return !held_.empty(); });
}

void HeldOpen::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  for (int event_fd : held_) Answer(event_fd, true);
  held_.clear();
}

}  // namespace qm::test
