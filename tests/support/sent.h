#pragma once

// One command call and the one request it must send, for the tables of the command tests.

#include <functional>
#include <string>
#include <utility>

namespace testing_support {

struct Sent {
  // A request for `uuid` (null: a global request).
  Sent(std::string name, std::function<void()> call, int code, const char* uuid, std::string body)
      : name(std::move(name)),
        call(std::move(call)),
        code(code),
        uuid(uuid),
        body(std::move(body)) {}
  // A global request.
  Sent(std::string name, std::function<void()> call, int code, std::string body)
      : Sent(std::move(name), std::move(call), code, nullptr, std::move(body)) {}

  std::string name;
  std::function<void()> call;
  int code;
  const char* uuid;
  std::string body;
};

// Makes the call against a fresh FakeDaemon that answers status 0, and expects exactly one
// request: with the case's code and body, for its uuid (flags 0), or global (no uuid, flags 1).
void expect_sent(const Sent& c);

}  // namespace testing_support
