/*
 * Unpacks a compressed tar file in two passes over it. The first, checkAll, reads only the
 * headers, puts each through refusalFor and then looks for entries placed beneath links, so a
 * refused archive leaves nothing on disk. The second, in extractArchive, opens the file again and
 * writes each entry under the destination. It does not repeat those checks, so the file must stay
 * unchanged between the passes. Failures come back as text for the caller, and an empty optional
 * means success.
 */
#include "platform/updates/archive_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <set>
#include <vector>

namespace pindrel::platform::updates {
namespace {

// Splits at slashes and drops empty and "." parts, so "a//b/./c/" gives a, b, c. ".." is kept for
// the callers to judge. The parts are views into `path`, which must outlive them.
std::vector<std::string_view> componentsOf(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// Why `path` cannot stand for an entry inside `topFolder`.
std::optional<std::string> pathRefusal(std::string_view path, std::string_view topFolder) {
  if (path.empty()) return "an entry without a name";
  if (path.front() == '/') return "an absolute path";
  const auto parts = componentsOf(path);
  for (const auto part : parts) {
    if (part == "..") return "a path with \"..\"";
  }
  // The first part must equal the top folder's whole name, so a sibling whose name merely starts
  // the same way is refused.
  if (parts.empty() || parts.front() != topFolder) return "a path outside \"" + std::string(topFolder) + "\"";
  return std::nullopt;
}

std::string quotedPath(std::string_view path) { return "\"" + std::string(path) + "\""; }

// Entries as libarchive reads them, one pass, without their data.
using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;

Reader openReader(const std::filesystem::path& file, std::string& error) {
  Reader reader(archive_read_new(), &archive_read_free);
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_filename(reader.get(), file.c_str(), 64 * 1024) != ARCHIVE_OK) {
    // The text belongs to the reader, so it is copied before the reader is freed on return.
    error = std::string("cannot open the archive: ") + archive_error_string(reader.get());
    return Reader(nullptr, &archive_read_free);
  }
  return reader;
}

EntryKind kindOf(archive_entry* entry) {
  // Tested before the file type, because a tar hard link can also report itself as a regular file.
  if (archive_entry_hardlink(entry) != nullptr) return EntryKind::hardlink;
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG: return EntryKind::file;
    case AE_IFDIR: return EntryKind::directory;
    case AE_IFLNK: return EntryKind::symlink;
    default: return EntryKind::other;
  }
}

ArchiveEntryInfo infoOf(archive_entry* entry) {
  ArchiveEntryInfo info;
  const char* path = archive_entry_pathname(entry);
  // A missing name becomes an empty one, which pathRefusal turns down; extractArchive can
  // therefore build a string from the name without a null test.
  info.path = path != nullptr ? path : "";
  info.kind = kindOf(entry);
  if (info.kind == EntryKind::symlink) {
    const char* target = archive_entry_symlink(entry);
    info.linkTarget = target != nullptr ? target : "";
  } else if (info.kind == EntryKind::hardlink) {
    info.linkTarget = archive_entry_hardlink(entry);
  }
  return info;
}

// Gives equal paths one spelling, so that "top/./a" and "top/a/" are the same key when entries are
// compared with links.
std::string normalised(std::string_view path) {
  std::string joined;
  for (const auto part : componentsOf(path)) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined;
}

// First pass: every entry checked, and no entry inside a path the archive makes a link.
std::optional<std::string> checkAll(const std::filesystem::path& file, std::string_view topFolder) {
  std::string error;
  Reader reader = openReader(file, error);
  if (!reader) return error;
  std::vector<std::string> paths;
  std::set<std::string> links;
  archive_entry* entry = nullptr;
  int status = ARCHIVE_OK;
  while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
    const ArchiveEntryInfo info = infoOf(entry);
    if (auto refusal = refusalFor(info, topFolder)) return refusal;
    paths.push_back(normalised(info.path));
    if (info.kind == EntryKind::symlink) links.insert(normalised(info.path));
  }
  // Only the end of the archive is a good finish; a header read with a mere warning also ends the
  // loop and counts as damage.
  if (status != ARCHIVE_EOF) {
    return std::string("the archive is damaged: ") + archive_error_string(reader.get());
  }
  if (paths.empty()) return std::string("the archive is empty");
  // Done after the loop because a link may come later in the archive than an entry beneath it. For
  // "top/a/b" the prefixes "top" and "top/a" are looked up, but not the full path, so a link does
  // not refuse itself.
  for (const std::string& path : paths) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      if (links.count(path.substr(0, slash)) != 0) {
        return "the archive holds " + quotedPath(path) + ", inside a link";
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> refusalFor(const ArchiveEntryInfo& entry, std::string_view topFolder) {
  const auto refuse = [&](const std::string& why) {
    return "the archive holds " + why + " (" + quotedPath(entry.path) + ")";
  };
  if (auto why = pathRefusal(entry.path, topFolder)) return refuse(*why);
  switch (entry.kind) {
    case EntryKind::file:
    case EntryKind::directory:
      return std::nullopt;
    case EntryKind::other:
      return refuse("a device, pipe or socket");
    case EntryKind::hardlink:
      // A hard link names its target from the archive's root, as an entry's own path does, so the
      // same test fits; a symbolic link's target starts from the link's folder.
      if (pathRefusal(entry.linkTarget, topFolder)) return refuse("a hard link leaving the folder");
      return std::nullopt;
    case EntryKind::symlink: {
      const std::string_view target = entry.linkTarget;
      if (target.empty() || target.front() == '/') return refuse("a link to an absolute path");
      // Where the link stands: its folder's depth below the top folder's parent.
      auto depth = static_cast<long>(componentsOf(entry.path).size()) - 1;
      bool descending = false;
      for (const auto part : componentsOf(target)) {
        if (part == "..") {
          // After a step down, ".." would be taken from wherever a link led: refuse it.
          if (descending) return refuse("a link leaving the folder");
          if (--depth < 1) return refuse("a link leaving the folder");
        } else {
          descending = true;
        }
      }
      return std::nullopt;
    }
  }
  return refuse("an entry of unknown kind");
}

std::optional<std::string> extractArchive(const std::filesystem::path& file,
                                          const std::filesystem::path& destination,
                                          std::string_view topFolder,
                                          const std::function<void(double)>& progress) {
  if (auto refusal = checkAll(file, topFolder)) return refusal;

  std::error_code sizeError;
  // An unknown size is not a failure: it only silences the progress reports inside the loop.
  const auto total = std::filesystem::file_size(file, sizeError);
  std::string error;
  Reader reader = openReader(file, error);
  if (!reader) return error;
  const std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_disk_new(),
                                                                       &archive_write_free);
  // The names written are prefixed with the destination, which may be absolute, so libarchive's
  // option to refuse absolute paths would not fit here.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_NO_OVERWRITE);
  archive_entry* entry = nullptr;
  int status = ARCHIVE_OK;
  while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
    // Copied before the entry is renamed, so that messages show the path as the archive has it.
    const std::string path = archive_entry_pathname(entry);
    archive_entry_set_pathname(entry, (destination / path).c_str());
    // A hard link's target must move under the destination along with the names; a symbolic link's
    // target is relative to the link and stays as it is.
    if (const char* hardlink = archive_entry_hardlink(entry)) {
      archive_entry_set_hardlink(entry, (destination / hardlink).c_str());
    }
    // Keeps only the read, write and execute bits: 04755 becomes 0755.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      return "cannot unpack " + quotedPath(path) + ": " + archive_error_string(writer.get());
    }
    if (archive_entry_size(entry) > 0 && archive_entry_filetype(entry) == AE_IFREG) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int read = ARCHIVE_OK;
      while ((read = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
        // The offset is passed on so that gaps in a sparse file stay in place.
        if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
          return "cannot unpack " + quotedPath(path) + ": " + archive_error_string(writer.get());
        }
      }
      if (read != ARCHIVE_EOF) {
        return std::string("the archive is damaged: ") + archive_error_string(reader.get());
      }
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
      return "cannot unpack " + quotedPath(path) + ": " + archive_error_string(writer.get());
    }
    if (progress && !sizeError && total > 0) {
      // Filter -1 counts the compressed bytes taken from the file, the same measure as its size on
      // disk.
      const auto read = static_cast<double>(archive_filter_bytes(reader.get(), -1));
      progress(std::min(1.0, read / static_cast<double>(total)));
    }
  }
  if (status != ARCHIVE_EOF) {
    return std::string("the archive is damaged: ") + archive_error_string(reader.get());
  }
  // libarchive sets some folder times and permissions only on closing, so the result is not
  // complete until this succeeds.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    return std::string("cannot finish unpacking: ") + archive_error_string(writer.get());
  }
  if (progress) progress(1.0);
  return std::nullopt;
}

}  // namespace pindrel::platform::updates
