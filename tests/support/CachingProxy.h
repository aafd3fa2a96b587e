#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zolta::test {

// A child process of the test that serves on a loopback port, ended (SIGTERM, then waited for) when the
// object goes away.
class ServingChild {
 public:
  ServingChild(const ServingChild&) = delete;
  ServingChild& operator=(const ServingChild&) = delete;
  ~ServingChild();

  int port() const { return port_; }

 protected:
  ServingChild() = default;
  // Starts `argv` with its streams in `log` and waits until it accepts connections on `port`; throws with
  // the end of the log when it exits first.
  void start(const std::vector<std::string>& argv, int port, const std::string& log);

 private:
  pid_t pid_ = 0;
  int port_ = 0;
};

// Debian's varnishd in the foreground with a work folder of its own (-n), memory storage and the VCL
// `vcl`, listening on a free loopback port. Run without a jail, so that it works alike for root and for an
// ordinary user.
class VarnishCache final : public ServingChild {
 public:
  VarnishCache(const std::string& work, const std::string& vcl);

  // One request as varnishncsa logged it once it ended.
  struct Delivery {
    std::string method;
    std::string path;
    std::string range;    // the request's Range header, "-" when absent
    int status = 0;       // the answer's status
    std::string hitMiss;  // "hit" or "miss": whether the cache held the object
    std::string cacheControl;
    std::string acceptRanges;
  };
  std::vector<Delivery> deliveries() const;

 private:
  std::string folder_;
};

// Debian's nginx ending TLS (with the test PKI's server certificate for "localhost", HTTP/2 offered) on a
// free loopback port and passing every request to `upstreamPort` over plain HTTP. A whole-image request
// (no Range) is slowed to a trickle after its first MiB, so that a test can cut that download midway;
// everything else goes at full speed.
class TlsFront final : public ServingChild {
 public:
  TlsFront(const std::string& work, int upstreamPort);

  static constexpr std::int64_t fastBytes = 1 << 20;
};

}  // namespace zolta::test
