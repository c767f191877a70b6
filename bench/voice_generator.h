#pragma once
// Generated speech for the benchmarks, made the way a voice is (source and filter), so that the
// encoders get material of speech's kind: a glottal pulse train whose pitch follows a contour per
// phrase (with a little jitter and shimmer) through five formant resonators that glide between
// the targets of the sounds spoken; unvoiced consonants as shaped noise (fricatives, the bursts and
// aspiration of stops); syllables at a talker's rate in words, phrases and sentences with the
// pauses between them. The same seed gives the same sound.
//
// The synthesis is a small cascade formant synthesizer in the manner of Klatt's: voicing and
// aspiration go through the vocal tract's resonators in series, frication is added after them
// through a filter of its own per place of articulation. Parameters are targets per segment,
// smoothed per millisecond, so formants glide (about 20 ms) and amplitudes move fast (a few ms).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace pindrel::bench {

// Who talks: the mean pitch and the vocal tract's length (formants scale inversely with it).
struct Voice {
  double pitchHz = 110;
  double formantScale = 1.0;
  double breathiness = 0.1;  // noise at the glottis while it vibrates (a woman's voice is breathier)
};
inline constexpr Voice kMaleVoice{110, 1.0, 0.12};
inline constexpr Voice kFemaleVoice{205, 1.17, 0.18};

namespace voice_synth {

inline constexpr double kRate = 48'000;
inline constexpr int kBlock = 48;  // parameters are updated once a millisecond
// Bandwidth of the fixed higher resonances, as a share of their frequency (losses grow with it).
inline constexpr double kHigherBandwidth = 0.12;

// A two-pole resonator with unity gain at 0 Hz (a formant of the cascade).
struct Resonator {
  double a = 1, b = 0, c = 0, y1 = 0, y2 = 0;
  void tune(double frequency, double bandwidth) {
    const double r = std::exp(-M_PI * bandwidth / kRate);
    c = -r * r;
    b = 2 * r * std::cos(2 * M_PI * frequency / kRate);
    a = 1 - b - c;
  }
  double step(double x) {
    const double y = a * x + b * y1 + c * y2;
    y2 = y1;
    y1 = y;
    return y;
  }
};

// A biquad (the audio cookbook's forms): band-pass with 0 dB at its peak, or high-pass.
struct Biquad {
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0, x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  static Biquad bandPass(double frequency, double q) {
    const double w = 2 * M_PI * frequency / kRate, alpha = std::sin(w) / (2 * q), a0 = 1 + alpha;
    return Biquad{alpha / a0, 0, -alpha / a0, -2 * std::cos(w) / a0, (1 - alpha) / a0};
  }
  static Biquad highPass(double frequency, double q) {
    const double w = 2 * M_PI * frequency / kRate, alpha = std::sin(w) / (2 * q), a0 = 1 + alpha;
    const double cw = std::cos(w);
    return Biquad{(1 + cw) / 2 / a0, -(1 + cw) / a0, (1 + cw) / 2 / a0, -2 * cw / a0, (1 - alpha) / a0};
  }
  double step(double x) {
    const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }
};

// The noise of a consonant, by where it is made.
enum class Noise { none, sibilant, postalveolar, labiodental, burstLabial, burstAlveolar, burstVelar };
inline constexpr int kNoiseKinds = 7;

// Each noise's filter: fricatives high-passed, then shaped around where their energy lies.
struct NoiseShaper {
  Biquad highPass, peak;
  double gain = 1;
  static NoiseShaper of(Noise noise) {
    switch (noise) {
      case Noise::sibilant: return {Biquad::highPass(3500, 0.7), Biquad::bandPass(6500, 1.2)};
      case Noise::postalveolar: return {Biquad::highPass(1800, 0.7), Biquad::bandPass(3200, 1.4)};
      case Noise::labiodental: return {Biquad::highPass(1200, 0.6), Biquad::bandPass(5000, 0.4)};
      case Noise::burstLabial: return {Biquad::highPass(300, 0.7), Biquad::bandPass(1000, 0.7)};
      case Noise::burstAlveolar: return {Biquad::highPass(1500, 0.7), Biquad::bandPass(4000, 0.9)};
      case Noise::burstVelar: return {Biquad::highPass(800, 0.7), Biquad::bandPass(2000, 1.6)};
      case Noise::none: break;
    }
    return {};
  }
  double step(double x) { return gain * peak.step(highPass.step(x)); }
};

// The synthesizer's controls; a segment holds their targets.
struct Controls {
  std::array<double, 5> formants{500, 1500, 2500, 3500, 4500};  // Hz, a man's
  double voicing = 0;     // amplitude of the glottal source
  double aspiration = 0;  // noise at the glottis, through the formants
  double frication = 0;   // noise at a constriction, after them
  Noise noise = Noise::none;
  double pitch = 1;       // relative to the voice's mean
};

struct Segment {
  int samples = 0;
  Controls target;
  bool speaking = true;  // false in pauses between words, phrases and sentences
  double voicingEnd = -1;  // when set, the voicing moves from the target's to this through the segment
};

// Renders segments: one continuous voice, parameters smoothed across the segments' edges.
class Synthesizer {
 public:
  Synthesizer(const Voice& voice, std::uint32_t seed)
      : voice_(voice), random_(seed) {
    // The tract's resonances above the fifth formant: a tube of a man's length (17.5 cm) has one
    // every 1 kHz (5.5, 6.5, ... kHz). A cascade of five alone falls by 60 dB an octave above its
    // last and leaves nothing of a voice above 6 kHz; these barely move with the vowel.
    for (int n = 6;; ++n) {
      const double frequency = (2 * n - 1) * 500 * voice.formantScale;
      if (frequency > 0.45 * kRate) break;
      Resonator r;
      r.tune(frequency, std::max(300.0, kHigherBandwidth * frequency));
      higher_.push_back(r);
    }
    for (int i = 0; i < kNoiseKinds; ++i) shapers_[static_cast<std::size_t>(i)] = NoiseShaper::of(static_cast<Noise>(i));
  }

