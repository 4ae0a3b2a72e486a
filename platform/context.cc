#include "platform/context.h"

#include <thread>

#include "platform/clock.h"

namespace qm::plat {

const Error ErrCanceled = NewError("context canceled");
const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

ContextPtr Context::Background() {
  static ContextPtr background(new Context);
  return background;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) {
  ContextPtr child(new Context);
  child->Attach(parent);
  return child;
}

ContextPtr Context::WithTimeout(const ContextPtr& parent, Duration timeout) {
  ContextPtr child = WithCancel(parent);
  std::weak_ptr<Context> weak = child;
  child->deadline_ = CurrentClock().AfterFunc(timeout, [weak] {
    if (auto ctx = weak.lock()) ctx->Cancel(ErrDeadlineExceeded);
  });
  return child;
}

void Context::Attach(const ContextPtr& parent) {
  if (!parent) return;
  parent_ = parent;
  std::weak_ptr<Context> weak = weak_from_this();
  parent_callback_ = parent->OnDone([weak, parent_ptr = parent.get()] {
    if (auto self = weak.lock()) self->Cancel(parent_ptr->Err());
  });
}

void Context::DetachFromParent() {
  deadline_.reset();  // stops the timer, waiting for a running action
  if (auto parent = parent_.lock(); parent && parent_callback_ != 0) {
    parent->RemoveOnDone(parent_callback_);
  }
}

Context::~Context() { DetachFromParent(); }

void Context::Cancel(Error cause) {
  std::unique_lock lock(mu_);
  if (err_) return;
  err_ = cause ? std::move(cause) : ErrCanceled;
  cv_.notify_all();
  // One at a time, each taken out of the map only as it starts: until then
  // RemoveOnDone can still withdraw it, and from then on it sees it running.
  runner_ = std::this_thread::get_id();
  while (!callbacks_.empty()) {
    auto next = callbacks_.begin();
    running_ = next->first;
    std::function<void()> fn = std::move(next->second);
    callbacks_.erase(next);
    lock.unlock();
    fn();
    lock.lock();
    running_ = 0;
    callback_ended_.notify_all();
  }
}

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return err_ != nullptr;
}

Error Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

Context::CallbackId Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      CallbackId id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnDone(CallbackId id) const {
  if (id == 0) return;
  std::unique_lock lock(mu_);
  if (callbacks_.erase(id) > 0) return;
  // Running on the cancelling thread: wait for it to end, unless this very
  // call comes from inside it.
  if (std::this_thread::get_id() == runner_) return;
  callback_ended_.wait(lock, [&] { return running_ != id; });
}

bool Context::WaitUntil(TimePoint deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return err_ != nullptr; });
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return err_ != nullptr; });
}

}  // namespace qm::plat
