#include "sent.h"

#include <gtest/gtest.h>

#include "fake_daemon.h"

namespace testing_support {

void expect_sent(const Sent& c) {
  SCOPED_TRACE(c.name);
  FakeDaemon daemon;
  c.call();
  auto got = daemon.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].hdr.code, c.code);
  EXPECT_EQ(got[0].uuid(), c.uuid ? c.uuid : "");
  EXPECT_EQ(got[0].hdr.flags, c.uuid ? 0u : 1u);
  EXPECT_EQ(got[0].hdr.data_len, c.body.size());
  EXPECT_EQ(got[0].body, c.body);
}

}  // namespace testing_support
