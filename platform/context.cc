#include "platform/context.h"

#include "platform/timer_queue.h"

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
  child->deadline_timer_ = TimerQueue::Get().Add(std::chrono::steady_clock::now() + timeout, [weak] {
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
  if (deadline_timer_ != 0) TimerQueue::Get().Remove(deadline_timer_);
  if (auto parent = parent_.lock(); parent && parent_callback_ != 0) {
    parent->RemoveOnDone(parent_callback_);
  }
}

Context::~Context() { DetachFromParent(); }

void Context::Cancel(Error cause) {
  std::map<CallbackId, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = cause ? std::move(cause) : ErrCanceled;
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  {
    std::lock_guard run(callback_run_mu_);
    for (auto& [id, fn] : callbacks) fn();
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
  {
    std::lock_guard lock(mu_);
    if (callbacks_.erase(id) > 0) return;
  }
  // The callback may be running on the cancelling thread: wait for it.
  std::lock_guard run(callback_run_mu_);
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
