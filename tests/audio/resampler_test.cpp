#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>

#include "audio/resampler.hpp"
#include "audio_test_support.hpp"

namespace palvren::audio {
namespace {

using testing::ScopedLogCapture;

std::vector<float> run_all(SourceResampler& r, testing::SineSource& source, int packets, std::size_t frames) {
  std::vector<float> out;
  for (int i = 0; i < packets; ++i) {
    const AudioPacket p = source.next(frames);
    auto got = r.process(p.samples, p.sample_rate, p.channels);
    out.insert(out.end(), got.begin(), got.end());
  }
  return out;
}

// Amplitude and residual (dB below the signal) of a least-squares fit of a
// sine of `frequency` to the left channel.
std::pair<double, double> fit_sine(const std::vector<float>& stereo, double frequency, std::size_t skip) {
  double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
  std::vector<double> y;
  for (std::size_t i = skip; 2 * i < stereo.size(); ++i) y.push_back(stereo[2 * i]);
  for (std::size_t n = 0; n < y.size(); ++n) {
    const double w = 2 * std::numbers::pi * frequency * static_cast<double>(n) / 48000.0;
    ss += std::sin(w) * std::sin(w);
    cc += std::cos(w) * std::cos(w);
    sc += std::sin(w) * std::cos(w);
    ys += y[n] * std::sin(w);
    yc += y[n] * std::cos(w);
  }
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det;
  const double b = (yc * ss - ys * sc) / det;
  double err = 0, sig = 0;
  for (std::size_t n = 0; n < y.size(); ++n) {
    const double w = 2 * std::numbers::pi * frequency * static_cast<double>(n) / 48000.0;
    const double e = y[n] - (a * std::sin(w) + b * std::cos(w));
    err += e * e;
    sig += y[n] * y[n];
  }
  return {std::hypot(a, b), 10.0 * std::log10(sig / err)};
}

TEST(SourceResamplerTest, PassThroughMapsMonoToStereo) {
  SourceResampler r;
  std::vector<float> mono(480);
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = static_cast<float>(i) * 0.001f;
  auto out = r.process(mono, 48000, 1);
  ASSERT_EQ(out.size(), 960u);
  for (std::size_t i = 0; i < mono.size(); ++i) {
    EXPECT_EQ(out[2 * i], mono[i]);
    EXPECT_EQ(out[2 * i + 1], mono[i]);
  }
  EXPECT_FALSE(r.has_resampler());
  EXPECT_TRUE(r.process({}, 48000, 1).empty());
  // A mono packet of 3 values maps to 6; more than two channels keep the first two.
  EXPECT_EQ(r.process(std::vector<float>{1, 2, 3}, 48000, 1).size(), 6u);
  auto three = r.process(std::vector<float>{1, 2, 3, 4, 5, 6}, 48000, 3);
  EXPECT_EQ(std::vector<float>(three.begin(), three.end()), (std::vector<float>{1, 2, 4, 5}));
}

TEST(SourceResamplerTest, ConvertsA44100SineFaithfully) {
  ScopedLogCapture logs;
  SourceResampler r;
  testing::SineSource sine(1000.0, 44100, 2, 0.5f, AudioSource::Microphone);
  const AudioPacket first = sine.next(441);
  r.process(first.samples, first.sample_rate, first.channels);
  ASSERT_TRUE(r.has_resampler());
  EXPECT_EQ(r.chunk_size(), 441u);
  EXPECT_TRUE(logs->contains("[SourceResampler] Sample-rate conversion active: 44100Hz -> 48000Hz "
                             "(base_ratio=1.0884, chunk=441, drift_ppm=0.0)"));

  std::size_t total = 0;
  for (int i = 0; i < 100; ++i) {
    const AudioPacket p = sine.next(441);
    const std::size_t frames = r.process(p.samples, p.sample_rate, p.channels).size() / 2;
    EXPECT_NEAR(static_cast<double>(frames), 480.0, 1.0);
    total += frames;
  }
  EXPECT_NEAR(static_cast<double>(total), 48000.0, 2.0);
}

// 44.1 kHz to 48 kHz across the band: a tone keeps its level where the
// filter passes it, and its image at 44100 Hz minus its frequency stays far
// below it.
TEST(SourceResamplerTest, FrequencyResponseFrom44100) {
  struct Row {
    double frequency;
    double min_gain_db;
    double max_gain_db;
    double image_below_db;  // image level under the input level
  };
  const Row rows[] = {
      {1000.0, -0.05, 0.05, 100.0},
      {20000.0, -0.5, 0.05, 100.0},  // top of the passband
      {21500.0, -40.0, -6.0, 60.0},  // past the cutoff; its image at 22.6 kHz lies inside the output band
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.frequency);
    SourceResampler r;
    testing::SineSource sine(row.frequency, 44100, 2, 0.5f, AudioSource::Microphone);
    run_all(r, sine, 10, 441);  // past the filter's start-up
    const auto out = run_all(r, sine, 100, 441);
    const double gain_db = 20.0 * std::log10(fit_sine(out, row.frequency, 0).first / 0.5);
    // The image sits at 44100 Hz minus the tone, folded into the output band.
    const double image = 44100.0 - row.frequency > 24000.0 ? row.frequency + 3900.0 : 44100.0 - row.frequency;
    const double image_db = 20.0 * std::log10(fit_sine(out, image, 0).first / 0.5);
    std::printf("%.0f Hz: gain %.3f dB, image at %.0f Hz %.1f dB\n", row.frequency, gain_db, image, image_db);
    EXPECT_GE(gain_db, row.min_gain_db);
    EXPECT_LE(gain_db, row.max_gain_db);
    EXPECT_LE(image_db, -row.image_below_db);
  }
  // The 1 kHz tone is clean: little but the tone in the output.
  SourceResampler r;
  testing::SineSource sine(1000.0, 44100, 2, 0.5f, AudioSource::Microphone);
  run_all(r, sine, 10, 441);
  EXPECT_GT(fit_sine(run_all(r, sine, 100, 441), 1000.0, 0).second, 70.0);
}

TEST(SourceResamplerTest, ShortPacketsWaitForAFullBlock) {
  SourceResampler r;
  testing::SineSource sine(440.0, 44100, 2, 0.5f, AudioSource::Microphone);
  const AudioPacket small = sine.next(200);
  EXPECT_TRUE(r.process(small.samples, 44100, 2).empty());
  EXPECT_EQ(r.pending_frames(), 200u);
  // A stereo packet with an odd value adds its whole frames only.
  std::vector<float> five = {0.1f, 0.1f, 0.2f, 0.2f, 0.3f};
  r.process(five, 44100, 2);
  EXPECT_EQ(r.pending_frames(), 202u);
  // A change of rate discards pending input and selects pass-through.
  std::vector<float> stereo(960, 0.25f);
  EXPECT_EQ(r.process(stereo, 48000, 2).size(), 960u);
  EXPECT_FALSE(r.has_resampler());
}

TEST(SourceResamplerTest, DriftCompensation) {
  ScopedLogCapture logs;
  SourceResampler r;
  std::vector<float> stereo(960, 0.0f);
  r.process(stereo, 48000, 2);
  ASSERT_FALSE(r.has_resampler());

  r.set_drift_compensation_ppm(0.4);  // change below 1 ppm: ignored
  EXPECT_EQ(r.drift_ppm(), 0.0);
  EXPECT_FALSE(r.has_resampler());

  r.set_drift_compensation_ppm(-50.0);  // leaves pass-through
  ASSERT_TRUE(r.has_resampler());
  EXPECT_EQ(r.chunk_size(), 480u);
  EXPECT_DOUBLE_EQ(r.current_ratio(), 0.99995);

  r.set_drift_compensation_ppm(150000.0);
  EXPECT_EQ(r.drift_ppm(), 10000.0);
  EXPECT_DOUBLE_EQ(r.current_ratio(), 1.01);

  r.set_drift_compensation_ppm(0.0);  // back to the base ratio, resampler kept
  EXPECT_TRUE(r.has_resampler());
  EXPECT_DOUBLE_EQ(r.current_ratio(), 1.0);
}

TEST(SourceResamplerTest, CompensationChangesTheOutputRate) {
  SourceResampler r;
  testing::SineSource sine(1000.0, 48000, 2, 0.5f, AudioSource::Microphone);
  run_all(r, sine, 10, 480);
  r.set_drift_compensation_ppm(-10000.0);  // 1 % slower
  run_all(r, sine, 10, 480);               // past the new filter's start-up
  const auto out = run_all(r, sine, 100, 480);
  EXPECT_NEAR(static_cast<double>(out.size() / 2), 48000.0 * 0.99, 3.0);
}

// A factory whose resampler can be told to fail.
struct FailingFactory {
  bool fail_construction = false;
  std::shared_ptr<int> process_failures = std::make_shared<int>(0);

