#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vexmoor::testing {

// How a child process ended and what it wrote.
struct ProcessResult {
  int exit_status = -1; // the exit status, or -1 when a signal ended it
  std::string out;
  std::string err;
};

// A process started with exactly the given environment ("NAME=value" entries), its
// standard output and error captured in files, standard input on /dev/null.
class ChildProcess {
public:
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess(); // kills the process if it still runs

  pid_t pid() const { return m_pid; }
  // What the process has written to standard output so far.
  std::string out() const;
  // Waits until ready(out()) holds, at most timeout; whether it did.
  bool wait_for_output(const std::function<bool(const std::string&)>& ready,
                       std::chrono::milliseconds timeout) const;
  // Sends SIGKILL and reaps the process.
  ProcessResult kill();
  // Waits for the process to end.
  ProcessResult wait();

private:
  ProcessResult reap(int status);

  std::filesystem::path m_dir;
  pid_t m_pid = -1;
};

// Runs the process to its end.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::vector<std::string>& env);

} // namespace vexmoor::testing
