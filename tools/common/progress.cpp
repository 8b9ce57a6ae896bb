#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tool {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPeriod = std::chrono::milliseconds(250);
constexpr char kErase[] = "\r\033[K";  // to the line's start, then erase to its end

// Guards the terminal's line: what is drawn on it, and every write of progress_write.
std::mutex& line_lock() {
  static std::mutex lock;
  return lock;
}
bool active = false;  // a Progress is drawing
bool shown = false;   // its line is on the terminal
std::string drawn;    // the text of that line

void put(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Cut to one column less than the terminal is wide (a full line would wrap on some terminals),
// at the start of a UTF-8 sequence.
std::string fit(std::string text) {
  size_t width = 79;
  winsize size = {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) width = size.ws_col - 1;
  if (text.size() > width) {
    size_t cut = width;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
    text.resize(cut);
  }
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return text;
}

}  // namespace

bool progress_wanted() {
  if (isatty(STDERR_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

Progress::Progress(Text text, double delay) : text_(std::move(text)), delay_(delay) {
  if (!progress_wanted()) return;
  {
    std::lock_guard<std::mutex> lock(line_lock());
    active = true;
  }
  thread_ = std::thread([this] { draw_loop(); });
}

void Progress::draw_loop() {
  const Clock::time_point start = Clock::now();
  Clock::time_point next =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(delay_));
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_until(lock, next, [this] { return stopping_; })) {
    lock.unlock();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string line = fit(text_(seconds));
    {
      std::lock_guard<std::mutex> screen(line_lock());
      if (line.empty()) {
        if (shown) put(kErase);
        shown = false;
      } else if (!shown || line != drawn) {
        put("\r" + line + "\033[K");
        shown = true;
        drawn = line;
      }
    }
    lock.lock();
    next = Clock::now() + kPeriod;
  }
}

void Progress::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  std::lock_guard<std::mutex> screen(line_lock());
  if (shown) put(kErase);
  shown = false;
  active = false;
  drawn.clear();
}

void progress_write(FILE* out, const std::string& text) {
  std::lock_guard<std::mutex> screen(line_lock());
  if (shown) {
    put(kErase);
    shown = false;
  }
  std::fwrite(text.data(), 1, text.size(), out);
  if (active) std::fflush(out);
}

}  // namespace tool
