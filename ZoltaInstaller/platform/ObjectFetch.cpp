/*
 * Downloads a list of items in parallel on the thread that calls run, each appended to its own
 * part file. startNext opens a part file and either skips it as complete or hands a new Slot to
 * the multi handle. While run drives the transfers, curl passes body bytes to receive, and finish
 * judges each transfer that ended. onDisk_ ties them together: startNext sets an entry from the
 * file's size, receive advances it and finish compares it with the item's size. No lock guards
 * this state; cancel touches just an atomic flag and the wakeup.
 */
#include "platform/ObjectFetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <numeric>

#include "platform/CurlSetup.h"
#include "platform/UniqueFd.h"

namespace zolta {

// One transfer in flight, held by active_ from startNext until finish or the destructor deletes
// it. Curl carries its address twice, as the data of the write callback and as the private
// pointer, so it must not move or go before its easy handle. receive can only stop a transfer by a
// short count, so it leaves the reason in the flags for finish.
struct ObjectFetch::Slot {
  ObjectFetch* owner = nullptr;
  std::size_t index = 0;
  UniqueFd fd;
  CURL* easy = nullptr;
  bool exceeded = false;
  bool writeFailed = false;
  bool notTheRange = false;
  bool answered = false;  // the first bytes of the body were seen
  long httpStatus = 0;    // of the answer, once the transfer ended
};

ObjectFetch::ObjectFetch(std::vector<Item> items, std::string caBundle, TransferTimeouts timeouts)
    : items_(std::move(items)),
      onDisk_(items_.size(), 0),
      caBundle_(std::move(caBundle)),
      timeouts_(timeouts) {
  initializeCurlOnce();
  multi_ = curl_multi_init();
  if (multi_ == nullptr) throw std::bad_alloc();
  // Many small objects of one host: one HTTP/2 connection carries them all when the server speaks it.
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(parallelConnections));
  curl_multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(parallelStreams));
}

// As many transfers as the connections carry: streams once a transfer was answered over HTTP/2, else one
// per connection (until the first answer the version is not known, and HTTP/1.1 is assumed).
int ObjectFetch::inFlight() const {
  return multiplexed_ ? parallelStreams : parallelConnections;
}

ObjectFetch::~ObjectFetch() {
  // Slots are left here when run ended by a cancel or a failure. Each easy handle leaves the multi
  // handle before it is freed, and the multi handle goes last.
  for (Slot* slot : active_) {
    curl_multi_remove_handle(multi_, slot->easy);
    curl_easy_cleanup(slot->easy);
    delete slot;
  }
  curl_multi_cleanup(multi_);
}

void ObjectFetch::cancel() noexcept {
  // The flag comes before the wakeup, so that run finds it set when the poll returns. A wakeup
  // sent while nothing polls makes the next poll return at once.
  cancelled_ = true;
  curl_multi_wakeup(multi_);
}

// An item that startNext has not reached counts as 0, so the sum jumps when a part file from an
// earlier run is opened.
std::int64_t ObjectFetch::bytesOnDisk() const {
  return std::accumulate(onDisk_.begin(), onDisk_.end(), std::int64_t{0});
}

// Starts the next item that is not complete yet; false when an item cannot even be started.
bool ObjectFetch::startNext() {
  while (next_ < items_.size()) {
    std::size_t index = next_++;
    const Item& item = items_[index];
    UniqueFd fd(::open(item.file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
      failure_ = "cannot write " + item.file;
      return false;
    }
    onDisk_[index] = status.st_size;
    if (status.st_size == item.bytes) continue;  // fetched by an earlier run
    if (status.st_size > item.bytes) {
      failure_ = item.file + " is larger than its object";
      return false;
    }
    auto slot = std::make_unique<Slot>();
    slot->owner = this;
    slot->index = index;
    slot->fd = std::move(fd);
    slot->easy = curl_easy_init();
    if (slot->easy == nullptr) throw std::bad_alloc();
    // A whole file resumes at the position given to configureDownload; an item with an offset
    // passes 0, as its range below already skips the bytes on disk. PIPEWAIT lets a transfer wait
    // to share a connection being set up instead of opening another.
    bool ok =
        configureDownload(slot->easy, item.url, caBundle_, timeouts_, item.offset ? 0 : status.st_size) &&
        curl_easy_setopt(slot->easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS) == CURLE_OK &&
        curl_easy_setopt(slot->easy, CURLOPT_PIPEWAIT, 1L) == CURLE_OK &&
        curl_easy_setopt(slot->easy, CURLOPT_WRITEFUNCTION, &ObjectFetch::receive) == CURLE_OK &&
        curl_easy_setopt(slot->easy, CURLOPT_WRITEDATA, slot.get()) == CURLE_OK &&
        curl_easy_setopt(slot->easy, CURLOPT_PRIVATE, slot.get()) == CURLE_OK;
    if (ok && item.offset) {
      // Both ends of an HTTP range are inclusive: offset 1000 and 500 bytes, with 200 on disk, ask
      // for 1200-1499.
      const std::string range =
          std::to_string(*item.offset + status.st_size) + "-" + std::to_string(*item.offset + item.bytes - 1);
      ok = curl_easy_setopt(slot->easy, CURLOPT_RANGE, range.c_str()) == CURLE_OK;
    }
    // The unique_ptr still owns the slot here, so only the easy handle is freed by hand.
    if (!ok) {
      curl_easy_cleanup(slot->easy);
      failure_ = "cannot set up the transfer of " + item.url;
      return false;
    }
    curl_multi_add_handle(multi_, slot->easy);
    active_.push_back(slot.release());
    return true;
  }
  // Running out of items is no failure, so run may call this more often than there are items.
  return true;
}

// Ends one transfer; true when its part file is complete.
bool ObjectFetch::finish(CURL* easy, CURLcode result) {
  Slot* slot = nullptr;
  // Both values are read before the cleanup, which frees the handle they come from.
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &slot);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &slot->httpStatus);
  curl_multi_remove_handle(multi_, easy);
  curl_easy_cleanup(easy);
  std::erase(active_, slot);
  std::unique_ptr<Slot> owned(slot);
  const Item& item = items_[slot->index];
  // The flags are tested before the result: a short count from receive makes curl report a mere
  // write error, which would hide the real cause.
  if (slot->notTheRange) {
    failure_ = item.url + " did not answer with the range asked for";
  } else if (slot->exceeded) {
    failure_ = item.url + " is larger than its object";
  } else if (slot->writeFailed) {
    failure_ = "cannot write " + item.file;
  } else if (result != CURLE_OK) {
    failure_ = item.url + ": " + curl_easy_strerror(result);
    if (slot->httpStatus != 0) failure_ += ", HTTP status " + std::to_string(slot->httpStatus);
  } else if (onDisk_[slot->index] != item.bytes) {
    failure_ = item.url + " ended early";
  } else {
    return true;
  }
  return false;
}

