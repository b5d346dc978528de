#pragma once
// A program run by a test: its standard input is a pipe the test writes lines to, its standard
// output is read line by line on a thread, and the test waits for lines with a deadline.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halvorn::testing {

class ChildProcess {
 public:
  static constexpr auto deadline = std::chrono::seconds(10);

  // Starts `program` with `arguments`; its standard error goes to the test's.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The first line so far or within the deadline that `test` accepts; none otherwise.
  std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& test);
  std::optional<std::string> waitForLineStartingWith(const std::string& prefix);
  std::vector<std::string> lines();
  void writeLine(const std::string& line);
  void signal(int number);
  // The exit status, or none when the program had not ended within the deadline (it is killed).
  std::optional<int> wait(std::chrono::seconds limit = deadline);

 private:
  void readOutput();

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  std::optional<int> status_;
};

}  // namespace halvorn::testing
