/*
 * Implements cancellation as a tree of shared states, each with its own mutex. Parents hold weak
 * references to children, so a dropped child is not kept alive. Cancel is pushed down the tree,
 * whereas a deadline is copied into the child at creation and then compared with the clock by
 * whoever asks.
 */
#include "util/context.h"

#include <algorithm>

namespace qx {

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::WithCancel(const Context& parent) {
  auto child = std::make_shared<State>();
  // Held across both the copy and the registration: a Cancel of the parent is either copied into
  // the child or finds it in the list.
  std::lock_guard lock(parent.state_->mu);
  child->deadline = parent.state_->deadline;
  child->cancelled = parent.state_->cancelled;
  auto& kids = parent.state_->children;
  // Drop entries of children that are gone so long-lived parents stay small.
  kids.erase(std::remove_if(kids.begin(), kids.end(), [](const auto& w) { return w.expired(); }),
             kids.end());
  kids.push_back(child);
  return Context(std::move(child));
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  Context child = WithCancel(parent);
  std::lock_guard lock(child.state_->mu);
  // A later deadline than the inherited one is ignored, so a child can only shorten its time.
  if (!child.state_->deadline || deadline < *child.state_->deadline)
    child.state_->deadline = deadline;
  return child;
}

void Context::CancelState(const std::shared_ptr<State>& state) {
  std::vector<std::weak_ptr<State>> kids;
  {
    std::lock_guard lock(state->mu);
    if (state->cancelled) return;
    state->cancelled = true;
    // Taking the list out lets the recursion run without this lock held.
    kids.swap(state->children);
  }
  state->cv.notify_all();
  for (auto& w : kids)
    if (auto kid = w.lock()) CancelState(kid);
}

void Context::Cancel() const { CancelState(state_); }

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled || (state_->deadline && Clock::now() >= *state_->deadline);
}

bool Context::Expired() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline && Clock::now() >= *state_->deadline;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

Status Context::Err() const {
  // Tested first, so a context both cancelled and past its deadline reports the deadline.
  if (Expired()) return Status::Cancelled("context deadline exceeded");
  if (Done()) return Status::Cancelled("context canceled");
  return Status::OK();
}

bool Context::WaitFor(Clock::duration d) const {
  std::unique_lock lock(state_->mu);
  auto until = Clock::now() + d;
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  // The predicate absorbs spurious wakeups; a deadline needs no notify because it already caps the
  // wait.
  state_->cv.wait_until(lock, until, [&] { return state_->cancelled; });
  return state_->cancelled || (state_->deadline && Clock::now() >= *state_->deadline);
}

}  // namespace qx
