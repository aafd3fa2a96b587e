#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zolta::test {

// What the server does wrong on purpose.
struct Fault {
  enum class Kind {
    none,
    dropAfter,      // closes the connection after `bytes` bytes of the body
    ignoreRanges,   // answers 200 with the whole file even to a range request
    status,         // answers with the HTTP status `status` and no file
    stall,          // sends `bytes` bytes of the body, then nothing until the server stops
    redirectHttps,  // 302 to the same path over https on the same host and port
    redirectHttp,   // 302 to the same path on the server's plain-http twin (see plainPort())
    longerBody,     // serves the file as if it had `bytes` more bytes at its end
    shorterBody,    // serves the file as if it ended `bytes` bytes early (a complete, clean answer)
  };
  Kind kind = Kind::none;
  std::int64_t bytes = 0;
  int status = 500;
};

// One request as the server received it.
struct RequestRecord {
  std::string method;
  std::string path;
  std::string range;  // the Range header, empty when absent
  bool overTls = true;
  std::int64_t bytesSent = 0;  // of the body, as far as it went
};

// An HTTPS server on 127.0.0.1 only that serves the files of one folder under "/downloads/files/PATH" (plain
// names, in subfolders too),
// honours byte ranges, records every request and misbehaves on demand. A plain-http twin on a port of its
// own serves the same files, so that a client that followed a redirect to http would visibly succeed.
class TestServer {
 public:
  TestServer(std::string root, std::string certificate, std::string key);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Binds 127.0.0.1:`port` (0: any free port) and serves on a thread of its own.
  void start(int port = 0);
  // Ends stalled answers and stops serving; also done by the destructor.
  void stop();

  int port() const;
  int plainPort() const;
  // "https://localhost:PORT/downloads/files/NAME".
  std::string url(const std::string& name) const;

  // Applies `fault` to the next `count` requests (a negative count: to every request) for files whose name
  // starts with `below` (e.g. "packs/"), then serves again.
  void setFault(Fault fault, int count = -1, std::string below = {});
  std::vector<RequestRecord> requests() const;
  // Limits what all answers together send to `bytesPerSecond` (0: no limit), like a slow link.
  void setRateLimit(std::int64_t bytesPerSecond);
  // Holds every answer back by `delay` before its first byte, like the round trip of a distant server.
  void setRequestDelay(std::chrono::milliseconds delay);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zolta::test
