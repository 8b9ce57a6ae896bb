#pragma once

// A one-line status of a long wait on standard error, for a person at a terminal. A thread of its
// own rewrites the line in place ("\r", then the text, then erase to the end of the line) at
// most four times a second, cut to the terminal's width, and erases it at the end. It is shown
// only while standard error is a terminal and TERM is set and not "dumb"; otherwise nothing at
// all is written, so output that goes to a file or a pipe stays as it was.

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tool {

// Standard error is a terminal and TERM is set and not "dumb".
bool progress_wanted();

// One line at a time in a process.
class Progress {
 public:
  // The line's text for the seconds since the start ("": no line for now). Called on the drawing
  // thread: what it reads must be safe to read from there.
  using Text = std::function<std::string(double seconds)>;

  // Draws `text` every 250 ms, the first time after `delay` seconds (a wait that ends sooner shows
  // nothing); does nothing at all when !progress_wanted().
  explicit Progress(Text text, double delay = 0);
  ~Progress() { stop(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Ends the drawing and erases the line (the destructor does it too).
  void stop();

 private:
  void draw_loop();

  Text text_;
  double delay_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// Writes `text` on `out` (stdout or stderr). While a progress line is shown it is erased first,
// `out` is flushed and the line is drawn again at its next update; otherwise this is fwrite.
void progress_write(FILE* out, const std::string& text);

}  // namespace tool
