#include "test-server/TestServer.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace zolta::test {
namespace {

constexpr const char* filesPrefix = "/downloads/files/";
constexpr std::size_t sendChunk = 256 * 1024;

// A path the server serves: plain components joined by "/", never a hidden or parent name.
bool isServableName(const std::string& name) {
  auto plain = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  };
  std::size_t start = 0;
  for (;;) {
    auto slash = name.find('/', start);
    std::string piece = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (piece.empty() || piece[0] == '.' || !std::all_of(piece.begin(), piece.end(), plain)) return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// The bytes asked for by a "bytes=N-" or "bytes=N-M" header (the last one, when given, included); nothing
// for anything else.
struct ByteRange {
  std::int64_t first = 0;
  std::optional<std::int64_t> last;
};
std::optional<ByteRange> requestedRange(const std::string& header) {
  constexpr std::string_view unit = "bytes=";
  if (header.rfind(unit, 0) != 0) return std::nullopt;
  ByteRange range;
  const char* begin = header.data() + unit.size();
  const char* end = header.data() + header.size();
  auto [next, error] = std::from_chars(begin, end, range.first);
  if (error != std::errc() || next == begin || next == end || *next != '-') return std::nullopt;
  if (next + 1 != end) {
    std::int64_t last = 0;
    if (std::from_chars(next + 1, end, last).ptr != end || last < range.first) return std::nullopt;
    range.last = last;
  }
  return range;
}

}  // namespace

struct TestServer::State {
  State(std::string folder, const std::string& certificate, const std::string& key)
      : root(std::move(folder)), server(certificate.c_str(), key.c_str()) {}

  std::string root;
  httplib::SSLServer server;
  httplib::Server plain;
  std::thread listener;
  std::thread plainListener;
  int boundPort = 0;
  int plainBoundPort = 0;
  std::atomic<int> workersStarted = 0;  // of both servers' pools

  mutable std::mutex mutex;
  std::condition_variable stopping;  // wakes stalled answers
  bool stopped = false;
  Fault pendingFault;
  int faultCount = 0;      // requests the fault still applies to; negative: all
  std::string faultBelow;  // the start of the names of the files whose requests it applies to
  std::vector<RequestRecord> log;
  std::int64_t rateLimit = 0;                        // bytes per second of all answers together; 0: none
  std::chrono::steady_clock::time_point linkFreeAt;  // when the limited link has sent what it was given
  std::chrono::milliseconds requestDelay{0};

  // Records the request and takes the fault that applies to it; the plain twin serves without faults.
  Fault admit(const httplib::Request& request, bool overTls, std::size_t& entry) {
    std::lock_guard<std::mutex> guard(mutex);
    entry = log.size();
    log.push_back({request.method, request.path, request.get_header_value("Range"), overTls, 0});
    if (faultCount == 0 || !overTls) return Fault{};
    if (!request.path.starts_with(std::string(filesPrefix) + faultBelow)) return Fault{};
    if (faultCount > 0) --faultCount;
    return pendingFault;
  }

  void countSent(std::size_t entry, std::int64_t bytes) {
    std::lock_guard<std::mutex> guard(mutex);
    log[entry].bytesSent += bytes;
  }

  // Under a rate limit, waits until the link has room for `bytes` more: every answer queues on one link.
  void pace(std::int64_t bytes) {
    std::chrono::steady_clock::time_point due;
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (rateLimit <= 0) return;
      auto now = std::chrono::steady_clock::now();
      linkFreeAt = std::max(linkFreeAt, now) + std::chrono::microseconds(bytes * 1'000'000 / rateLimit);
      due = linkFreeAt;
    }
    std::this_thread::sleep_until(due);
  }

  std::chrono::milliseconds delay() {
    std::lock_guard<std::mutex> guard(mutex);
    return requestDelay;
  }

  // Waits until the server stops.
  void stall() {
    std::unique_lock<std::mutex> guard(mutex);
    stopping.wait(guard, [this] { return stopped; });
  }

  void handle(const httplib::Request& request, httplib::Response& response, bool overTls);
  void serveFile(const std::string& path, std::int64_t size, const httplib::Request& request,
                 httplib::Response& response, const Fault& fault, std::size_t entry);
};

void TestServer::State::handle(const httplib::Request& request, httplib::Response& response, bool overTls) {
  std::size_t entry = 0;
  Fault fault = admit(request, overTls, entry);
  std::this_thread::sleep_for(delay());
  std::string name = request.path.substr(std::min(request.path.size(), std::string(filesPrefix).size()));
  if (request.path.rfind(filesPrefix, 0) != 0 || !isServableName(name)) {
    response.status = 404;
    return;
  }
  switch (fault.kind) {
    case Fault::Kind::status:
      // An error answer has no range to apply: left in place, the HTTP library would cut the fault's body to
      // the request's range (a resume's) and answer 416 instead of the status asked for.
      const_cast<httplib::Request&>(request).ranges.clear();
      response.status = fault.status;
      response.set_content("fault\n", "text/plain");
      return;
    case Fault::Kind::redirectHttps:
      response.set_redirect("https://localhost:" + std::to_string(boundPort) + request.path);
      return;
    case Fault::Kind::redirectHttp:
      response.set_redirect("http://localhost:" + std::to_string(plainBoundPort) + request.path);
      return;
    default:
      break;
  }
  std::string path = root + "/" + name;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    response.status = 404;
    return;
  }
  std::int64_t size = status.st_size + (fault.kind == Fault::Kind::longerBody ? fault.bytes : 0) -
                      (fault.kind == Fault::Kind::shorterBody ? fault.bytes : 0);
  serveFile(path, size, request, response, fault, entry);
}

