// What an update costs once it is downloaded: the Ed25519 check of the archive and its unpacking,
// for an archive the size of a release (a 40 MB program, as the release command packs it).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include <unistd.h>

#include "platform/updates/app_folder.h"
#include "platform/updates/archive_extract.h"
#include "platform/updates/signature.h"
#include "support/archive_maker.h"

namespace {

namespace fs = std::filesystem;
namespace updates = pindrel::platform::updates;

struct Release {
  ~Release() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  fs::path folder;
  fs::path archive;
  std::string signature;
  updates::KeyPair keys;
  std::uint64_t unpackedBytes = 0;
};

// A program-like body: a mix of noise and repeats, so that it compresses about as a build does.
std::string programBytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::mt19937 random(7);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = (i / 4096) % 3 == 0 ? static_cast<char>(random()) : static_cast<char>(i % 61);
  }
  return bytes;
}

const Release& release() {
  static Release r;
  static const bool made = [] {
    r.folder = fs::temp_directory_path() / ("pindrel-update-bench-" + std::to_string(::getpid()));
    fs::create_directories(r.folder);
    r.archive = r.folder / "release.tar.gz";
    auto entries = pindrel::testing::appFolderEntries("2.0");
    const std::string program = programBytes(40u << 20);
    entries[2].content = program;
    r.unpackedBytes = program.size();
    pindrel::testing::writeTarGz(r.archive, entries);
    r.keys = updates::makeKeyPair();
    r.signature = updates::signBytes(pindrel::testing::readWholeFile(r.archive), r.keys.secretKey);
    return true;
  }();
  (void)made;
  return r;
}

void VerifySignature(benchmark::State& state) {
  const Release& r = release();
  for (auto _ : state) {
    auto problem = updates::verifyFileSignature(r.archive, r.signature, r.keys.publicKey);
    if (problem) state.SkipWithError(problem->c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(r.archive)));
}
BENCHMARK(VerifySignature)->Unit(benchmark::kMillisecond);

void ExtractArchive(benchmark::State& state) {
  const Release& r = release();
  const fs::path staging = r.folder / "staging";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(staging);
    fs::create_directories(staging);
    state.ResumeTiming();
    auto problem = updates::extractArchive(r.archive, staging, updates::kAppFolderName);
    if (problem) state.SkipWithError(problem->c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.unpackedBytes));
  fs::remove_all(staging);
}
BENCHMARK(ExtractArchive)->Unit(benchmark::kMillisecond);

}  // namespace