  void render(const Segment& segment, std::vector<float>& out) {
    const Controls& t = segment.target;
    for (int done = 0; done < segment.samples;) {
      const double voicing = segment.voicingEnd < 0 ? t.voicing
                                                    : t.voicing + (segment.voicingEnd - t.voicing) * done / segment.samples;
      // Formants glide; the glottis and the noises start and stop within a few milliseconds.
      for (std::size_t k = 0; k < now_.formants.size(); ++k) now_.formants[k] += 0.05 * (t.formants[k] - now_.formants[k]);
      now_.voicing += 0.25 * (voicing - now_.voicing);
      now_.aspiration += 0.3 * (t.aspiration - now_.aspiration);
      now_.frication += t.frication > now_.frication ? 0.5 * (t.frication - now_.frication)
                                                     : 0.3 * (t.frication - now_.frication);
      if (t.noise != Noise::none) noise_ = t.noise;
      now_.pitch += 0.025 * (t.pitch - now_.pitch);
      drift_ += 0.002 * (driftNoise_(random_) - drift_);  // a slow wander of a few per cent
      static constexpr std::array<double, 5> kBandwidths{60, 90, 150, 200, 250};
      for (std::size_t k = 0; k < kBandwidths.size(); ++k) {
        tract_[k].tune(std::min(now_.formants[k] * voice_.formantScale, 0.45 * kRate), kBandwidths[k]);
      }
      const int n = std::min(kBlock, segment.samples - done);
      for (int i = 0; i < n; ++i) out.push_back(static_cast<float>(sample()));
      done += n;
    }
  }

  // The output of a steady vowel, for setting the noises' levels against it.
  double steadyRms(const Controls& controls) {
    std::vector<float> out;
    render({static_cast<int>(0.3 * kRate), controls}, out);
    double sum = 0;
    const std::size_t from = out.size() / 2;
    for (std::size_t i = from; i < out.size(); ++i) sum += static_cast<double>(out[i]) * out[i];
    return std::sqrt(sum / static_cast<double>(out.size() - from));
  }
  double noiseShapeRms(Noise noise) {
    NoiseShaper shaper = NoiseShaper::of(noise);
    double sum = 0;
    const int n = static_cast<int>(0.3 * kRate);
    for (int i = 0; i < n; ++i) {
      const double y = shaper.step(white_(random_));
      if (i >= n / 2) sum += y * y;
    }
    return std::sqrt(sum / (n - n / 2));
  }
  void setNoiseGain(Noise noise, double gain) { shapers_[static_cast<std::size_t>(noise)].gain = gain; }
  void reset() {
    now_ = Controls{};
    for (auto& r : tract_) r.y1 = r.y2 = 0;
    for (auto& r : higher_) r.y1 = r.y2 = 0;
  }

