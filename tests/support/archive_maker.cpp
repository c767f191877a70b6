/*
 * Produces the application folder that tests install or update, either as tar entries or straight
 * on disk. appFolderEntries builds a plain list in memory, which a test can alter before
 * writeTarGz packs it through libarchive, while makeAppFolder writes ordinary files. The two
 * layouts are kept in step by hand: the archive form also carries a "current" symlink and takes
 * the identifier as an argument, whereas the disk form has a fixed identifier and no link.
 */
#include "support/archive_maker.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pindrel::testing {
namespace fs = std::filesystem;

// Paths, modes and link targets go into the archive just as given, with no check that they stay
// inside a folder, so a test can pack an entry such as "../x".
void writeTarGz(const fs::path& file, const std::vector<TarEntry>& entries) {
  archive* out = archive_write_new();
  archive_write_add_filter_gzip(out);
  archive_write_set_format_pax_restricted(out);
  if (archive_write_open_filename(out, file.c_str()) != ARCHIVE_OK) {
    throw std::runtime_error("cannot write " + file.string());
  }
  for (const TarEntry& item : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.path.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(item.mode));
    switch (item.kind) {
      case TarEntry::Kind::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size has to be set before the header is written, because a tar header states the
        // length and libarchive accepts no more data than that.
        archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
        break;
      case TarEntry::Kind::directory:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::Kind::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, item.linkTarget.c_str());
        break;
      case TarEntry::Kind::hardlink:
        // A hard link is a regular entry that names another path and has no data of its own, so
        // content set on such an item is ignored by the write further down.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, item.linkTarget.c_str());
        break;
      case TarEntry::Kind::characterDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        // The device numbers go into the header alone; no device node is created, so no special
        // privileges are needed.
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
      case TarEntry::Kind::fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    archive_write_header(out, entry);
    if (item.kind == TarEntry::Kind::file && !item.content.empty()) {
      archive_write_data(out, item.content.data(), item.content.size());
    }
    archive_entry_free(entry);
  }
  // Closing writes the end-of-archive blocks and finishes the gzip stream, so the file is complete
  // only after this.
  archive_write_close(out);
  archive_write_free(out);
}

std::vector<TarEntry> appFolderEntries(const std::string& version, const std::string& marker,
                                       const std::string& identifier) {
  using Kind = TarEntry::Kind;
  // Each directory comes before what it holds, so a reader that unpacks in order finds the parent
  // already there.
  return {
      {"Pindrel Recorder/", Kind::directory, "", "", 0755},
      {"Pindrel Recorder/Info.json", Kind::file,
       R"({"identifier": ")" + identifier + R"(", "version": ")" + version + R"(", "shortVersion": ")" +
           version + R"("})",
       "", 0644},
      {"Pindrel Recorder/pindrel-recorder", Kind::file, "#!/bin/sh\necho " + marker + "\n", "", 0755},
      {"Pindrel Recorder/share/", Kind::directory, "", "", 0755},
      {"Pindrel Recorder/share/notes.txt", Kind::file, marker, "", 0644},
      {"Pindrel Recorder/share/current", Kind::symlink, "", "notes.txt", 0777},
  };
}

fs::path makeAppFolder(const fs::path& parent, const std::string& version, const std::string& marker) {
  const fs::path root = parent / "Pindrel Recorder";
  fs::create_directories(root / "share");
  // The temporary stream closes at the end of the statement, so the file is fully written before
  // the next step.
  std::ofstream(root / "Info.json")
      << R"({"identifier": "com.pindrel.recorder", "version": ")" << version
      << R"(", "shortVersion": ")" << version << R"("})";
  std::ofstream(root / "pindrel-recorder") << "#!/bin/sh\necho " << marker << "\n";
  // These bits add up to 0755, the mode the same script has in appFolderEntries.
  fs::permissions(root / "pindrel-recorder", fs::perms::owner_all | fs::perms::group_read |
                                                 fs::perms::group_exec | fs::perms::others_read |
                                                 fs::perms::others_exec);
  std::ofstream(root / "share" / "notes.txt") << marker;
  return root;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readWholeFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace pindrel::testing
