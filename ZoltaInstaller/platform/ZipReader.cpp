/*
 * Reads a zip archive through libzip, with a second, direct pass over its central directory for
 * the raw member names. The constructor opens the archive, then parses the end record and each
 * central record, and insists that both readings count the same members. From then on one index
 * selects a member in libzip and its raw name alike. Listing combines the two sources, while
 * content is decompressed on demand through an entry handle that closes itself.
 */
#include "platform/ZipReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/UniqueFd.h"
#include "platform/Utf8.h"

namespace zolta {

namespace {

struct FileCloser {
  void operator()(zip_file_t* file) const noexcept { zip_fclose(file); }
};
using OpenEntry = std::unique_ptr<zip_file_t, FileCloser>;

[[noreturn]] void throwArchiveError(zip_t* archive, const std::string& what) {
  throw ZipReadError(what + ": " + zip_strerror(archive));
}

// The returned handle must be gone before the archive is discarded; the callers keep it local to
// one method.
OpenEntry openEntry(zip_t* archive, std::uint64_t index) {
  OpenEntry file(zip_fopen_index(archive, index, 0));
  if (!file) throwArchiveError(archive, "cannot open entry");
  return file;
}

// Entries made on Unix (macOS's tools write the same host) keep st_mode in the high half of the external
// attributes; anything else says nothing about links or permissions.
void describeMode(zip_t* archive, std::uint64_t index, ZipEntry& entry) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  entry.kind = ZipEntryKind::unlisted;
  entry.permissions = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) {
    throwArchiveError(archive, "cannot read attributes");
  }
  if (system != ZIP_OPSYS_UNIX) return;
  // For attributes 0x81ED0000 the mode is 0x81ED, octal 100755: a regular file with permissions
  // 0755.
  const auto mode = static_cast<mode_t>(attributes >> 16);
  if (S_ISDIR(mode)) {
    entry.kind = ZipEntryKind::directory;
  } else if (S_ISLNK(mode)) {
    entry.kind = ZipEntryKind::symbolicLink;
  } else if (S_ISREG(mode)) {
    entry.kind = ZipEntryKind::regularFile;
  } else {
    // Other types, such as devices, sockets or a mode of 0, stay unlisted with permissions 0.
    return;
  }
  entry.permissions = mode & 07777;
}

// Reads a little-endian number of `width` bytes, starting from its last, most significant byte: 50
// 4B 01 02 gives 0x02014B50. The range check turns a cut-off record into an error instead of a
// read past the end.
std::uint64_t little(const std::string& bytes, std::size_t at, int width) {
  if (at + static_cast<std::size_t>(width) > bytes.size()) throw ZipReadError("truncated central directory");
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

std::string readAt(int fd, std::uint64_t offset, std::uint64_t length) {
  // Checked before the allocation below, as the length can come from the archive's own fields.
  if (length > (std::uint64_t{1} << 32)) throw ZipReadError("central directory too large");
  std::string bytes(static_cast<std::size_t>(length), '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t count =
        ::pread(fd, bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(offset + filled));
    if (count < 0 && errno == EINTR) continue;
    // A count of 0 means the file ends before the requested range does, which is a failure just
    // like a read error.
    if (count <= 0) throw ZipReadError("cannot read archive");
    filled += static_cast<std::size_t>(count);
  }
  return bytes;
}

// The member names exactly as the central directory records store them. libzip hands out names as C strings
// and turns a NUL inside a name into a space; the checks must see the NUL, so such a name is taken from the
// record itself.
std::vector<std::string> storedNames(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status;
  if (!fd || ::fstat(fd.get(), &status) != 0) throw ZipReadError("cannot open archive");
  const auto size = static_cast<std::uint64_t>(status.st_size);
  // The end record takes 22 bytes and may be followed by a comment of up to 65535; the 20 more
  // keep the zip64 locator, which sits just before the record, within the tail. A smaller file is
  // read whole.
  const std::uint64_t tailLength = std::min<std::uint64_t>(size, 22 + 65535 + 20);
  const std::string tail = readAt(fd.get(), size - tailLength, tailLength);
  // Searched from the back, since the record lies at the end. The length is passed along with the
  // signature, as in the ones below.
  const std::size_t end = tail.rfind(std::string("PK\5\6", 4));
  if (end == std::string::npos) throw ZipReadError("no end of central directory");
  std::uint64_t count = little(tail, end + 10, 2);
  std::uint64_t length = little(tail, end + 12, 4);
  std::uint64_t offset = little(tail, end + 16, 4);
  // A field filled with ones says that its real value is in the zip64 end record. One such field
  // is enough to take all three from there.
  if (count == 0xFFFF || length == 0xFFFFFFFF || offset == 0xFFFFFFFF) {
    if (end < 20 || tail.compare(end - 20, 4, std::string("PK\6\7", 4)) != 0)
      throw ZipReadError("no zip64 locator");
    // The locator holds the zip64 end record's offset at byte 8; 56 bytes are that record's fixed
    // part.
    const std::string record = readAt(fd.get(), little(tail, end - 20 + 8, 8), 56);
    if (record.compare(0, 4, std::string("PK\6\6", 4)) != 0) throw ZipReadError("no zip64 end record");
    count = little(record, 32, 8);
    length = little(record, 40, 8);
    offset = little(record, 48, 8);
  }
  // The declared place of the directory is outside input: it must lie within the file before it is read,
  // or a tiny archive could make us allocate gigabytes.
  if (offset > size || length > size - offset) throw ZipReadError("central directory outside the archive");
  const std::string directory = readAt(fd.get(), offset, length);
  std::vector<std::string> names;
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (little(directory, at, 4) != 0x02014b50) throw ZipReadError("bad central record");
    const auto nameLength = static_cast<std::size_t>(little(directory, at + 28, 2));
    const auto extraLength = static_cast<std::size_t>(little(directory, at + 30, 2));
    const auto commentLength = static_cast<std::size_t>(little(directory, at + 32, 2));
    // substr would silently shorten a name that runs past the end, so its extent is checked first.
    if (at + 46 + nameLength > directory.size()) throw ZipReadError("truncated central directory");
    names.push_back(directory.substr(at + 46, nameLength));
    // A record is 46 fixed bytes, then name, extra field and comment: with lengths 5, 4 and 0 the
    // next one starts 55 bytes on.
    at += 46 + nameLength + extraLength + commentLength;
  }
  return names;
}

}  // namespace