  SincResamplerFactory make() const {
    return [*this](const SincSettings& s) -> tl::expected<std::unique_ptr<SincResampler>, std::string> {
      if (fail_construction) return tl::make_unexpected(std::string("no filter for you"));
      struct Wrapper final : SincResampler {
        std::unique_ptr<SincResampler> inner;
        std::shared_ptr<int> failures;
        tl::expected<void, std::string> process(std::span<const float* const> in,
                                                std::span<std::vector<float>> out) override {
          if (*failures > 0) {
            --*failures;
            return tl::make_unexpected(std::string("block refused"));
          }
          return inner->process(in, out);
        }
        tl::expected<void, std::string> set_resample_ratio(double ratio) override {
          return inner->set_resample_ratio(ratio);
        }
        double resample_ratio() const override { return inner->resample_ratio(); }
      };
      auto w = std::make_unique<Wrapper>();
      w->inner = std::move(*make_sinc_resampler(s));
      w->failures = process_failures;
      return std::unique_ptr<SincResampler>(std::move(w));
    };
  }
};

TEST(SourceResamplerTest, ConstructionFailureFallsBackToLinearInterpolation) {
  // Capture delivers packets of any size; the fallback keeps the rate exact
  // and joins packets without a seam whatever their size.
  for (const std::size_t packet : {441u, 256u, 1000u}) {
    SCOPED_TRACE(packet);
    ScopedLogCapture logs;
    FailingFactory factory{.fail_construction = true};
    SourceResampler r(48000, 2, factory.make());
    testing::SineSource sine(1000.0, 44100, 2, 0.5f, AudioSource::Microphone);
    const int packets = static_cast<int>(44100 * 2 / packet);  // two seconds
    const auto out = run_all(r, sine, packets, packet);
    EXPECT_TRUE(logs->contains("[SourceResampler] Construction failed: no filter for you"));
    EXPECT_FALSE(r.has_resampler());
    // Two seconds of 44.1 kHz input give two seconds at 48 kHz.
    const double expected = static_cast<double>(packets) * static_cast<double>(packet) * 48000.0 / 44100.0;
    EXPECT_NEAR(static_cast<double>(out.size() / 2), expected, 1.0);
    const auto [amplitude, snr_db] = fit_sine(out, 1000.0, 0);
    EXPECT_NEAR(amplitude, 0.5, 0.005);
    EXPECT_GT(snr_db, 40.0);
    // Compensation steps do not retry the construction on every batch.
    r.set_drift_compensation_ppm(20.0);
    r.set_drift_compensation_ppm(40.0);
    EXPECT_EQ(logs->count("[SourceResampler] Construction failed"), 1u);
  }
}

TEST(SourceResamplerTest, ProcessFailureLosesOneBlock) {
  ScopedLogCapture logs;
  FailingFactory factory;
  *factory.process_failures = 1;
  SourceResampler r(48000, 2, factory.make());
  testing::SineSource sine(1000.0, 44100, 2, 0.5f, AudioSource::Microphone);
  const AudioPacket two_blocks = sine.next(882);
  // The first block fails and stops this call; the second waits for the next packet.
  EXPECT_TRUE(r.process(two_blocks.samples, 44100, 2).empty());
  EXPECT_TRUE(logs->contains("[SourceResampler] Process error: block refused"));
  EXPECT_EQ(r.pending_frames(), 441u);
  const AudioPacket more = sine.next(441);
  EXPECT_GT(r.process(more.samples, 44100, 2).size(), 0u);
  EXPECT_EQ(r.pending_frames(), 0u);
}

TEST(SourceResamplerTest, RefusedRatioKeepsThePreviousOne) {
  ScopedLogCapture logs;
  auto made = make_sinc_resampler(SincSettings{.base_ratio = 1.0, .chunk_size = 480, .channels = 2});
  ASSERT_TRUE(made);
  EXPECT_FALSE((*made)->set_resample_ratio(2.5));
  EXPECT_DOUBLE_EQ((*made)->resample_ratio(), 1.0);
  EXPECT_TRUE((*made)->set_resample_ratio(0.5));
}

TEST(SincResamplerTest, AnyChannelCountMatchesTheStereoPath) {
  auto stereo = make_sinc_resampler(SincSettings{.base_ratio = 48000.0 / 44100.0, .chunk_size = 441, .channels = 2});
  auto three = make_sinc_resampler(SincSettings{.base_ratio = 48000.0 / 44100.0, .chunk_size = 441, .channels = 3});
  ASSERT_TRUE(stereo && three);
  std::vector<float> in(441);
  std::vector<std::vector<float>> out2(2), out3(3);
  for (int block = 0; block < 5; ++block) {
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.05f * static_cast<float>(block * 441 + i));
    const float* p2[2] = {in.data(), in.data()};
    const float* p3[3] = {in.data(), in.data(), in.data()};
    ASSERT_TRUE((*stereo)->process(p2, out2));
    ASSERT_TRUE((*three)->process(p3, out3));
  }
  ASSERT_EQ(out2[0].size(), out3[2].size());
  ASSERT_GT(out2[0].size(), 2000u);
  for (std::size_t i = 0; i < out2[0].size(); ++i) {
    EXPECT_NEAR(out2[0][i], out3[2][i], 1e-6f);
    EXPECT_EQ(out2[0][i], out2[1][i]);
  }
  EXPECT_FALSE(make_sinc_resampler(SincSettings{.sinc_len = 100}));
  EXPECT_FALSE(make_sinc_resampler(SincSettings{.base_ratio = 0.0}));
}

TEST(InterleaveTest, PadsShorterChannels) {
  const std::vector<std::vector<float>> channels = {{1, 2, 3}, {4, 5}};
  EXPECT_EQ(interleave(channels), (std::vector<float>{1, 4, 2, 5, 3, 0}));
  EXPECT_TRUE(interleave(std::vector<std::vector<float>>{}).empty());
}

}  // namespace
}  // namespace palvren::audio
