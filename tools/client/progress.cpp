/*
 * Formats a progress count and redraws it over one terminal line. update limits how often it
 * draws, and finish comes after the last update so that later output starts on a fresh line.
 */
#include "tools/client/progress.h"

#include <unistd.h>

#include <cstdio>

namespace duskvale::client {

namespace {
constexpr std::chrono::milliseconds kRedrawEvery{100};
}  // namespace

std::string progressText(const char* verb, size_t done, size_t total) {
  char text[96];
  std::snprintf(text, sizeof text, "%s: %zu/%zu frames (%zu%%)", verb, done, total,
                total == 0 ? 100 : done * 100 / total);
  return text;
}

progressLine::progressLine(const char* verb, size_t total)
    : verb_(verb), total_(total), enabled_(total > kProgressMinFrames && isatty(2) == 1) {}

void progressLine::update(size_t done) {
  if (!enabled_) return;
  auto now = std::chrono::steady_clock::now();
  // The first draw and the final count ignore the 100 ms pace, so a quick finish still shows 100%.
  if (shown_ && done != total_ && now - last_ < kRedrawEvery) return;
  last_ = now;
  shown_ = true;
  std::fprintf(stderr, "\r%s", progressText(verb_, done, total_).c_str());
  std::fflush(stderr);
}

void progressLine::finish() {
  if (!shown_) return;
  std::fputc('\n', stderr);
  shown_ = false;
}

}  // namespace duskvale::client
