#pragma once
// A check of a fragmented MPEG-4 file's sample counts against its size, made before FFmpeg reads
// the file. FFmpeg's reader sizes a fragment's sample index from the count its "trun" box claims
// before it reads a single sample, so one damaged count in a file of a few kilobytes asks it for
// gigabytes. Every sample takes at least one byte of the file (its data), and, where the box gives
// each sample fields of its own, those fields' bytes: a count beyond what the whole file can hold
// is damage. A file cut short keeps its honest counts and passes.
//
// Any thread; reads only box headers.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace pindrel::platform {

// The file offset of the first "trun" box (inside moof/traf) whose claimed samples cannot fit in
// a file of this size; nothing when every claim fits or the file cannot be opened (the reader then
// says why itself).
std::optional<std::uint64_t> overclaimingFragment(const std::filesystem::path& file);

}  // namespace pindrel::platform
