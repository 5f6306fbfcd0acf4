/*
 * Holds shared test helpers: a temporary directory removed with its contents, lookup of corpus
 * files, whole-file reads and writes that throw on failure, and a free loopback port finder. Paths
 * come from build-time macros, and VEXMOOR_CORPUS overrides the corpus location.
 */
#include "support/support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vexmoor::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vexmoor-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place inside pattern's buffer, so pattern then names the
  // created directory.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  m_path = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may take permissions away; give them back so everything can go.
  for (auto it = std::filesystem::recursive_directory_iterator(
           m_path, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Adding owner read, write and execute lets remove_all enter and delete every entry. Errors go
    // into ec, so the destructor never throws.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(m_path, ec);
}

std::vector<std::string> chain(const util::Error& error) { return error.chain(); }

std::optional<std::filesystem::path> corpus_dir() {
  std::filesystem::path dir = VEXMOOR_CORPUS_DIR;
  // The environment variable overrides the built-in directory. If neither names a directory, the
  // result is nullopt.
  if (const char* env = std::getenv("VEXMOOR_CORPUS")) dir = env;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

std::vector<std::filesystem::path> corpus_files(std::string_view subfolder) {
  std::vector<std::filesystem::path> files;
  auto dir = corpus_dir();
  if (!dir) return files;
  std::error_code ec;
  // A missing subfolder sets ec and yields no files. Sorting gives the same order on every run.
  for (const auto& entry : std::filesystem::directory_iterator(*dir / subfolder, ec))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // The extra parentheses make this a variable definition rather than a function declaration.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_bytes(const std::filesystem::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // The stream is checked after the write, so a failure to open or to write both throw.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::filesystem::path source_dir() { return VEXMOOR_SOURCE_DIR; }

std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // addr has port 0, so bind lets the kernel pick a free port, which getsockname then reads back.
  // The socket is closed before returning, so the port is only free at that moment.
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

} // namespace vexmoor::testing