void TestServer::State::serveFile(const std::string& path, std::int64_t size, const httplib::Request& request,
                                  httplib::Response& response, const Fault& fault, std::size_t entry) {
  std::int64_t first = 0;
  std::int64_t last = size - 1;
  auto range = requestedRange(request.get_header_value("Range"));
  if (range && fault.kind != Fault::Kind::ignoreRanges) {
    if (range->first >= size) {
      response.status = 416;
      response.set_header("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
    first = range->first;
    last = std::min(range->last.value_or(last), last);
    response.status = 206;
    response.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                             std::to_string(size));
  } else {
    response.status = 200;
  }
  std::int64_t length = last - first + 1;
  std::int64_t cut = length;  // bytes sent before the fault strikes
  if (fault.kind == Fault::Kind::dropAfter || fault.kind == Fault::Kind::stall)
    cut = std::min(length, fault.bytes);
  response.set_header("Content-Length", std::to_string(length));
  response.set_header("Accept-Ranges", "bytes");

  // The body is written here, not by the library, so that its own range handling never rewrites it.
  response.set_content_provider("application/octet-stream", [this, path, first, length, cut, fault, entry](
                                                                std::size_t, httplib::DataSink& sink) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<char> buffer(sendChunk);
    std::int64_t sent = 0;
    bool ok = true;
    while (ok && sent < cut) {
      auto want = static_cast<std::size_t>(std::min<std::int64_t>(cut - sent, sendChunk));
      ssize_t n = ::pread(fd, buffer.data(), want, first + sent);
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) {  // past the real end: the padding of a longer body
        n = static_cast<ssize_t>(want);
        std::fill_n(buffer.begin(), want, 'x');
      }
      pace(n);
      ok = sink.write(buffer.data(), static_cast<std::size_t>(n));
      sent += n;
      countSent(entry, n);
    }
    ::close(fd);
    if (ok && fault.kind == Fault::Kind::stall) stall();
    if (!ok || sent < length) return false;  // drops the connection
    sink.done();
    return true;
  });
}

TestServer::TestServer(std::string root, std::string certificate, std::string key)
    : state_(std::make_unique<State>(std::move(root), certificate, key)) {
  if (!state_->server.is_valid()) throw std::runtime_error("test server: cannot load " + certificate);
  State* state = state_.get();
  state->server.Get(".*", [state](const httplib::Request& request, httplib::Response& response) {
    state->handle(request, response, true);
  });
  state->plain.Get(".*", [state](const httplib::Request& request, httplib::Response& response) {
    state->handle(request, response, false);
  });
}

TestServer::~TestServer() {
  stop();
}

void TestServer::start(int port) {
  State& s = *state_;
  // As a real server answers: headers and body are written separately, and without this Nagle's algorithm
  // holds the body back until the client's delayed acknowledgement comes, some 40 ms per request.
  s.server.set_tcp_nodelay(true);
  s.plain.set_tcp_nodelay(true);
  s.boundPort = port == 0 ? s.server.bind_to_any_port("127.0.0.1")
                          : (s.server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (s.boundPort <= 0) throw std::runtime_error("test server: cannot bind 127.0.0.1");
  s.plainBoundPort = s.plain.bind_to_any_port("127.0.0.1");
  if (s.plainBoundPort <= 0) throw std::runtime_error("test server: cannot bind 127.0.0.1");
  // Tests fork children while the server runs; a child forked while a server thread is still starting (and
  // allocating) can inherit a held allocator lock, which the sanitizers' allocators do not reset in the
  // child. So start() returns only once every worker of both pools has run a first task: they then wait
  // idle, holding no lock.
  constexpr int workers = 8;
  s.workersStarted = 0;
  auto readyPool = [&s] {
    auto* pool = new httplib::ThreadPool(workers);
    for (int i = 0; i < workers; ++i) {
      pool->enqueue([&s] {
        ++s.workersStarted;
        while (s.workersStarted.load() < 2 * workers) std::this_thread::yield();
      });
    }
    return pool;
  };
  s.server.new_task_queue = readyPool;
  s.plain.new_task_queue = readyPool;
  s.listener = std::thread([&s] { s.server.listen_after_bind(); });
  s.plainListener = std::thread([&s] { s.plain.listen_after_bind(); });
  while (s.workersStarted.load() < 2 * workers) std::this_thread::yield();
}

void TestServer::stop() {
  {
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->stopped = true;
  }
  state_->stopping.notify_all();
  if (state_->listener.joinable()) {
    state_->server.stop();
    state_->plain.stop();
    state_->listener.join();
    state_->plainListener.join();
  }
}

int TestServer::port() const {
  return state_->boundPort;
}

int TestServer::plainPort() const {
  return state_->plainBoundPort;
}

std::string TestServer::url(const std::string& name) const {
  return "https://localhost:" + std::to_string(state_->boundPort) + filesPrefix + name;
}

void TestServer::setFault(Fault fault, int count, std::string below) {
  std::lock_guard<std::mutex> guard(state_->mutex);
  state_->pendingFault = fault;
  state_->faultBelow = std::move(below);
  state_->faultCount = count;
}

void TestServer::setRateLimit(std::int64_t bytesPerSecond) {
  std::lock_guard<std::mutex> guard(state_->mutex);
  state_->rateLimit = bytesPerSecond;
}

void TestServer::setRequestDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> guard(state_->mutex);
  state_->requestDelay = delay;
}

std::vector<RequestRecord> TestServer::requests() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->log;
}

}  // namespace zolta::test
