/*
 * Spawns a child process with posix_spawn and sends its standard output and error to two files in
 * a fresh temporary directory. out() rereads the output file on each call, which lets
 * wait_for_output poll it. wait and kill reap the child with waitpid and gather both files, then
 * set m_pid to -1 so that later calls return an empty result. The destructor kills a child still
 * running and then removes the directory.
 */
#include "support/child_process.hpp"

#include "support/support.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vexmoor::testing {

namespace {

std::vector<char*> c_strings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  // The pointers refer into items, so items must outlive the returned vector. The trailing null is
  // the terminator that posix_spawn expects.
  for (const auto& item : items) out.push_back(const_cast<char*>(item.c_str()));
  out.push_back(nullptr);
  return out;
}

std::string read_if_present(const std::filesystem::path& path) {
  std::error_code ec;
  // A file that was never created reads as empty.
  if (!std::filesystem::exists(path, ec)) return {};
  return read_bytes(path);
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env) {
  // mkdtemp replaces the X characters in place, so pattern then holds the created directory's
  // path.
  char pattern[] = "/tmp/vexmoor-child-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  m_dir = pattern;
  const std::string out_path = (m_dir / "out").string();
  const std::string err_path = (m_dir / "err").string();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  // posix_spawn does not search PATH, so argv[0] must be a path to the program. envp replaces the
  // whole environment.
  const int rc = ::posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn failed for " + argv.at(0));
}

ChildProcess::~ChildProcess() {
  // m_pid is -1 once reaped, so this only kills a child that was never waited for.
  if (m_pid > 0) kill();
  std::error_code ec;
  std::filesystem::remove_all(m_dir, ec);
}

std::string ChildProcess::out() const { return read_if_present(m_dir / "out"); }

bool ChildProcess::wait_for_output(const std::function<bool(const std::string&)>& ready,
                                   std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready(out())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline, so output that arrived during the final sleep still counts.
  return ready(out());
}

ProcessResult ChildProcess::reap(int status) {
  // m_pid is cleared before the files are read, so kill, wait and the destructor do not reap the
  // same child again.
  m_pid = -1;
  ProcessResult result;
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = read_if_present(m_dir / "out");
  result.err = read_if_present(m_dir / "err");
  return result;
}

ProcessResult ChildProcess::kill() {
  if (m_pid <= 0) return {};
  ::kill(m_pid, SIGKILL);
  return wait();
}

ProcessResult ChildProcess::wait() {
  if (m_pid <= 0) return {};
  int status = 0;
  // waitpid is retried when a signal interrupts it.
  while (::waitpid(m_pid, &status, 0) < 0) {
    if (errno != EINTR) break;
  }
  return reap(status);
}

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::vector<std::string>& env) {
  ChildProcess child(argv, env);
  // The destructor runs after wait has reaped the child, so it only removes the directory, after
  // both files have already been read.
  return child.wait();
}

} // namespace vexmoor::testing
