#include "base/StatusLine.h"

#include <mutex>

namespace kwelvox {

namespace {

// Held for a string move at most; no real-time thread posts. Never destroyed: a backend's
// thread may still post while the process exits.
struct Mailbox {
  std::mutex mutex;
  std::optional<std::string> latest;
};
Mailbox& mailbox() {
  static auto* box = new Mailbox;
  return *box;
}

}  // namespace

void postStatus(std::string line) {
  Mailbox& box = mailbox();
  std::lock_guard lock(box.mutex);
  box.latest = std::move(line);
}

std::optional<std::string> takeStatus() {
  Mailbox& box = mailbox();
  std::lock_guard lock(box.mutex);
  std::optional<std::string> line = std::move(box.latest);
  box.latest.reset();
  return line;
}

}  // namespace kwelvox
