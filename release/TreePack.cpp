#include "release/TreePack.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <vector>

#include "install/PackParts.h"
#include "install/TreeAssembly.h"
#include "payload/Digest.h"
#include "payload/TreePackFile.h"
#include "platform/Error.h"
#include "platform/Files.h"
#include "platform/MappedFile.h"
#include "platform/UniqueFd.h"

namespace zolta {

namespace {

struct SourcedPart {
  TreePackPart part;
  std::string file;  // the published object or patch whose bytes the part is
};

// The parts of the pack for copies holding `held`, each with the published object or patch it is.
std::vector<SourcedPart> partsFor(const std::set<std::string>& held, const PackSources& sources) {
  std::vector<SourcedPart> parts;
  for (TreePackPart& part : packLayout(sources.order, sources.contents, held, 0)) {
    std::string file = part.base ? joinPath(sources.output.patches, *part.base + "-" + part.content)
                                 : joinPath(sources.output.objects, part.content);
    part.sha256 = digest(file);
    parts.push_back({std::move(part), std::move(file)});
  }
  return parts;
}

// Appends the file at `path` to `out`, a run at a time through a buffer of a fixed size: a mapping of it
// all would leave the whole file resident.
void append(int out, const std::string& path) {
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) throw posixError(errno, path);
  constexpr std::size_t run = std::size_t{1} << 20;
  const auto buffer = std::make_unique_for_overwrite<char[]>(run);
  for (;;) {
    const ssize_t count = ::read(in.get(), buffer.get(), run);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw posixError(errno, path);
    if (count == 0) return;
    writeAll(out, {buffer.get(), static_cast<std::size_t>(count)}, path);
  }
}

// Reads the pack at `file` back as an installer does and applies every part, each against the earlier
// release's file that holds its base, into scratch files beside it.
void provePack(const std::string& file, const PublishedPack& pack, const std::string& earlier,
               const std::map<std::string, std::string>& pathOf,
               const std::map<std::string, TreeContent>& contents) {
  UniqueFd in(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) throw posixError(errno, file);
  std::optional<TreePackTable> table = readPackTable(in.get(), pack.tableBytes, pack.tableSha256);
  if (!table || table->end(pack.tableBytes) != pack.bytes)
    throw TreeRefused(lastComponent(file) + ": its table does not describe it");
  const UniqueFd folder = openAssemblyFolder(parentPath(file));
  const std::string scratch = lastComponent(file) + ".check";
  for (const TreePackPart& part : table->parts) {
    if (!holdsPackPart(in.get(), part.offset, part))
      throw TreeRefused(lastComponent(file) + ": a part does not hold its bytes");
    std::optional<MappedFile> base;
    if (part.base) base.emplace(joinPath(earlier, pathOf.at(*part.base)), zstdReferenceLimit);
    ::unlinkat(folder.get(), scratch.c_str(), 0);
    const bool applied =
        unpackVerified(fileRangeInput(in.get(), part.offset, part.bytes), folder.get(), scratch, part.content,
                       contents.at(part.content).bytes, false, base ? base->bytes() : std::string_view())
            .has_value();
    ::unlinkat(folder.get(), scratch.c_str(), 0);
    if (!applied)
      throw TreeRefused(lastComponent(file) + ": the part for " + part.content + " does not give it");
  }
}

}  // namespace

std::optional<PublishedPack> publishPack(const std::string& earlier, const CodeResources& record,
                                         const PackSources& sources) {
  std::set<std::string> held;
  std::map<std::string, std::string> pathOf;  // a file of the earlier release holding each content
  for (const auto& [path, entry] : record.entries) {
    if (entry.kind != ResourceEntry::Kind::file) continue;
    held.insert(entry.sha256);
    pathOf.emplace(entry.sha256, path);
  }
  std::vector<SourcedPart> parts = partsFor(held, sources);
  if (parts.empty()) return std::nullopt;

  TreePackTable table;
  for (const SourcedPart& sourced : parts) table.parts.push_back(sourced.part);
  const std::string tableFile = encodeTreePackTable(table);
  PublishedPack pack{{},
                     static_cast<std::int64_t>(tableFile.size()),
                     sha256Hex(tableFile),
                     static_cast<std::int64_t>(tableFile.size())};
  for (const SourcedPart& sourced : parts) pack.bytes += sourced.part.bytes;
  if (pack.bytes >= sources.output.imageBytes) return std::nullopt;
  pack.name = pack.tableSha256;

  createDirectories(sources.output.packs);
  const std::string file = joinPath(sources.output.packs, pack.name);
  const std::string temporary = file + ".tmp";
  ::unlink(temporary.c_str());
  {
    UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out) throw posixError(errno, temporary);
    writeAll(out.get(), tableFile, temporary);
    for (const SourcedPart& sourced : parts) append(out.get(), sourced.file);
    if (::fsync(out.get()) != 0) throw posixError(errno, temporary);
  }
  try {
    provePack(temporary, pack, earlier, pathOf, sources.contents);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) throw posixError(errno, file);
  return pack;
}

}  // namespace zolta
