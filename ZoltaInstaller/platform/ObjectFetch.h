#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/TransferTimeouts.h"

namespace zolta {

// Fetches many files over HTTPS at once on the calling thread, with libcurl's multi interface: several
// transfers in flight, multiplexed over one HTTP/2 connection when the server offers it, else over parallel
// HTTP/1.1 connections. Every transfer is set up like the single download (configureDownload) and appends to
// its own part file, resuming from the bytes already there, so that a restart loses nothing; a part file
// never grows beyond its item's size. Nothing is retried: the first failure ends the whole fetch.
class ObjectFetch {
 public:
  struct Item {
    std::string url;
    std::string file;  // the part file, appended to; never followed when it is a link
    std::int64_t bytes = 0;
    // The item is the `bytes` bytes from here of the file at `url`, asked for as a byte range (a server that
    // answers with anything but that range fails the item); nothing: the whole file.
    std::optional<std::int64_t> offset;
  };
  enum class Outcome { complete, cancelled, failed };

  // Transfers in flight at once: HTTP/1.1 opens a connection each, so few; one HTTP/2 connection carries
  // many streams for the cost of one, and each request's round trip is then shared by them all.
  static constexpr int parallelConnections = 8;
  static constexpr int parallelStreams = 32;

  ObjectFetch(std::vector<Item> items, std::string caBundle, TransferTimeouts timeouts);
  ~ObjectFetch();
  ObjectFetch(const ObjectFetch&) = delete;
  ObjectFetch& operator=(const ObjectFetch&) = delete;

  // Runs until every part file holds exactly its item's bytes (complete), a transfer failed, a file could
  // not be written or grew beyond its size (failed), or `cancel` was called (cancelled). `onTick` runs on
  // this thread at the start and then about every `tick`. Called once.
  Outcome run(std::chrono::milliseconds tick, const std::function<void()>& onTick);

  // Ends the fetch within moments; any thread, also before `run`.
  void cancel() noexcept;

  // The bytes in all part files now; on the thread of `run` (its ticks) or after it.
  std::int64_t bytesOnDisk() const;
  // What failed, for diagnostics.
  const std::string& failure() const { return failure_; }

 private:
  struct Slot;
  static std::size_t receive(char* data, std::size_t size, std::size_t count, void* slot) noexcept;
  bool startNext();
  bool finish(CURL* easy, CURLcode result);
  int inFlight() const;

  std::vector<Item> items_;
  std::vector<std::int64_t> onDisk_;
  std::string caBundle_;
  TransferTimeouts timeouts_;
  std::size_t next_ = 0;
  std::vector<Slot*> active_;
  CURLM* multi_ = nullptr;
  std::atomic<bool> cancelled_{false};
  bool multiplexed_ = false;  // a transfer was answered over HTTP/2
  std::string failure_;
};

}  // namespace zolta