 private:
  // One sample: the derivative of a Rosenberg glottal pulse (the flow as radiated from the lips)
  // with a short closing phase, as a modal voice closes; jitter and shimmer per period, breath
  // noise mostly while the glottis is open.
  double sample() {
    constexpr double kOpening = 0.40, kClosing = 0.06;
    const double f0 = voice_.pitchHz * now_.pitch * (1 + drift_) * periodJitter_;
    phase_ += f0 / kRate;
    if (phase_ >= 1) {
      phase_ -= 1;
      periodJitter_ = 1 + 0.008 * white_(random_);
      periodShimmer_ = 1 + 0.04 * white_(random_);
    }
    double flow = 0;
    if (phase_ < kOpening) {
      flow = 0.5 * (1 - std::cos(M_PI * phase_ / kOpening));
    } else if (phase_ < kOpening + kClosing) {
      flow = std::cos(M_PI / 2 * (phase_ - kOpening) / kClosing);
    }
    // The derivative per period (not per second), so a high voice is not louder than a low one.
    const double glottal = (flow - lastFlow_) * kRate / f0;
    lastFlow_ = flow;
    const double open = phase_ < kOpening + kClosing ? 1.0 : 0.3;
    const double breath = voice_.breathiness * open * white_(random_) * 4;
    const double source = now_.voicing * periodShimmer_ * (glottal + breath) + now_.aspiration * white_(random_);
    double y = source;
    for (auto& r : tract_) y = r.step(y);
    for (auto& r : higher_) y = r.step(y);
    // The tract's resonators pass 0 Hz at unit gain: take the glottal derivative's DC off.
    y = dcBlock(y);
    if (now_.frication > 1e-6) y += now_.frication * shapers_[static_cast<std::size_t>(noise_)].step(white_(random_));
    return y;
  }
  double dcBlock(double x) {
    const double y = x - dcX_ + 0.995 * dcY_;
    dcX_ = x;
    dcY_ = y;
    return y;
  }

