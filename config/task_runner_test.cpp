#include "config/task_runner.h"

#include <gtest/gtest.h>

#include "zqlog/test_support.h"

namespace halyard::config {
namespace {

using zqlog::testing::MemoryWriter;
using zqlog::testing::NewTestLogger;

// The log lines without time stamps, one per entry.
std::vector<std::string> lines(const MemoryWriter& out) {
  std::vector<std::string> result;
  std::string text = out.Text();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    size_t level = line.find("level=");
    result.push_back(level == std::string::npos ? line : line.substr(level));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return result;
}

TEST(ResolveTaskRunnerTest, AnEmptyRunnerLogsNothing) {
  auto out = std::make_shared<MemoryWriter>();
  resolveTaskRunner runner(NewTestLogger(out));
  EXPECT_TRUE(runner.Run(Context::Background()).has_value());
  EXPECT_EQ(out->Text(), "");
}

TEST(ResolveTaskRunnerTest, FailingTasksDoNotStopTheOthersAndTheFirstErrorIsReturned) {
  auto out = std::make_shared<MemoryWriter>();
  resolveTaskRunner runner(NewTestLogger(out));
  const Error first = errors::New("first broke");
  std::vector<std::string> ran;
  runner.Add("A", [&](const Context&) -> Status {
    ran.push_back("A");
    return Unexpected(first);
  });
  runner.Add("B", [&](const Context&) -> Status {
    ran.push_back("B");
    return Ok();
  });
  runner.Add("C", [&](const Context&) -> Status {
    ran.push_back("C");
    return Unexpected(errors::New("second broke"));
  });

  Status st = runner.Run(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errors::Is(st.error(), first));
  EXPECT_EQ(ran, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(lines(*out), (std::vector<std::string>{
                             "level=info msg=\"Configuration tasks: starting\"",
                             "level=info msg=\"Configuration task: A: starting\"",
                             "level=warning msg=\"Warning: Error encountered running configuration task A: first broke\"",
                             "level=info msg=\"Configuration task: B: starting\"",
                             "level=info msg=\"Configuration task: B: complete\"",
                             "level=info msg=\"Configuration task: C: starting\"",
                             "level=warning msg=\"Warning: Error encountered running configuration task C: second broke\"",
                             "level=error msg=\"Warning: Errors encountered running configuration tasks, including: "
                             "first broke\"",
                         }));
}

TEST(ResolveTaskRunnerTest, ACancelledContextStopsBeforeTheNextTask) {
  auto out = std::make_shared<MemoryWriter>();
  resolveTaskRunner runner(NewTestLogger(out));
  auto [ctx, cancel] = WithCancel(Context::Background());
  int ran = 0;
  runner.Add("first", [&, cancel = cancel](const Context&) -> Status {
    ran++;
    cancel();
    return Ok();
  });
  runner.Add("second", [&](const Context&) -> Status {
    ran++;
    return Ok();
  });
  EXPECT_TRUE(runner.Run(ctx).has_value());
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(out->Text().find("second"), std::string::npos);
  EXPECT_EQ(out->Text().find("Configuration tasks: complete"), std::string::npos);
}

}  // namespace
}  // namespace halyard::config
