/*
 * Writes and reads the JSON record of a bundle's objects. Writing builds a JSON tree and dumps it.
 * Reading feeds the text through an event parser into a state machine that accepts a single shape,
 * checks paths, digests and limits as their events arrive, and adds an entry to the record when
 * that entry's object closes. The first refused event stops the parser, and its reason becomes the
 * text of the SignatureRefused that is thrown; a record is handed out only once the outermost
 * object has closed.
 */
#include "platform/CodeResources.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <set>

namespace zolta {
namespace {

using nlohmann::json;

// Upper-case digits are refused, so that a digest has one spelling and entries can be compared as
// text.
bool isLowerHexDigest(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::size_t componentCount(std::string_view path) {
  return std::count(path.begin(), path.end(), '/') + 1;
}

// The character after the prefix must be a slash, so that a sibling such as
// Contents/_CodeSignatureOld does not count as inside.
bool insideSignatureFolder(std::string_view path) {
  return path == signatureFolder ||
         (path.size() > signatureFolder.size() && path.substr(0, signatureFolder.size()) == signatureFolder &&
          path[signatureFolder.size()] == '/');
}

// Reads the record event by event, so that memory stays proportional to the entries it accepts, and refuses
// anything outside the one shape the format has.
class RecordReader : public nlohmann::json_sax<json> {
 public:
  // Keeps a reference, so the limits must outlive the reader.
  explicit RecordReader(const ResourceLimits& limits) : limits_(limits) {}

  CodeResources take() { return std::move(record_); }
  const std::string& problem() const { return problem_; }
  bool complete() const { return state_ == State::done; }

  // Returning false from an event handler stops the parser, so the first refusal ends the reading.
  bool null() override { return refuse("unexpected null"); }
  bool boolean(bool value) override {
    if (state_ != State::entryValue || field_ != "executable") return refuse("unexpected boolean");
    executable_ = value;
    state_ = State::entry;
    return true;
  }
  bool number_integer(number_integer_t) override { return refuse("unexpected number"); }
  bool number_unsigned(number_unsigned_t) override { return refuse("unexpected number"); }
  bool number_float(number_float_t, const string_t&) override { return refuse("unexpected number"); }
  bool binary(binary_t&) override { return refuse("unexpected binary value"); }
  bool start_array(std::size_t) override { return refuse("unexpected array"); }
  bool end_array() override { return refuse("unexpected array"); }

  bool string(string_t& value) override {
    if (state_ == State::topValue && field_ == "identifier") {
      if (value.empty() || value.size() > limits_.identifierBytes)
        return refuse("identifier empty or too long");
      record_.identifier = std::move(value);
      state_ = State::top;
      return true;
    }
    if (state_ != State::entryValue) return refuse("unexpected string");
    // Stored without a check of its value: fields may come in any order, so finishEntry judges the
    // type together with the fields that go with it.
    if (field_ == "type") {
      type_ = std::move(value);
    } else if (field_ == "sha256") {
      if (!isLowerHexDigest(value)) return refuse("malformed digest for " + path_);
      sha256_ = std::move(value);
    } else if (field_ == "target") {
      if (value.empty() || value.size() > limits_.linkTargetBytes)
        return refuse("bad link target for " + path_);
      target_ = std::move(value);
    } else {
      return refuse("unexpected string");
    }
    state_ = State::entry;
    return true;
  }

  bool start_object(std::size_t) override {
    switch (state_) {
      case State::start:
        state_ = State::top;
        return true;
      case State::topValue:
        if (field_ != "entries") return refuse("unexpected object");
        state_ = State::entries;
        return true;
      // Clears what the previous entry left, which would otherwise read as duplicate fields of
      // this one.
      case State::entryObject:
        type_.reset();
        sha256_.reset();
        executable_.reset();
        target_.reset();
        state_ = State::entry;
        return true;
      default:
        return refuse("unexpected object");
    }
  }

  bool key(string_t& name) override {
    switch (state_) {
      case State::top:
        if (name != "identifier" && name != "entries") return refuse("unknown key " + name);
        if (!seenTopKeys_.insert(name).second) return refuse("duplicate key " + name);
        field_ = std::move(name);
        state_ = State::topValue;
        return true;
      case State::entries:
        // Tested before the entry is read: with a limit of 500,000, the key after that many
        // entries is refused at once.
        if (record_.entries.size() >= limits_.entries) return refuse("too many entries");
        if (name.size() > limits_.pathBytes || !isBundleRelativePath(name) ||
            componentCount(name) > limits_.pathComponents) {
          return refuse("bad entry path " + name);
        }
        if (insideSignatureFolder(name)) return refuse("entry inside the signature folder " + name);
        if (record_.entries.count(name) != 0) return refuse("duplicate entry " + name);
        path_ = std::move(name);
        state_ = State::entryObject;
        return true;
      case State::entry: {
        bool known = name == "type" || name == "sha256" || name == "executable" || name == "target";
        // A field counts as seen once its optional holds a value, so an `executable` of false is
        // still caught when repeated.
        bool seen = (name == "type" && type_) || (name == "sha256" && sha256_) ||
                    (name == "executable" && executable_) || (name == "target" && target_);
        if (!known || seen) return refuse("unknown or duplicate field " + name + " of " + path_);
        field_ = std::move(name);
        state_ = State::entryValue;
        return true;
      }
      default:
        return refuse("unexpected key");
    }
  }

  // Objects close from the inside out: an entry returns to entries, entries to top, and top to
  // done.
  bool end_object() override {
    switch (state_) {
      case State::entry:
        return finishEntry();
      case State::entries:
        state_ = State::top;
        return true;
      case State::top:
        if (seenTopKeys_.size() != 2) return refuse("identifier or entries missing");
        state_ = State::done;
        return true;
      default:
        return refuse("unexpected end of object");
    }
  }

  // Text after the closing brace ends here too, which takes the state from done to failed.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    return refuse("not valid JSON at byte " + std::to_string(position));
  }

 private:
  // topValue and entryValue wait for the value of the key in field_, entryObject for the object
  // that belongs to path_; after failed, no event is accepted.
  enum class State { start, top, topValue, entries, entryObject, entry, entryValue, done, failed };

  bool refuse(std::string problem) {
    if (problem_.empty()) problem_ = std::move(problem);
    state_ = State::failed;
    return false;
  }

  // An empty optional equals no text, so a missing type matches no branch. Fields of another kind
  // are refused as well: a folder with a sha256 is malformed.
  bool finishEntry() {
    ResourceEntry entry;
    if (type_ == "file" && sha256_ && executable_ && !target_) {
      entry.kind = ResourceEntry::Kind::file;
      entry.sha256 = *sha256_;
      entry.executable = *executable_;
    } else if (type_ == "folder" && !sha256_ && !executable_ && !target_) {
      entry.kind = ResourceEntry::Kind::folder;
    } else if (type_ == "link" && !sha256_ && !executable_ && target_) {
      entry.kind = ResourceEntry::Kind::link;
      entry.target = *target_;
    } else {
      return refuse("malformed entry " + path_);
    }
    record_.entries.emplace(std::move(path_), std::move(entry));
    state_ = State::entries;
    return true;
  }

  const ResourceLimits& limits_;
  CodeResources record_;
  State state_ = State::start;
  std::string problem_;
  std::string field_;
  std::string path_;
  std::set<std::string> seenTopKeys_;
  std::optional<std::string> type_, sha256_, target_;
  std::optional<bool> executable_;
};

}  // namespace

// Walks the components between slashes. A leading slash gives an empty first component, "a//b" an
// empty second and "a/" an empty last one, so one test covers them all. A NUL is refused because
// it would end the path early in system calls.
bool isBundleRelativePath(std::string_view path) {
  if (path.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string_view component =
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (component.empty() || component == "." || component == ".." ||
        component.find('\0') != std::string_view::npos) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string serializeCodeResources(const CodeResources& record) {
  // Starts as an object, since a record without entries would otherwise be written as null, which
  // the reader refuses.
  json entries = json::object();
  for (const auto& [path, entry] : record.entries) {
    switch (entry.kind) {
      case ResourceEntry::Kind::file:
        entries[path] = {{"type", "file"}, {"sha256", entry.sha256}, {"executable", entry.executable}};
        break;
      case ResourceEntry::Kind::folder:
        entries[path] = {{"type", "folder"}};
        break;
      case ResourceEntry::Kind::link:
        entries[path] = {{"type", "link"}, {"target", entry.target}};
        break;
    }
  }
  json document = {{"identifier", record.identifier}, {"entries", std::move(entries)}};
  try {
    // The library keeps object keys sorted, and dump without an indent adds no white space, so
    // equal records give equal bytes. It throws type_error on invalid UTF-8.
    return document.dump();
  } catch (const json::type_error&) {
    throw SignatureRefused("a file name, link target or identifier is not valid UTF-8");
  }
}

CodeResources parseCodeResources(std::string_view text, const ResourceLimits& limits) {
  // Comes before the parser, so an oversized text is refused without reading any of it.
  if (text.size() > limits.recordBytes) throw SignatureRefused("CodeResources is larger than allowed");
  RecordReader reader(limits);
  bool parsed = json::sax_parse(text.begin(), text.end(), &reader);
  if (!parsed || !reader.complete()) {
    throw SignatureRefused("CodeResources is malformed: " +
                           (reader.problem().empty() ? std::string("incomplete") : reader.problem()));
  }
  return reader.take();
}

}  // namespace zolta
