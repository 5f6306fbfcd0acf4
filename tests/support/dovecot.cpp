/*
 * Runs a private Dovecot for tests. The constructor prepares a temporary folder with a CA, a
 * server certificate and a Maildir owned by the mail user. It then fills the configuration from
 * dovecot.conf.in and forks Dovecot, trying a fresh port up to three times. start_once polls until
 * the port accepts connections or the child exits, and stop signals the whole process group.
 * deliver and flags work on Maildir files directly, with folder_dir mapping a folder name to its
 * directory, and log gathers Dovecot's output for failure messages.
 */
#include "support/dovecot.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace vexmoor::testing {

namespace {

bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string user_name(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  if (!pw) throw std::runtime_error(fmt::format("no user name for uid {}", uid));
  return pw->pw_name;
}

std::string group_name(gid_t gid) {
  const group* gr = ::getgrgid(gid);
  if (!gr) throw std::runtime_error(fmt::format("no group name for gid {}", gid));
  return gr->gr_name;
}

// The template with each @name@ replaced by its value; a name left over is an error, so
// that the template and its users cannot drift apart unnoticed.
std::string fill_template(std::string text,
                          const std::vector<std::pair<std::string, std::string>>& values) {
  // Every occurrence of each placeholder is replaced. The search resumes after the inserted value,
  // so a value that contains its own placeholder is not expanded again. Example: name "port" and
  // value "1234" turn "@port@:@port@" into "1234:1234".
  for (const auto& [name, value] : values) {
    const std::string placeholder = "@" + name + "@";
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size()))
      text.replace(at, placeholder.size(), value);
  }
  // Any @lowercase_name@ still present means the template uses a name that was given no value.
  static const std::regex left_over("@[a-z_]+@");
  if (std::smatch match; std::regex_search(text, match, left_over))
    throw std::runtime_error("dovecot.conf.in: no value for " + match.str());
  return text;
}

// Ownership is changed only when running as root. Otherwise m_mail_uid and m_mail_gid come from
// getuid and getgid, and new files already belong to that user.
void chown_to(const std::filesystem::path& path, uid_t uid, gid_t gid) {
  if (::geteuid() == 0 && ::chown(path.c_str(), uid, gid) != 0)
    throw std::runtime_error("chown failed for " + path.string());
}

} // namespace

// X_OK checks that this process may execute the binary, not merely that it exists.
bool DovecotServer::available() { return ::access(k_binary, X_OK) == 0; }

DovecotServer::DovecotServer() {
  // Login and mail processes may run as other users: they need to reach into the folder.
  std::filesystem::permissions(m_dir.path(), std::filesystem::perms(0755));
  TestCa ca("vexmoor dovecot test CA");
  m_ca_file = m_dir / "ca.pem";
  ca.write_cert(m_ca_file);
  ca.issue_server(m_dir.path(), "server", {"localhost"}, {"127.0.0.1"});
  // An empty directory that trust_its_ca hands to ScopedTrust as the certificate directory, beside
  // ca.pem.
  std::filesystem::create_directory(m_dir / "no-certs");

  if (::geteuid() == 0) {
    // Dovecot refuses to run mail processes as root: mail belongs to "nobody".
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) throw std::runtime_error("user nobody is missing");
    m_mail_uid = nobody->pw_uid;
    m_mail_gid = nobody->pw_gid;
  } else {
    m_mail_uid = ::getuid();
    m_mail_gid = ::getgid();
  }
  m_maildir = m_dir / "mail";
  for (const char* sub : {"mail", "mail/cur", "mail/new", "mail/tmp", "home"}) {
    std::filesystem::create_directories(m_dir / sub);
    chown_to(m_dir / sub, m_mail_uid, m_mail_gid);
  }

  std::string why;
  // A port from free_loopback_port is released before Dovecot binds it, so another process may
  // take it in between. Each attempt therefore picks a new port and rewrites the configuration,
  // whose instance name also carries the port.
  for (int attempt = 0; attempt < 3; ++attempt) {
    m_port = free_loopback_port();
    write_config();
    if (start_once(why)) return;
  }
  // why holds only the last attempt's reason. dovecot.out is opened for append, so the log shows
  // the output of every attempt.
  throw std::runtime_error("dovecot did not start: " + why + "\n" + log());
}

DovecotServer::~DovecotServer() { stop(); }

void DovecotServer::write_config() {
  const std::string dir = m_dir.path().string();
  const bool root = ::geteuid() == 0;
  const std::string self = user_name(::getuid());
  std::string login_user = self;
  // As root, login processes run as dovenull if that user exists, otherwise as nobody.
  if (root) login_user = ::getpwnam("dovenull") ? "dovenull" : "nobody";
  // The passwd-file line holds the user name, then the password with the {PLAIN} scheme, then
  // empty fields. The doubled braces are fmt's escape for literal braces.
  write_bytes(m_dir / "passwd", fmt::format("{}:{{PLAIN}}{}::::::\n", m_username, m_password));
  const std::string config =
      fill_template(read_bytes(source_dir() / "tests/support/dovecot.conf.in"),
                    {{"dir", dir},
                     {"instance", fmt::format("vexmoor-test-{}", m_port)},
                     {"port", fmt::format("{}", m_port)},
                     {"uid", fmt::format("{}", m_mail_uid)},
                     {"gid", fmt::format("{}", m_mail_gid)},
                     {"self", self},
                     {"group", group_name(::getgid())},
                     {"login", login_user}});
  write_bytes(m_dir / "dovecot.conf", config);
  std::filesystem::create_directories(m_dir / "run");
  std::filesystem::create_directories(m_dir / "state");
}

