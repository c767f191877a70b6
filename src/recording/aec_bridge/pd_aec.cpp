#include "recording/aec_bridge/pd_aec.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "api/scoped_refptr.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "rtc_base/logging.h"

struct pd_aec {
  rtc::scoped_refptr<webrtc::AudioProcessing> module;
  webrtc::StreamConfig stream{48000, 1};
  int streamDelayMs = 0;
  // The module hands its statistics over through a one-entry queue that each capture call
  // refills, so they are read after every block and the last known values kept here.
  double erleDb = -1.0;
  int32_t delayMs = -1;
};

namespace {

webrtc::AudioProcessing::Config moduleConfig() {
  // Everything at the library's defaults (all submodules off) except the two we want. Two
  // settings a fuller release offers do not exist in this one: the capture downmix method and
  // the second gain controller's input volume controller; with one channel and that controller
  // off, neither would change anything.
  webrtc::AudioProcessing::Config config;
  config.pipeline.maximum_internal_processing_rate = 48000;
  config.pipeline.multi_channel_render = false;
  config.pipeline.multi_channel_capture = false;
  config.echo_canceller.enabled = true;
  config.echo_canceller.mobile_mode = false;
  config.echo_canceller.export_linear_aec_output = false;
  config.echo_canceller.enforce_high_pass_filtering = true;
  config.high_pass_filter.enabled = true;
  config.high_pass_filter.apply_in_full_band = true;
  config.pre_amplifier.enabled = false;
  config.capture_level_adjustment.enabled = false;
  config.capture_level_adjustment.analog_mic_gain_emulation.enabled = false;
  config.noise_suppression.enabled = false;
  config.transient_suppression.enabled = false;
  config.gain_controller1.enabled = false;
  config.gain_controller2.enabled = false;
  config.gain_controller2.adaptive_digital.enabled = false;
  return config;
}

void quietenLibraryLog() {
  // By default the library writes several lines for every module it creates.
  static std::once_flag once;
  std::call_once(once, [] { rtc::LogMessage::LogToDebug(rtc::LS_WARNING); });
}

}  // namespace

extern "C" {

pd_aec* pd_aec_create(int32_t stream_delay_ms) {
  quietenLibraryLog();
  auto module = webrtc::AudioProcessingBuilder().SetConfig(moduleConfig()).Create();
  if (!module) return nullptr;
  auto* aec = new pd_aec;
  aec->module = std::move(module);
  aec->streamDelayMs = std::max<int32_t>(stream_delay_ms, 0);
  return aec;
}

void pd_aec_render(pd_aec* aec, const float* far) {
  std::array<float, PD_AEC_BLOCK> copy;
  std::copy_n(far, PD_AEC_BLOCK, copy.begin());
  const float* in[] = {copy.data()};
  float* out[] = {copy.data()};
  aec->module->ProcessReverseStream(in, aec->stream, aec->stream, out);
}

void pd_aec_capture(pd_aec* aec, float* near) {
  aec->module->set_stream_delay_ms(aec->streamDelayMs);
  const float* in[] = {near};
  float* out[] = {near};
  aec->module->ProcessStream(in, aec->stream, aec->stream, out);
  const webrtc::AudioProcessingStats stats = aec->module->GetStatistics();
  if (stats.echo_return_loss_enhancement) aec->erleDb = *stats.echo_return_loss_enhancement;
  if (stats.delay_ms) aec->delayMs = *stats.delay_ms;
}

void pd_aec_stats(pd_aec* aec, double* erle_db, int32_t* delay_ms) {
  *erle_db = aec->erleDb;
  *delay_ms = aec->delayMs;
}

void pd_aec_destroy(pd_aec* aec) { delete aec; }

}  // extern "C"
