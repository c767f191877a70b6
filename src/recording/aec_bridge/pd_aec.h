#pragma once
/* The echo canceller's bridge: WebRTC's audio-processing module (AEC3 and the high-pass filter,
 * every other submodule off) behind five plain functions on an opaque handle. Nothing else in the
 * project includes WebRTC.
 *
 * Frame contract: 48 000 Hz, one channel, blocks of exactly PD_AEC_BLOCK 32-bit floats.
 * Threading: a handle is used by one thread at a time (the mixer's queue); distinct handles are
 * independent. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PD_AEC_BLOCK 480

typedef struct pd_aec pd_aec;

/* A new canceller told that the echo arrives `stream_delay_ms` after the far end (a negative
 * delay counts as 0), or NULL when the module cannot be created. */
pd_aec* pd_aec_create(int32_t stream_delay_ms);

/* Feeds a copy of one far-end (render) block; `far` is not changed. */
void pd_aec_render(pd_aec* aec, const float* far);

/* Cancels the echo from one near-end (capture) block in place. */
void pd_aec_capture(pd_aec* aec, float* near);

/* The figures of the last capture block: echo return loss enhancement in dB, or -1.0 while the
 * module has none; estimated echo delay in ms, or -1 while it has none. */
void pd_aec_stats(pd_aec* aec, double* erle_db, int32_t* delay_ms);

/* Releases the module and frees the handle; NULL is ignored. */
void pd_aec_destroy(pd_aec* aec);

#ifdef __cplusplus
}
#endif