bool DovecotServer::start_once(std::string& why) {
  const std::string config = (m_dir / "dovecot.conf").string();
  const std::string out = (m_dir / "dovecot.out").string();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // The child starts its own process group and sends its output to dovecot.out. It then execs
  // Dovecot with -F to stay in the foreground, so the forked PID is the master that stop signals.
  // If execl fails, the child exits with 127, which the parent sees as an early exit.
  if (pid == 0) {
    // Its own process group, so that stopping it reaches its helper processes at once.
    ::setpgid(0, 0);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execl(k_binary, "dovecot", "-F", "-c", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // m_pid is set before polling, so the stop() after a timeout has a process to signal.
  m_pid = pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs and pid once it has exited; an exit
    // before listening is a failed start. status is the raw wait status.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      m_pid = -1;
      why = fmt::format("dovecot exited with status {}", status);
      return false;
    }
    // The port is polled every 10 ms for up to 20 seconds.
    if (accepts_connections(m_port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  why = "dovecot did not listen in time";
  // A timed-out start is killed, so the next attempt on a new port starts without it.
  stop();
  return false;
}

void DovecotServer::stop() {
  // m_pid is -1 after a failed start or an earlier stop, so the destructor's call then does
  // nothing.
  if (m_pid <= 0) return;
  // The master alone takes a second to wind its helpers down; the group goes at once.
  ::kill(-m_pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  // Waits up to 5 seconds in 5 ms steps. After that, the group gets SIGKILL and a blocking waitpid
  // reaps the master.
  while (::waitpid(m_pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-m_pid, SIGKILL);
      ::waitpid(m_pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  m_pid = -1;
}

std::unique_ptr<ScopedTrust> DovecotServer::trust_its_ca() const {
  return std::make_unique<ScopedTrust>(m_ca_file, m_dir / "no-certs");
}

// INBOX is the Maildir root; any other folder is a dot-prefixed subdirectory, so "Reports" maps to
// mail/.Reports.
std::filesystem::path DovecotServer::folder_dir(std::string_view folder) const {
  if (folder == "INBOX") return m_maildir;
  return m_maildir / fmt::format(".{}", folder);
}

void DovecotServer::create_folder(std::string_view folder) {
  const auto dir = folder_dir(folder);
  // The empty entry creates the folder directory itself, so it is chowned along with cur, new and
  // tmp.
  for (const char* sub : {"", "cur", "new", "tmp"}) {
    std::filesystem::create_directories(dir / sub);
    chown_to(dir / sub, m_mail_uid, m_mail_gid);
  }
}

std::string DovecotServer::deliver(std::string_view folder, std::string_view message,
                                   std::string_view flags) {
  const auto dir = folder_dir(folder);
  // Example: the third delivery of the process with PID 42 gets the key
  // "1700000002.vexmoor42_2.test". The counter keeps keys distinct within one server.
  const std::string key =
      fmt::format("{}.vexmoor{}_{}.test", 1700000000 + m_delivered, ::getpid(), m_delivered);
  ++m_delivered;
  const auto tmp = dir / "tmp" / key;
  // The message is written under tmp and then renamed, so new and cur never hold a half-written
  // file.
  write_bytes(tmp, message);
  chown_to(tmp, m_mail_uid, m_mail_gid);
  const auto target =
      flags.empty() ? dir / "new" / key : dir / "cur" / fmt::format("{}:2,{}", key, flags);
  std::filesystem::rename(tmp, target);
  return key;
}

std::optional<std::string> DovecotServer::flags(std::string_view folder,
                                                const std::string& key) const {
  const auto dir = folder_dir(folder);
  for (const char* sub : {"cur", "new"}) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir / sub, ec)) {
      const std::string name = entry.path().filename().string();
      // A name matches only if it is the key itself or the key followed by ':' or ','. Any other
      // character after the key means a different message.
      if (name.compare(0, key.size(), key) != 0) continue;
      if (name.size() > key.size() && name[key.size()] != ':' && name[key.size()] != ',') continue;
      const std::size_t info = name.find(":2,");
      // The letters after ":2," are the flags; a name without that part yields "". The first
      // matching entry decides, and a directory that cannot be read is treated as empty.
      return info == std::string::npos ? std::string() : name.substr(info + 3);
    }
  }
  return std::nullopt;
}

// dovecot.out holds the child's standard output and error; a file that does not exist yet is
// skipped.
std::string DovecotServer::log() const {
  std::string text;
  for (const char* name : {"dovecot.out", "dovecot.log"}) {
    std::error_code ec;
    if (std::filesystem::exists(m_dir / name, ec)) text += read_bytes(m_dir / name);
  }
  return text;
}

} // namespace vexmoor::testing