  Voice voice_;
  std::mt19937 random_;
  std::normal_distribution<double> white_{0.0, 1.0};
  std::normal_distribution<double> driftNoise_{0.0, 0.6};
  Controls now_;
  std::array<Resonator, 5> tract_{};
  std::vector<Resonator> higher_;
  std::array<NoiseShaper, kNoiseKinds> shapers_{};
  Noise noise_ = Noise::none;
  double phase_ = 0, lastFlow_ = 0, periodJitter_ = 1, periodShimmer_ = 1, drift_ = 0;
  double dcX_ = 0, dcY_ = 0;
};

// ---- what is said ---------------------------------------------------------------------------

enum class Manner { stop, fricative, affricate, nasal, approximant };

struct Consonant {
  Manner manner;
  bool voiced;
  std::array<double, 3> locus;  // the formants the tract moves towards (a man's, Hz)
  Noise noise;
  double weight;  // how often it is spoken (English, roughly)
  bool onset = true, coda = true;
};

// Labials, alveolars, velars and the rest, with their formant loci.
inline const std::vector<Consonant>& consonants() {
  static const std::vector<Consonant> all{
      {Manner::stop, false, {250, 900, 2100}, Noise::burstLabial, 3},          // p
      {Manner::stop, true, {250, 900, 2100}, Noise::burstLabial, 3},           // b
      {Manner::stop, false, {300, 1750, 2650}, Noise::burstAlveolar, 11},      // t
      {Manner::stop, true, {300, 1750, 2650}, Noise::burstAlveolar, 6},        // d
      {Manner::stop, false, {300, 1900, 2200}, Noise::burstVelar, 5},          // k
      {Manner::stop, true, {300, 1900, 2200}, Noise::burstVelar, 1.5},         // g
      {Manner::fricative, false, {300, 1100, 2300}, Noise::labiodental, 3},    // f
      {Manner::fricative, true, {300, 1100, 2300}, Noise::labiodental, 3},     // v
      {Manner::fricative, false, {300, 1500, 2600}, Noise::labiodental, 0.8},  // th (thin)
      {Manner::fricative, true, {300, 1500, 2600}, Noise::labiodental, 5, true, false},  // th (this)
      {Manner::fricative, false, {300, 1700, 2700}, Noise::sibilant, 7},       // s
      {Manner::fricative, true, {300, 1700, 2700}, Noise::sibilant, 4},        // z
      {Manner::fricative, false, {300, 2000, 2600}, Noise::postalveolar, 1.5},  // sh
      {Manner::affricate, false, {300, 2000, 2600}, Noise::postalveolar, 0.8},  // ch
      {Manner::affricate, true, {300, 2000, 2600}, Noise::postalveolar, 0.8},   // j (judge)
      {Manner::fricative, false, {0, 0, 0}, Noise::none, 2.5, true, false},     // h (the vowel's formants)
      {Manner::nasal, true, {250, 1000, 2200}, Noise::none, 5},                 // m
      {Manner::nasal, true, {250, 1700, 2600}, Noise::none, 11},                // n
      {Manner::nasal, true, {250, 1900, 2300}, Noise::none, 1.5, false, true},  // ng
      {Manner::approximant, true, {360, 1100, 2700}, Noise::none, 6},           // l
      {Manner::approximant, true, {420, 1300, 1600}, Noise::none, 6},           // r
      {Manner::approximant, true, {300, 700, 2200}, Noise::none, 3.5, true, false},   // w
      {Manner::approximant, true, {260, 2100, 2900}, Noise::none, 1.5, true, false},  // y
  };
  return all;
}

struct Vowel {
  std::array<double, 3> start, end;  // a man's formants; a diphthong moves from start to end
  bool full;                         // a stressed vowel; the reduced ones are unstressed
  double length;                     // relative duration
};

// American English vowels (Peterson and Barney's and Hillenbrand's men's averages).
inline const std::vector<Vowel>& vowels() {
  static const std::vector<Vowel> all{
      {{270, 2290, 3010}, {270, 2290, 3010}, true, 1.1},   // ee
      {{390, 1990, 2550}, {390, 1990, 2550}, true, 0.8},   // i (bit)
      {{480, 2090, 2690}, {390, 2200, 2800}, true, 1.3},   // ay (diphthong)
      {{530, 1840, 2480}, {530, 1840, 2480}, true, 0.85},  // e (bet)
      {{660, 1720, 2410}, {660, 1720, 2410}, true, 1.2},   // a (bat)
      {{730, 1090, 2440}, {730, 1090, 2440}, true, 1.15},  // ah
      {{570, 840, 2410}, {570, 840, 2410}, true, 1.1},     // aw
      {{500, 910, 2450}, {440, 1020, 2240}, true, 1.25},   // oh (diphthong)
      {{440, 1020, 2240}, {440, 1020, 2240}, true, 0.8},   // oo (book)
      {{300, 870, 2240}, {300, 870, 2240}, true, 1.1},     // oo (boot)
      {{640, 1190, 2390}, {640, 1190, 2390}, true, 0.85},  // u (but)
      {{490, 1350, 1690}, {490, 1350, 1690}, true, 1.1},   // er
      {{730, 1090, 2440}, {390, 1990, 2550}, true, 1.35},  // eye (diphthong)
      {{730, 1090, 2440}, {440, 1020, 2240}, true, 1.35},  // ow (diphthong)
      {{500, 1500, 2500}, {500, 1500, 2500}, false, 1.0},  // schwa
      {{400, 1900, 2550}, {400, 1900, 2550}, false, 0.9},  // reduced i
  };
  return all;
}

// Plans sentences of phrases of words of syllables, and renders them segment by segment.
class Talker {
 public:
  Talker(const Voice& voice, std::uint32_t seed) : synth_(voice, seed ^ 0x9e3779b9u), random_(seed) {
    // Noise levels against a steady schwa at full voicing: sibilants about 12 dB below the vowel,
    // "sh" 10 dB, the weak fricatives 24 dB, bursts 8 dB, aspiration 16 dB.
    Controls schwa;
    schwa.voicing = 1;
    vowelRms_ = synth_.steadyRms(schwa);
    Controls breath;
    breath.aspiration = 1;
    aspirationPerUnit_ = synth_.steadyRms(breath);
    synth_.reset();
    const std::array<std::pair<Noise, double>, 6> levels{{{Noise::sibilant, -8},
                                                          {Noise::postalveolar, -6},
                                                          {Noise::labiodental, -20},
                                                          {Noise::burstLabial, -12},
                                                          {Noise::burstAlveolar, -8},
                                                          {Noise::burstVelar, -8}}};
    for (const auto& [noise, db] : levels) {
      synth_.setNoiseGain(noise, vowelRms_ * std::pow(10.0, db / 20) / synth_.noiseShapeRms(noise));
    }
    synth_.reset();
  }

