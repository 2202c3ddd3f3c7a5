#include "external-providers/quillfern/check/progress_view.h"

#include <algorithm>
#include <cmath>

namespace quillfern::check {
namespace {

std::string Duration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return "?";
  long s = std::lround(seconds);
  char buf[32];
  if (s >= 60) {
    std::snprintf(buf, sizeof buf, "%ldm%02lds", s / 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lds", s);
  }
  return buf;
}

}  // namespace

std::string ProgressView::Line(int64_t processed, int64_t total, Clock::duration elapsed, int width,
                               bool bar) {
  double secs = std::chrono::duration<double>(elapsed).count();
  double rate = secs > 0 ? double(processed) / secs : 0;
  char counts[96];
  if (total > 0) {
    std::snprintf(counts, sizeof counts, "%lld/%lld files", static_cast<long long>(processed),
                  static_cast<long long>(total));
  } else {
    std::snprintf(counts, sizeof counts, "%lld files", static_cast<long long>(processed));
  }
  char tail[96];
  if (total > 0 && rate > 0 && processed < total) {
    std::snprintf(tail, sizeof tail, "  %.1f files/s  %s left", rate,
                  Duration(double(total - processed) / rate).c_str());
  } else if (rate > 0) {
    std::snprintf(tail, sizeof tail, "  %.1f files/s", rate);
  } else {
    tail[0] = '\0';
  }
  std::string text = std::string("Preparing ") + counts + tail;
  if (!bar || total <= 0) return text;
  // The bar takes what is left of the line, between 10 and 40 cells.
  int cells = std::clamp(width - int(text.size()) - 4, 10, 40);
  int filled = int(double(std::min(processed, total)) / double(total) * cells);
  return "[" + std::string(filled, '#') + std::string(cells - filled, '.') + "] " + text;
}

void ProgressView::draw(const std::string& text) {
  if (s_.terminal) {
    std::string shown = text.substr(0, size_t(std::max(s_.width - 1, 10)));
    std::fprintf(out_, "\r\033[K%s", shown.c_str());
    drawn_ = true;
  } else {
    std::fprintf(out_, "%s\n", text.c_str());
  }
  std::fflush(out_);
}

void ProgressView::Status(const std::string& text) {
  if (s_.quiet) return;
  base::MutexLock l(mu_);
  draw(text + "...");
}

void ProgressView::Begin() {
  base::MutexLock l(mu_);
  started_ = true;
  begin_ = Clock::now();
  lastLine_ = begin_ - s_.lineInterval;
}

void ProgressView::Update(int64_t processed, int64_t total) {
  if (s_.quiet) return;
  base::MutexLock l(mu_);
  Clock::time_point now = Clock::now();
  if (!started_) {
    started_ = true;
    begin_ = now;
    lastLine_ = now - s_.lineInterval;
  }
  if (processed == lastProcessed_) return;
  lastProcessed_ = processed;
  if (!s_.terminal) {
    // A log reader needs a line now and then, and the last one.
    if (now - lastLine_ < s_.lineInterval && !(total > 0 && processed >= total)) return;
    lastLine_ = now;
  }
  draw(Line(processed, total, now - begin_, s_.width, s_.terminal));
}

void ProgressView::Finish() {
  if (s_.quiet) return;
  base::MutexLock l(mu_);
  if (drawn_) {
    std::fputs("\r\033[K", out_);
    std::fflush(out_);
    drawn_ = false;
  }
}

}  // namespace quillfern::check
