// The byte loops of io.cpp (both roads read and send through them) and the body length that
// command.h hands the sender.

#include "qvam/io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "amInterface.h"
#include "capture.h"
#include "qvam/command.h"
#include "qvam/limits.h"

using qvam::Io;
using qvam::Transfer;
using testing_support::TraceCapture;

namespace {

struct Pair {
  int fd[2];
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~Pair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  void close_peer() {
    close(fd[1]);
    fd[1] = -1;
  }
};

std::vector<std::pair<size_t, size_t>> pieces;

void note_piece(int, size_t got, size_t missing) { pieces.emplace_back(got, missing); }

TEST(ReadAll, TakesChunksAndNamesEveryShortPiece) {
  Pair p;
  ASSERT_EQ(write(p.fd[1], "abcdefghij", 10), 10);
  char buf[10];
  Transfer how;
  how.chunk = 4;
  how.on_short = note_piece;
  pieces.clear();
  size_t done = 0;
  EXPECT_EQ(qvam::read_all(p.fd[0], buf, sizeof buf, &done, how), Io::done);
  EXPECT_EQ(done, 10u);
  EXPECT_EQ(std::string(buf, 10), "abcdefghij");
  const std::vector<std::pair<size_t, size_t>> expected = {{4, 10}, {4, 6}};
  EXPECT_EQ(pieces, expected) << "the last piece, 2 of 2, is whole";
}

TEST(ReadAll, ContinuesFromDoneAndTellsEndFromFailure) {
  Pair p;
  ASSERT_EQ(write(p.fd[1], "xyz", 3), 3);
  p.close_peer();
  char buf[8] = {'a', 'b'};
  size_t done = 2;
  EXPECT_EQ(qvam::read_all(p.fd[0], buf, sizeof buf, &done), Io::ended);
  EXPECT_EQ(std::string(buf, done), "abxyz");

  done = 0;
  errno = 0;
  EXPECT_EQ(qvam::read_all(-1, buf, sizeof buf, &done), Io::failed);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(done, 0u);
}

TEST(SendAll, APeerThatWentAwayIsAFailureNotASignal) {
  Pair p;
  p.close_peer();
  size_t done = 0;
  errno = 0;
  EXPECT_EQ(qvam::send_all(p.fd[0], "abc", 3, &done), Io::failed);
  EXPECT_EQ(errno, EPIPE);
}

// A peer that trickles a byte now and then keeps every read inside the socket's time-out; the
// deadline still ends the transfer.
TEST(Deadline, EndsATrickleThatEachTimeOutAllows) {
  Pair p;
  struct timeval one_second = {1, 0};
  ASSERT_EQ(setsockopt(p.fd[0], SOL_SOCKET, SO_RCVTIMEO, &one_second, sizeof one_second), 0);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      if (write(p.fd[1], "t", 1) != 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  qvam::Deadline deadline(1, 1);
  EXPECT_EQ(deadline.seconds(), 1);
  Transfer how;
  how.deadline = &deadline;
  char buf[100];
  size_t done = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(qvam::read_all(p.fd[0], buf, sizeof buf, &done, how), Io::deadline);
  const auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  trickle.join();
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_GE(done, 3u);
  EXPECT_LT(done, 10u);
}

TEST(BodyLength, ABodyOverTheLimitIsRefusedUnsentNotCut) {
  EXPECT_EQ(qvam::body_length(0), 0);
  EXPECT_EQ(qvam::body_length(qvam::kMaxBodySize), INT_MAX);
  EXPECT_EQ(qvam::body_length(qvam::kMaxBodySize + 1), -1);
  EXPECT_EQ(qvam::body_length(size_t{1} << 32), -1) << "not 0, as a cut to 32 bits would give";

  TraceCapture traces;
  const char byte = 'b';
  // The length alone is refused: nothing is read from the body, nothing connects.
  EXPECT_EQ(qvam::send(QvAmRqHdr::notify, nullptr, &byte, (size_t{1} << 32) + 1), -1);
  bool refused = false;
  for (const std::string& m : traces.messages())
    refused = refused || m.find("has no valid body (length -1), not sent") != std::string::npos;
  EXPECT_TRUE(refused);
}

}  // namespace