  // At least `samples` of speech (whole segments), with for each sample whether it is speech.
  void speak(std::size_t samples, std::vector<float>& out, std::vector<bool>& speaking) {
    while (out.size() < samples) sentence(out, speaking);
  }

 private:
  using Uniform = std::uniform_real_distribution<double>;
  double uniform(double low, double high) { return Uniform(low, high)(random_); }
  bool chance(double p) { return uniform(0, 1) < p; }
  int ms(double milliseconds) { return static_cast<int>(milliseconds * kRate / 1000); }

  struct Syllable {
    std::vector<const Consonant*> onset, coda;
    const Vowel* vowel = nullptr;
    bool stressed = false;
    bool accented = false;
  };

  const Consonant* pickConsonant(bool onset) {
    const auto& all = consonants();
    std::vector<double> weights;
    for (const auto& c : all) weights.push_back((onset ? c.onset : c.coda) ? c.weight : 0);
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
    return &all[pick(random_)];
  }
  const Vowel* pickVowel(bool stressed) {
    const auto& all = vowels();
    std::vector<double> weights;
    for (std::size_t i = 0; i < all.size(); ++i) {
      weights.push_back(stressed ? (all[i].full ? 1.0 : 0.0) : (all[i].full ? 0.08 : i + 1 == all.size() ? 1.0 : 2.0));
    }
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
    return &all[pick(random_)];
  }
  Syllable syllable(bool stressed) {
    Syllable s;
    s.stressed = stressed;
    s.accented = stressed && chance(0.6);
    const double onsets = uniform(0, 1);
    const int onsetCount = onsets < 0.22 ? 0 : onsets < 0.88 ? 1 : 2;
    for (int i = 0; i < onsetCount; ++i) s.onset.push_back(pickConsonant(true));
    s.vowel = pickVowel(stressed);
    const double codas = uniform(0, 1);
    const int codaCount = codas < 0.45 ? 0 : codas < 0.9 ? 1 : 2;
    for (int i = 0; i < codaCount; ++i) s.coda.push_back(pickConsonant(false));
    return s;
  }

  // The pitch at a point of the phrase: a fall from its start to its end, accents on top.
  struct Contour {
    double top, bottom, endRise;
    double at(double progress) const { return top + (bottom - top) * progress; }
  };

  void sentence(std::vector<float>& out, std::vector<bool>& speaking) {
    const int phrases = 1 + static_cast<int>(uniform(0, 1) < 0.45) + static_cast<int>(uniform(0, 1) < 0.2);
    const bool question = chance(0.1);
    for (int p = 0; p < phrases; ++p) {
      const bool last = p + 1 == phrases;
      Contour contour{uniform(1.05, 1.25), uniform(0.78, 0.9), last ? (question ? 1.35 : 0.92) : 1.1};
      phrase(contour, out, speaking);
      pause(last ? uniform(350, 750) : uniform(120, 300), out, speaking);
    }
  }

