#pragma once
// A program run by a test: its standard input is a pipe the test writes lines to, its standard
// output is read line by line on a thread, and the test waits for lines with a deadline.
// A program that runs on its own (a peer a benchmark measures) can have a process group of its
// own, which is killed as a whole.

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

  struct Options {
    // The group is killed with the child. Out of the terminal's group the child would miss a
    // Ctrl-C, so it is also killed when the thread that started it ends.
    bool ownProcessGroup = false;
    // Each line of standard output as it arrives, on the reading thread.
    std::function<void(const std::string&)> onLine;
  };

  // Starts `program` (looked up on PATH when it has no slash) with `arguments`; its standard
  // error goes to the test's. Throws std::system_error when it cannot be started, with ENOENT
  // when there is no such program.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments, Options options);
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments)
      : ChildProcess(program, arguments, Options{}) {}
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The first line so far or within the deadline that `test` accepts; none otherwise.
  std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& test);
  std::optional<std::string> waitForLineStartingWith(const std::string& prefix);
  std::vector<std::string> lines();
  void writeLine(const std::string& line);
  void signal(int number);
  pid_t pid() const { return pid_; }
  // The exit status, or none when the program had not ended within the deadline (it is killed).
  std::optional<int> wait(std::chrono::seconds limit = deadline);

 private:
  void readOutput();

  Options options_;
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
