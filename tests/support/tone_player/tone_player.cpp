// A tiny audio client for tests: plays a sine of the given frequency and amplitude (float32,
// 48 kHz, stereo) into the given sink or the default one, until it is ended by a signal. With
// REOPEN_MS, it ends its stream and opens a new one that often, as a call application does when
// it switches devices.
//   pindrel_tone_player FREQUENCY AMPLITUDE [SINK [REOPEN_MS]]

#include <pulse/error.h>
#include <pulse/simple.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FREQUENCY AMPLITUDE [SINK]\n", argv[0]);
    return 2;
  }
  const double frequency = std::atof(argv[1]);
  const double amplitude = std::atof(argv[2]);
  const char* sink = argc > 3 && argv[3][0] != '\0' ? argv[3] : nullptr;
  const long reopenChunks = argc > 4 ? std::atol(argv[4]) / 10 : 0;  // 10 ms chunks
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 2};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  // 200 ms: a player starved of the processor for a moment by tests running side by side must
  // not run dry, or the sink itself plays the holes that the tap tests look for.
  attr.tlength = 48000 * 2 * 4 / 5;
  attr.prebuf = attr.minreq = attr.fragsize = static_cast<uint32_t>(-1);
  int error = 0;
  auto open = [&]() -> pa_simple* {
    pa_simple* s = pa_simple_new(nullptr, "tone", PA_STREAM_PLAYBACK, sink, "tone", &spec,
                                 nullptr, &attr, &error);
    if (!s) std::fprintf(stderr, "tone: %s\n", pa_strerror(error));
    return s;
  };
  pa_simple* stream = open();
  if (!stream) return 1;
  const char* records = std::getenv("TONE_PLAYER_RECORDS");
  if (records != nullptr && std::strcmp(records, "1") == 0) {
    const pa_sample_spec inputSpec{PA_SAMPLE_FLOAT32NE, 48000, 1};
    pa_simple* input = pa_simple_new(nullptr, "tone", PA_STREAM_RECORD, nullptr, "call microphone", &inputSpec,
                                     nullptr, nullptr, &error);
    if (!input) {
      std::fprintf(stderr, "tone: %s\n", pa_strerror(error));
      return 1;
    }
    // Read and dropped until the process ends.
    std::thread([input] {
      std::vector<float> heard(480);
      int readError = 0;
      while (pa_simple_read(input, heard.data(), heard.size() * sizeof(float), &readError) >= 0) {
      }
    }).detach();
  }
  std::vector<float> chunk(480 * 2);
  double phase = 0;
  const double step = 2 * M_PI * frequency / 48000;
  for (long written = 1;; ++written) {
    if (reopenChunks > 0 && written % reopenChunks == 0) {
      pa_simple_drain(stream, &error);
      pa_simple_free(stream);
      if (!(stream = open())) return 1;
    }
    for (std::size_t i = 0; i < chunk.size(); i += 2) {
      chunk[i] = chunk[i + 1] = static_cast<float>(amplitude * std::sin(phase));
      phase = std::fmod(phase + step, 2 * M_PI);
    }
    if (pa_simple_write(stream, chunk.data(), chunk.size() * sizeof(float), &error) < 0) {
      std::fprintf(stderr, "tone: %s\n", pa_strerror(error));
      pa_simple_free(stream);
      return 1;
    }
  }
}