ObjectFetch::Outcome ObjectFetch::run(std::chrono::milliseconds tick, const std::function<void()>& onTick) {
  for (int i = 0; i < parallelConnections; ++i) {
    if (!startNext()) return Outcome::failed;
  }
  onTick();
  auto nextTick = std::chrono::steady_clock::now() + tick;
  while (!active_.empty()) {
    if (cancelled_) return Outcome::cancelled;
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) {
      failure_ = "the transfers stopped";
      return Outcome::failed;
    }
    int pending = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &pending)) {
      if (message->msg != CURLMSG_DONE) continue;
      // Handle and result are passed by value, because the message does not survive the handle's
      // removal in finish.
      if (!finish(message->easy_handle, message->data.result)) return Outcome::failed;
    }
    // Topped up to what the connections carry, once their version is known.
    const int wanted = inFlight();
    // Without the test of next_ this would loop forever once the items run out, as startNext then
    // returns true and adds nothing.
    while (static_cast<int>(active_.size()) < wanted && next_ < items_.size()) {
      if (!startNext()) return Outcome::failed;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= nextTick) {
      onTick();
      nextTick = now + tick;
    }
    if (active_.empty()) break;
    // The cast truncates, so less than a millisecond left becomes 0; the minimum of 1 below keeps
    // the loop from spinning until the tick is due.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - now);
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::max<std::int64_t>(wait.count(), 1)), nullptr);
  }
  // A cancel during the last pass, or with nothing to fetch, is seen only here.
  if (cancelled_) return Outcome::cancelled;
  onTick();
  return Outcome::complete;
}

std::size_t ObjectFetch::receive(char* data, std::size_t size, std::size_t count, void* opaque) noexcept {
  auto* slot = static_cast<Slot*>(opaque);
  ObjectFetch& fetch = *slot->owner;
  if (!slot->answered) {
    slot->answered = true;
    long version = 0;
    if (curl_easy_getinfo(slot->easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
        version >= CURL_HTTP_VERSION_2_0)
      fetch.multiplexed_ = true;
    // A server that ignores the range sends the whole file with 200: those are not the bytes asked for.
    long status = 0;
    if (fetch.items_[slot->index].offset &&
        (curl_easy_getinfo(slot->easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 206)) {
      slot->notTheRange = true;
      // Taking nothing ends the transfer before a byte of the wrong content reaches the part file.
      return 0;
    }
  }
  std::int64_t& onDisk = fetch.onDisk_[slot->index];
  std::size_t length = size * count;
  // With 900 of 1000 bytes on disk and a chunk of 300, room is 100: those are written, exceeded is
  // set, and returning 100 ends the transfer.
  auto room = static_cast<std::size_t>(std::max<std::int64_t>(fetch.items_[slot->index].bytes - onDisk, 0));
  std::size_t accepted = std::min(length, room);
  if (accepted < length) slot->exceeded = true;
  std::size_t written = 0;
  while (written < accepted) {
    ssize_t n = ::write(slot->fd.get(), data + written, accepted - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      slot->writeFailed = true;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // Bytes written before a failed write count too, so the entry keeps matching what was appended.
  onDisk += static_cast<std::int64_t>(written);
  // Anything short of the whole chunk ends the transfer.
  return written;
}

}  // namespace zolta
