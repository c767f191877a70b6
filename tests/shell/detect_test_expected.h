/*
 * Holds, as one string, the transcript expected from three simulated calls. Each call opens with a
 * "==" heading, then timed lines in seconds lead from its start through a countdown that drops by
 * one a second to its end, with the reason and the length cut.
 */
#pragma once
// What the call-detection test prints, line for line.

namespace pindrel::testing {

// The numbers in each call depend on each other: mic release counts from 10 at 6.0 s, so the call
// ends at 6 + 10 = 16.0 s and 10 s are cut; the closed tab counts from 4, ends at 10.0 s and cuts
// 4 s. The literals join with nothing between them, so each carries its own newline.
inline constexpr const char* kDetectTestOutput =
    "== chrome: meeting left, mic released\n"
    "  2.0 s  call started\n"
    "  6.0 s  window: Call ended — stopping in 10 s…\n"
    "  7.0 s  window: Call ended — stopping in 9 s…\n"
    "  8.0 s  window: Call ended — stopping in 8 s…\n"
    "  9.0 s  window: Call ended — stopping in 7 s…\n"
    " 10.0 s  window: Call ended — stopping in 6 s…\n"
    " 11.0 s  window: Call ended — stopping in 5 s…\n"
    " 12.0 s  window: Call ended — stopping in 4 s…\n"
    " 13.0 s  window: Call ended — stopping in 3 s…\n"
    " 14.0 s  window: Call ended — stopping in 2 s…\n"
    " 15.0 s  window: Call ended — stopping in 1 s…\n"
    " 16.0 s  window: (no countdown)\n"
    " 16.0 s  CALL ENDED: Google Chrome released the microphone 10 s ago (cut 10 s)\n"
    "== chrome: meeting tab closed, mic kept\n"
    "  2.0 s  call started\n"
    "  6.0 s  window: Call ended — stopping in 4 s…\n"
    "  7.0 s  window: Call ended — stopping in 3 s…\n"
    "  8.0 s  window: Call ended — stopping in 2 s…\n"
    "  9.0 s  window: Call ended — stopping in 1 s…\n"
    " 10.0 s  window: (no countdown)\n"
    " 10.0 s  CALL ENDED: the Google Meet tab was closed (cut 4 s)\n"
    "== zoom: mic released\n"
    "  3.0 s  call started\n"
    "  6.0 s  window: Call ended — stopping in 10 s…\n"
    "  7.0 s  window: Call ended — stopping in 9 s…\n"
    "  8.0 s  window: Call ended — stopping in 8 s…\n"
    "  9.0 s  window: Call ended — stopping in 7 s…\n"
    " 10.0 s  window: Call ended — stopping in 6 s…\n"
    " 11.0 s  window: Call ended — stopping in 5 s…\n"
    " 12.0 s  window: Call ended — stopping in 4 s…\n"
    " 13.0 s  window: Call ended — stopping in 3 s…\n"
    " 14.0 s  window: Call ended — stopping in 2 s…\n"
    " 15.0 s  window: Call ended — stopping in 1 s…\n"
    " 16.0 s  window: (no countdown)\n"
    " 16.0 s  CALL ENDED: Zoom released the microphone 10 s ago (cut 10 s)\n";

}  // namespace pindrel::testing
