/*
 * Runs real varnishd and nginx processes as children of a test, each on a loopback port picked
 * just before its launch. Both constructors write a configuration below the work folder and pass a
 * command line to the shared start, which returns only once the port accepts connections. The base
 * class holds the process id, so the child is also ended when a constructor throws after the
 * launch. What the cache did is read back from varnishd's log, which varnishncsa finds through the
 * same -n folder.
 */
#include "support/CachingProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/UniqueFd.h"
#include "support/TestSupport.h"

namespace zolta::test {
namespace {

// A port that was free a moment ago: the children below take a port on their command line.
int freePort() {
  UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays 0 here, so bind lets the kernel choose a free one and getsockname reads back
  // which it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!probe || ::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("no free loopback port");
  return ntohs(address.sin_port);
}

bool accepts(int port) {
  UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return probe && ::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

std::string ending(const std::string& log) {
  // Keeps the last 2000 bytes, where the reason for a failed start is most likely to be.
  std::string text = exists(log) ? readFileText(log) : std::string();
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

std::vector<std::string> split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  for (std::string field; std::getline(in, field, separator);) fields.push_back(field);
  return fields;
}

}  // namespace

ServingChild::~ServingChild() {
  // 0 means nothing was started or start has already reaped the child; kill with pid 0 would
  // signal the test's own process group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

void ServingChild::start(const std::vector<std::string>& argv, int port, const std::string& log) {
  pid_ = spawnProgram(argv, environmentWith({}), {log, log});
  port_ = port;
  // A first start compiles the VCL with the C compiler: seconds on a busy machine.
  for (int i = 0; i < 3000; ++i) {
    int status = 0;
    // With WNOHANG this gives 0 while the child runs. Asking before the port is tried keeps an
    // ended child from passing as ready because something else listens there.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Once reaped, the number may belong to another process, so the destructor must not signal
      // it.
      pid_ = 0;
      throw std::runtime_error(argv[0] + " ended before it served:\n" + ending(log));
    }
    if (accepts(port)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Reached after 3000 tries with 20 ms between them, so after at least 60 seconds. pid_ is still
  // set and the destructor ends the child.
  throw std::runtime_error(argv[0] + " does not accept connections:\n" + ending(log));
}

VarnishCache::VarnishCache(const std::string& work, const std::string& vcl) : folder_(work + "/varnish") {
  std::filesystem::create_directories(work);
  writeFile(work + "/cache.vcl", vcl);
  int port = freePort();
  start({*installedProgram("varnishd"), "-F", "-j", "none", "-n", folder_, "-a",
         "127.0.0.1:" + std::to_string(port), "-f", work + "/cache.vcl", "-s", "malloc,256m", "-p",
         "thread_pools=1", "-p", "thread_pool_min=10"},
        port, work + "/varnishd.log");
}

std::vector<VarnishCache::Delivery> VarnishCache::deliveries() const {
  auto result = runProgram(*installedProgram("varnishncsa"),
                           {"-n", folder_, "-d", "-F",
                            "%m\\t%U\\t%{Range}i\\t%s\\t%{Varnish:hitmiss}x\\t%{Cache-Control}o\\t%{Accept-"
                            "Ranges}o"});
  if (result.status != 0) throw std::runtime_error("varnishncsa failed: " + result.err);
  std::vector<Delivery> found;
  for (const std::string& line : split(result.out, '\n')) {
    auto fields = split(line, '\t');
    // The format above gives seven tab-separated fields. Skipping other lines keeps the indexing
    // below in range.
    if (fields.size() != 7) continue;
    found.push_back({fields[0], fields[1], fields[2], std::stoi(fields[3]), fields[4], fields[5], fields[6]});
  }
  return found;
}

TlsFront::TlsFront(const std::string& work, int upstreamPort) {
  const std::string prefix = work + "/nginx";
  const int port = freePort();
  std::ostringstream config;
  // Root's workers would otherwise drop to nobody, who cannot write the folders below.
  if (::geteuid() == 0) config << "user root;\n";
  config << "worker_processes 1;\npid " << prefix << "/nginx.pid;\nerror_log " << prefix
         << "/error.log warn;\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n";
  for (const char* temporary : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    config << "  " << temporary << "_temp_path " << prefix << "/" << temporary << ";\n";
  // The map joins Range and path with a bar: without a Range, "/a.dmg" gives "|/a.dmg", which
  // matches and gets 16k a second; "bytes=0-9|/a.dmg" does not start with the bar and gets 0,
  // which is no limit.
  config << "  map \"$http_range|$uri\" $cut_rate { \"~^[|].*[.]dmg$\" 16k; default 0; }\n"
         << "  server {\n    listen 127.0.0.1:" << port << " ssl http2;\n    server_name localhost;\n"
         << "    ssl_certificate " << testPki("tls-server.pem") << ";\n    ssl_certificate_key "
         << testPki("tls-server.key")
         << ";\n    location / {\n      proxy_pass http://127.0.0.1:" << upstreamPort
         << ";\n      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
         << "      limit_rate_after " << fastBytes << ";\n      limit_rate $cut_rate;\n    }\n  }\n}\n";
  std::filesystem::create_directories(prefix);
  writeFile(prefix + "/nginx.conf", config.str());
  // "daemon off" keeps the master process in the foreground; otherwise the started process would
  // exit and start would report a failure.
  start({*installedProgram("nginx"), "-p", prefix, "-e", prefix + "/error.log", "-c", prefix + "/nginx.conf",
         "-g", "daemon off;"},
        port, prefix + "/nginx.log");
}

}  // namespace zolta::test
