// zolta-test-server: the HTTPS test server as a program, for scripts, the demo and benchmarks.
//   zolta-test-server --root DIR --cert PEM --key KEY [--port N] [--port-file FILE]
//                     [--fault KIND[:N]] [--fault-count K] [--rate BYTES_PER_SECOND] [--delay-ms MS]
//                     [--log FILE]
// Serves DIR under https://localhost:PORT/downloads/files/ on 127.0.0.1 only, prints the port it bound on
// standard output (and writes it to FILE) and runs until SIGINT or SIGTERM. --rate limits what all answers
// together send, like a slow link; --delay-ms holds each answer back, like a distant server's round trip;
// --log writes one line per request when it ends: METHOD<TAB>PATH<TAB>RANGE<TAB>BODY BYTES SENT. KIND is one
// of drop:N, ignore-ranges, status:CODE, stall:N, redirect-https, redirect-http, longer:N.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "test-server/TestServer.h"

using zolta::test::Fault;

namespace {

Fault parseFault(const std::string& text) {
  static const std::map<std::string, Fault::Kind> kinds{{"drop", Fault::Kind::dropAfter},
                                                        {"ignore-ranges", Fault::Kind::ignoreRanges},
                                                        {"status", Fault::Kind::status},
                                                        {"stall", Fault::Kind::stall},
                                                        {"redirect-https", Fault::Kind::redirectHttps},
                                                        {"redirect-http", Fault::Kind::redirectHttp},
                                                        {"longer", Fault::Kind::longerBody}};
  auto colon = text.find(':');
  auto kind = kinds.find(text.substr(0, colon));
  if (kind == kinds.end()) throw std::invalid_argument("unknown fault: " + text);
  Fault fault;
  fault.kind = kind->second;
  if (colon != std::string::npos) {
    long long value = std::stoll(text.substr(colon + 1));
    fault.bytes = value;
    fault.status = static_cast<int>(value);
  }
  return fault;
}

// Writes the port through a temporary name, so that a reader never sees half of it.
void publishPort(const std::string& file, int port) {
  std::string temporary = file + ".tmp";
  std::ofstream(temporary) << port << "\n";
  if (std::rename(temporary.c_str(), file.c_str()) != 0) throw std::runtime_error("cannot write " + file);
}

void writeLog(const std::string& file, const std::vector<zolta::test::RequestRecord>& requests) {
  std::ofstream out(file);
  for (const auto& request : requests)
    out << request.method << '\t' << request.path << '\t' << request.range << '\t' << request.bytesSent
        << '\n';
  if (!out) throw std::runtime_error("cannot write " + file);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
  if (argc % 2 == 0 || !options.count("--root") || !options.count("--cert") || !options.count("--key")) {
    std::cerr
        << "usage: zolta-test-server --root DIR --cert PEM --key KEY [--port N] [--port-file FILE] "
           "[--fault KIND[:N]] [--fault-count K] [--rate BYTES_PER_SECOND] [--delay-ms MS] [--log FILE]\n";
    return 2;
  }
  try {
    // Blocked before any thread starts, so that only the wait below receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    zolta::test::TestServer server(options["--root"], options["--cert"], options["--key"]);
    if (options.count("--fault")) {
      server.setFault(parseFault(options["--fault"]),
                      options.count("--fault-count") ? std::stoi(options["--fault-count"]) : -1);
    }
    if (options.count("--rate")) server.setRateLimit(std::stoll(options["--rate"]));
    if (options.count("--delay-ms"))
      server.setRequestDelay(std::chrono::milliseconds(std::stoll(options["--delay-ms"])));
    server.start(options.count("--port") ? std::stoi(options["--port"]) : 0);
    if (options.count("--port-file")) publishPort(options["--port-file"], server.port());
    std::cout << server.port() << std::endl;

    int received = 0;
    sigwait(&signals, &received);
    server.stop();
    if (options.count("--log")) writeLog(options["--log"], server.requests());
  } catch (const std::exception& e) {
    std::cerr << "zolta-test-server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
