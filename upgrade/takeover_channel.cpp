#include "upgrade/takeover_channel.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "base/logger.hpp"

namespace upgrade {

namespace {

bool write_all(int descriptor, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(descriptor, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace

TakeoverChannel::TakeoverChannel(int descriptor) : descriptor_(descriptor) {}

TakeoverChannel::~TakeoverChannel() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

TakeoverChannel::Answer TakeoverChannel::confirm() {
  const char* fault = std::getenv(test_fault_variable);
  const std::string fault_text = fault ? fault : "";
  if (fault_text == "exit-before-confirm") std::_Exit(1);
  if (fault_text == "hang-before-confirm") {
    for (;;) ::pause();
  }
  const pid_t before = ::getppid();
  const pid_t group = ::getpgid(before);
  if (group > 0 && ::setpgid(0, group) != 0) {
    base::log_info("Upgrade: can't join the process group %d of the image before: %s", group,
                      std::strerror(errno));
  }
  if (!write_all(descriptor_, std::string(ready_line) + "\n")) return Answer::closed_without_go;
  std::string got;
  char buffer[64];
  while (got.size() < max_channel_line_bytes) {
    const ssize_t read = ::read(descriptor_, buffer, sizeof buffer);
    if (read < 0 && errno == EINTR) continue;
    if (read <= 0) return Answer::closed_without_go;
    got.append(buffer, static_cast<std::size_t>(read));
    if (got.find('\n') != std::string::npos) break;
  }
  return got.rfind(std::string(go_line) + "\n", 0) == 0 ? Answer::go : Answer::closed_without_go;
}

void TakeoverChannel::refuse(const std::string& why) {
  std::string line = refuse_prefix + why;
  for (char& c : line) {
    if (c == '\n') c = ' ';
  }
  if (line.size() >= max_channel_line_bytes) line.resize(max_channel_line_bytes - 1);
  write_all(descriptor_, line + "\n");
}

}  // namespace upgrade