  void phrase(const Contour& contour, std::vector<float>& out, std::vector<bool>& speaking) {
    // Words: function words of one unstressed syllable, content words of one to three with one stress.
    std::vector<std::vector<Syllable>> words;
    const int count = static_cast<int>(uniform(4, 12));
    for (int w = 0; w < count; ++w) {
      std::vector<Syllable> word;
      if (chance(0.42)) {
        word.push_back(syllable(false));
      } else {
        const double r = uniform(0, 1);
        const int length = r < 0.45 ? 1 : r < 0.85 ? 2 : 3;
        const int stress = length == 1 ? 0 : static_cast<int>(uniform(0, 1) < 0.7 ? 0 : length - 1);
        for (int i = 0; i < length; ++i) word.push_back(syllable(i == stress));
      }
      words.push_back(std::move(word));
    }
    std::size_t total = 0, index = 0;
    for (const auto& word : words) total += word.size();
    const double loudness = uniform(0.8, 1.2);
    for (std::size_t w = 0; w < words.size(); ++w) {
      for (std::size_t s = 0; s < words[w].size(); ++s, ++index) {
        const double progress = total > 1 ? static_cast<double>(index) / static_cast<double>(total - 1) : 0;
        double pitch = contour.at(progress);
        if (words[w][s].accented) pitch *= uniform(1.1, 1.3);
        if (index + 1 == total) pitch *= contour.endRise;
        const bool final = index + 1 == total;
        // Loudness falls a little through the phrase.
        const double level = loudness * (1.0 - 0.3 * progress);
        speakSyllable(words[w][s], pitch, level, final, out, speaking);
      }
      if (w + 1 < words.size() && chance(0.12)) pause(uniform(40, 140), out, speaking);
    }
  }

  void pause(double milliseconds, std::vector<float>& out, std::vector<bool>& speaking) {
    Controls silence;
    silence.formants = last_.formants;
    silence.pitch = last_.pitch;
    emit({ms(milliseconds), silence, false}, out, speaking);
  }

  void emit(const Segment& segment, std::vector<float>& out, std::vector<bool>& speaking) {
    synth_.render(segment, out);
    speaking.resize(out.size(), segment.speaking);
    last_ = segment.target;
  }

  static std::array<double, 5> formantsOf(const std::array<double, 3>& f) { return {f[0], f[1], f[2], 3500, 4500}; }

  void speakSyllable(const Syllable& s, double pitch, double level, bool final, std::vector<float>& out,
                     std::vector<bool>& speaking) {
    const double pace = uniform(0.85, 1.15) * (final ? 1.35 : 1.0);
    const double vowelLevel = level * (s.stressed ? 1.0 : 0.6);
    const auto vowelFormants = formantsOf(s.vowel->start);
    for (std::size_t i = 0; i < s.onset.size(); ++i) {
      consonant(*s.onset[i], true, s.stressed && i + 1 == s.onset.size(), vowelFormants, pitch, level, out, speaking);
    }
    const double length = s.vowel->length * (s.stressed ? uniform(100, 160) : uniform(45, 80)) * pace;
    Controls vowel;
    vowel.formants = vowelFormants;
    vowel.voicing = vowelLevel;
    vowel.pitch = pitch;
    // A vowel's level rises to its middle and falls towards its end (a diphthong glides then).
    vowel.voicing = 0.7 * vowelLevel;
    emit({ms(length * 0.4), vowel, true, vowelLevel}, out, speaking);
    vowel.voicing = vowelLevel;
    vowel.formants = formantsOf(s.vowel->end);
    emit({ms(length * 0.6), vowel, true, 0.5 * vowelLevel}, out, speaking);
    last_.voicing = 0.5 * vowelLevel;
    for (const Consonant* c : s.coda) consonant(*c, false, false, vowel.formants, pitch * 0.97, level, out, speaking);
  }

