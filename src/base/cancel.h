#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <utility>

#include "base/error.h"

namespace base {

inline constexpr Error kCancelled{"operation cancelled"};

// Cancels one context and all of its descendants before it returns. Idempotent, and callable
// from any thread. Copies share the same context.
using CancelFunc = std::function<void()>;

// A cancellation context: a handle (cheap to copy, any thread) to a node of a tree of contexts.
// A child is cancelled when its parent is; cancelling a child leaves the parent alone.
// A context may also be marked as background work (reading ahead of the user): the mark is
// set when the child is made and inherited by all of its children, so code deep down a call
// chain can hold scarce resources back for the work that someone waits for.
// Built on std::stop_source: a child links itself to its parent's token with a stop_callback,
// so the parent's request_stop() runs the child's cancellation synchronously. The link is
// dropped with the child's last handle, so short-lived children of a long-lived root leave
// nothing behind in the root.
class CancelContext {
 public:
  // A context that is never cancelled.
  CancelContext();

  // A new root context and its cancel operation.
  static std::pair<CancelContext, CancelFunc> NewRoot();
  // A new child of this context and the child's own cancel operation.
  std::pair<CancelContext, CancelFunc> NewChild() const;
  // A new child marked as background work, with its own cancel operation.
  std::pair<CancelContext, CancelFunc> NewBackgroundChild() const;

  bool Cancelled() const { return token_.stop_requested(); }
  // kCancelled once the context is cancelled, else none.
  Error Err() const { return Cancelled() ? kCancelled : Error(); }
  // For waits that must end when the context ends (condition_variable_any::wait with a token).
  std::stop_token Token() const { return token_; }
  // True for a context made by NewBackgroundChild and for every descendant of one.
  bool Background() const { return background_; }

 private:
  struct Node;
  std::shared_ptr<Node> node_;
  std::stop_token token_;
  bool background_ = false;
};

}  // namespace base
