#include "base/cancel.h"

#include <optional>

namespace base {

namespace {
struct Forward {
  std::stop_source target;
  void operator()() { target.request_stop(); }
};
}  // namespace

struct CancelContext::Node {
  std::stop_source source;
  // Registered on the parent's token; destroyed (and so unregistered) with the node.
  std::optional<std::stop_callback<Forward>> link;
};

CancelContext::CancelContext() : node_(nullptr), token_() {}

std::pair<CancelContext, CancelFunc> CancelContext::NewRoot() {
  auto node = std::make_shared<Node>();
  CancelContext ctx;
  ctx.token_ = node->source.get_token();
  ctx.node_ = node;
  std::stop_source source = node->source;
  return {std::move(ctx), [source]() mutable { source.request_stop(); }};
}

std::pair<CancelContext, CancelFunc> CancelContext::NewChild() const {
  auto [child, cancel] = NewRoot();
  // If this context is already cancelled, the callback runs at once, in this constructor.
  child.node_->link.emplace(token_, Forward{child.node_->source});
  child.background_ = background_;
  return {std::move(child), std::move(cancel)};
}

std::pair<CancelContext, CancelFunc> CancelContext::NewBackgroundChild() const {
  auto made = NewChild();
  made.first.background_ = true;
  return made;
}

}  // namespace base