ZipReader::ZipReader(const std::string& archive) {
  // Opened from a stream rather than a path: libzip checks its source's status for every record while it
  // reads the central directory, and fstat is far cheaper than a path lookup on 100,000 records.
  FILE* stream = std::fopen(archive.c_str(), "rbe");
  if (stream == nullptr) throw ZipReadError("cannot open " + archive + ": " + std::strerror(errno));
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_filep_create(stream, 0, -1, &error);
  if (source == nullptr) {
    // Without a source the stream still belongs to this constructor; once created, the source owns
    // and closes it.
    std::fclose(stream);
    zip_error_fini(&error);
    throw ZipReadError("cannot read " + archive);
  }
  archive_ = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive_ == nullptr) {
    // A failed open leaves the source with the caller, so it is freed here.
    zip_source_free(source);
    // Copied before zip_error_fini, which may release the text.
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw ZipReadError("cannot open " + archive + ": " + text);
  }
  zip_error_fini(&error);
  const zip_int64_t count = zip_get_num_entries(archive_, 0);
  if (count < 0) {
    zip_discard(archive_);
    throw ZipReadError("cannot count entries of " + archive);
  }
  count_ = static_cast<std::uint64_t>(count);
  try {
    names_ = storedNames(archive);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so each failure from
    // here on discards the archive itself.
    zip_discard(archive_);
    throw;
  }
  // entries() looks up names_ by libzip's index, which is in range only if both counts agree.
  if (names_.size() != count_) {
    zip_discard(archive_);
    throw ZipReadError("central directory disagrees with libzip: " + archive);
  }
}

ZipReader::~ZipReader() {
  // Closes the archive without writing anything back.
  zip_discard(archive_);
}

std::vector<ZipEntry> ZipReader::entries() const {
  std::vector<ZipEntry> result;
  result.reserve(count_);
  for (std::uint64_t index = 0; index < count_; ++index) {
    zip_stat_t status;
    zip_stat_init(&status);
    // The raw flag asks for the name's bytes as stored, without libzip's guess at their encoding;
    // ill-formed UTF-8 is replaced below.
    if (zip_stat_index(archive_, index, ZIP_FL_ENC_RAW, &status) != 0 ||
        (status.valid & ZIP_STAT_NAME) == 0) {
      throwArchiveError(archive_, "cannot read entry");
    }
    const bool holdsNul = names_[index].find('\0') != std::string::npos;
    ZipEntry entry;
    entry.name = replacingInvalidUtf8(holdsNul ? names_[index] : std::string(status.name));
    // A size libzip does not know is reported as 0, the same as for an empty member.
    entry.declaredSize = (status.valid & ZIP_STAT_SIZE) != 0 ? status.size : 0;
    describeMode(archive_, index, entry);
    result.push_back(std::move(entry));
  }
  return result;
}

// A longer member is cut at `limit` without an error, and a shorter one gives a string of its real
// length. The buffer is allocated at the full limit up front, so the limit also sets the memory
// used.
std::string ZipReader::readContent(std::uint64_t index, std::size_t limit) const {
  OpenEntry file = openEntry(archive_, index);
  std::string content(limit, '\0');
  std::size_t filled = 0;
  while (filled < limit) {
    const zip_int64_t count = zip_fread(file.get(), content.data() + filled, limit - filled);
    if (count < 0) throwArchiveError(archive_, "cannot read entry");
    // Zero marks the end of the member; fewer bytes than asked for do not, so the loop reads on.
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  content.resize(filled);
  return content;
}

void ZipReader::streamContent(std::uint64_t index, const std::function<void(std::string_view)>& sink) const {
  OpenEntry file = openEntry(archive_, index);
  constexpr std::size_t chunk = 256 * 1024;
  const auto buffer = std::make_unique<char[]>(chunk);
  for (;;) {
    const zip_int64_t count = zip_fread(file.get(), buffer.get(), chunk);
    if (count < 0) throwArchiveError(archive_, "cannot read entry");
    if (count == 0) return;
    // The view points into the buffer that the next read overwrites, so a sink must copy what it
    // wants to keep. An empty member never reaches the sink, and an exception from the sink ends
    // the reading and closes the entry.
    sink(std::string_view(buffer.get(), static_cast<std::size_t>(count)));
  }
}

}  // namespace zolta
