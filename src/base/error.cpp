/*
 * Builds errors as shared nodes, so that copies of an Error refer to one node, and causes and
 * joined errors form a tree that Is() and As() search from the outside in.
 */
#include "base/error.h"

namespace quorvanta::base {

Error::Error(std::string message) : node_(std::make_shared<Node>()) {
  node_->message = std::move(message);
}

Error::Error(std::string message, const Error& cause) : Error(std::move(message)) {
  node_->cause = std::make_shared<const Error>(cause);
}

Error Error::Context(std::string_view operation) const {
  return Error(fmt::format("{}: {}", operation, Message()), *this);
}

Error Error::OfKind(const ErrorKind& kind, std::string message) {
  Error e(std::move(message));
  e.node_->kind = &kind;
  return e;
}

Error Error::Join(const std::vector<Error>& errors) {
  // A single error is returned as it is and keeps its kind; an empty list gives an error with an
  // empty message.
  if (errors.size() == 1) {
    return errors.front();
  }
  std::string message;
  for (const Error& e : errors) {
    if (!message.empty()) {
      message += '\n';
    }
    message += e.Message();
  }
  Error joined(std::move(message));
  joined.node_->joined = errors;
  return joined;
}

const Error::Node* Error::FindNode(const ErrorKind* kind) const {
  // Kinds are compared by address, so two with the same name differ.
  if (node_->kind == kind) {
    return node_.get();
  }
  if (node_->cause) {
    if (const Node* n = node_->cause->FindNode(kind)) {
      return n;
    }
  }
  for (const Error& e : node_->joined) {
    if (const Node* n = e.FindNode(kind)) {
      return n;
    }
  }
  return nullptr;
}

bool Error::Is(const ErrorKind& kind) const { return FindNode(&kind) != nullptr; }

const void* Error::Find(const ErrorKind* kind) const {
  const Node* n = FindNode(kind);
  // Null for a kind without a value, even where Is() finds it.
  return n ? n->payload.get() : nullptr;
}

}  // namespace quorvanta::base