  // A consonant next to a vowel with formants `vowel`; in an onset, `stressedOnset` aspirates a
  // voiceless stop longer.
  void consonant(const Consonant& c, bool onset, bool stressedOnset, const std::array<double, 5>& vowel,
                 double pitch, double level, std::vector<float>& out, std::vector<bool>& speaking) {
    Controls t;
    t.pitch = pitch;
    t.formants = c.locus[0] > 0 ? formantsOf(c.locus) : vowel;
    const double pace = uniform(0.8, 1.2) * (onset ? 1.0 : 0.85);
    switch (c.manner) {
      case Manner::stop: {
        // Closure (a voice bar if voiced), the burst, then aspiration into a voiceless onset's vowel.
        t.voicing = c.voiced ? 0.07 * level : 0;
        t.formants[0] = 200;
        emit({ms((c.voiced ? uniform(40, 60) : uniform(50, 75)) * pace), t}, out, speaking);
        if (!onset && chance(0.4)) return;  // an unreleased final stop
        t.frication = (c.voiced ? 0.5 : 1.0) * level * (onset ? 1.0 : 0.6);
        t.noise = c.noise;
        t.voicing = c.voiced ? 0.2 * level : 0;
        emit({ms(uniform(7, 13)), t}, out, speaking);
        t.frication = 0;
        if (!c.voiced && onset) {
          t.formants = vowel;
          t.aspiration = level * 0.16 * vowelRms_ / aspirationPerUnit_;
          emit({ms((stressedOnset ? uniform(40, 70) : uniform(15, 30)) * pace), t}, out, speaking);
        }
        return;
      }
      case Manner::affricate:
        t.voicing = c.voiced ? 0.07 * level : 0;
        emit({ms(uniform(40, 60) * pace), t}, out, speaking);
        [[fallthrough]];
      case Manner::fricative: {
        if (c.noise == Noise::none) {  // h: breath through the next vowel's tract
          t.aspiration = level * 0.16 * vowelRms_ / aspirationPerUnit_;
          emit({ms(uniform(50, 80) * pace), t}, out, speaking);
          return;
        }
        t.noise = c.noise;
        t.frication = level * (c.voiced ? 0.6 : 1.0);
        t.voicing = c.voiced ? 0.35 * level : 0;
        const double length = c.noise == Noise::sibilant   ? (c.voiced ? uniform(60, 90) : uniform(90, 130))
                              : c.noise == Noise::postalveolar ? uniform(80, 120)
                                                               : (c.voiced ? uniform(40, 70) : uniform(70, 100));
        emit({ms(length * (c.manner == Manner::affricate ? 0.6 : 1.0) * pace), t}, out, speaking);
        return;
      }
      case Manner::nasal:
        // The murmur of a nasal is some 10 dB below the vowel, its energy low.
        t.voicing = 0.3 * level;
        t.formants[0] = 250;
        emit({ms(uniform(50, 80) * pace), t}, out, speaking);
        return;
      case Manner::approximant:
        t.voicing = 0.5 * level;
        emit({ms(uniform(40, 70) * pace), t}, out, speaking);
        return;
    }
  }

  Synthesizer synth_;
  std::mt19937 random_;
  Controls last_;
  double vowelRms_ = 1, aspirationPerUnit_ = 1;
};

}  // namespace voice_synth

// `n` samples at 48 kHz of one talker's speech from `seed`, its active level (the RMS while
// speaking, pauses left out) at `activeDbfs`; the last 20 ms fade out so that a loop of it does
// not click. Peaks are kept below full scale (the level is lowered if they would not be).
inline std::vector<float> voiceLike(std::size_t n, const Voice& voice, std::uint32_t seed, double activeDbfs) {
  std::vector<float> out;
  std::vector<bool> speaking;
  out.reserve(n + 48'000);
  voice_synth::Talker(voice, seed).speak(n, out, speaking);
  out.resize(n);
  speaking.resize(n);
  double sum = 0;
  std::size_t active = 0;
  float peak = 0;
  for (std::size_t i = 0; i < n; ++i) {
    peak = std::max(peak, std::abs(out[i]));
    if (!speaking[i]) continue;
    sum += static_cast<double>(out[i]) * out[i];
    ++active;
  }
  const double rms = std::sqrt(sum / static_cast<double>(std::max<std::size_t>(active, 1)));
  double gain = rms > 0 ? std::pow(10.0, activeDbfs / 20) / rms : 0;
  if (peak * gain > 0.9) gain = 0.9 / peak;
  const std::size_t fade = std::min<std::size_t>(n, 960);
  for (std::size_t i = 0; i < n; ++i) {
    const double tail = i + fade >= n ? static_cast<double>(n - i) / static_cast<double>(fade) : 1.0;
    out[i] = static_cast<float>(out[i] * gain * tail);
  }
  return out;
}

}  // namespace pindrel::bench
