#include "audio/dsp/OnsetGate.h"

#include <algorithm>
#include <cmath>

namespace kwelvox::dsp {

void OnsetGate::prepare(double sampleRate, int channels, int latency) {
  channels_ = channels >= 1 && channels <= kMaxChannels && latency >= 0 ? channels : 0;
  latency_ = std::max(latency, 0);
  blocks_ = static_cast<std::size_t>(std::max(1L, std::lround(kWindowMs / 1000.0 * sampleRate / kBlock)));
  ringSize_ = static_cast<std::size_t>(latency_ + kBlock);
  for (Channel& ch : chans_) {
    ch.source.assign(ringSize_, 0.0f);
    ch.sourceBlocks.assign(blocks_, 0.0);
    ch.shiftedBlocks.assign(blocks_, 0.0);
  }
  reset();
}

void OnsetGate::reset() noexcept {
  for (Channel& ch : chans_) {
    std::fill(ch.source.begin(), ch.source.end(), 0.0f);
    std::fill(ch.sourceBlocks.begin(), ch.sourceBlocks.end(), 0.0);
    std::fill(ch.shiftedBlocks.begin(), ch.shiftedBlocks.end(), 0.0);
    ch.sourceSum = ch.shiftedSum = ch.sourcePart = ch.shiftedPart = 0.0;
    ch.gain = 1.0f;
  }
  write_ = blockFill_ = blockAt_ = 0;
}

void OnsetGate::process(const float* dry, float* wet, std::size_t frames) noexcept {
  if (!active()) return;
  const std::size_t n = static_cast<std::size_t>(channels_);
  // In pieces that end where a block does, so each block's sums are finished in one piece.
  for (std::size_t done = 0; done < frames;) {
    const std::size_t piece = std::min(frames - done, static_cast<std::size_t>(kBlock) - blockFill_);
    gateSegment(dry + done * n, wet + done * n, piece);
    done += piece;
  }
}

void OnsetGate::gateSegment(const float* dry, float* wet, std::size_t frames) noexcept {
  const std::size_t n = static_cast<std::size_t>(channels_);
  const double margin2 = kMargin * kMargin;
  const bool blockEnds = blockFill_ + frames == static_cast<std::size_t>(kBlock);
  for (std::size_t c = 0; c < n; ++c) {
    Channel& ch = chans_[c];
    // The source frames that line up with these shifted ones are `latency` frames older.
    std::size_t in = write_, out = (write_ + ringSize_ - static_cast<std::size_t>(latency_)) % ringSize_;
    double source = 0.0, shifted = 0.0;
    for (std::size_t i = 0; i < frames; ++i) {
      const float d = dry[i * n + c];
      ch.source[in] = std::isfinite(d) ? d : 0.0f;
      const float s = ch.source[out];
      const float w = wet[i * n + c];
      source += double(s) * s;
      shifted += double(w) * w;
      in = in + 1 == ringSize_ ? 0 : in + 1;
      out = out + 1 == ringSize_ ? 0 : out + 1;
    }
    ch.sourcePart += source;
    ch.shiftedPart += shifted;

    // The gain at this piece's last frame, from the window as it stands then; the frames
    // between move to it from the gain at the last piece's end.
    const double allowed = margin2 * (ch.sourceSum + ch.sourcePart);
    const double have = ch.shiftedSum + ch.shiftedPart;
    const float target = have > allowed ? static_cast<float>(std::sqrt(allowed / have)) : 1.0f;
    if (target < 1.0f || ch.gain < 1.0f) {
      const float step = (target - ch.gain) / static_cast<float>(frames);
      for (std::size_t i = 0; i < frames; ++i) wet[i * n + c] *= ch.gain + step * static_cast<float>(i + 1);
    }
    ch.gain = target;

    if (blockEnds) {
      ch.sourceSum += ch.sourcePart - ch.sourceBlocks[blockAt_];
      ch.shiftedSum += ch.shiftedPart - ch.shiftedBlocks[blockAt_];
      ch.sourceBlocks[blockAt_] = ch.sourcePart;
      ch.shiftedBlocks[blockAt_] = ch.shiftedPart;
      ch.sourcePart = ch.shiftedPart = 0.0;
      // Adding and taking away drifts: exact again once round the ring.
      if (blockAt_ + 1 == blocks_) {
        ch.sourceSum = ch.shiftedSum = 0.0;
        for (std::size_t b = 0; b < blocks_; ++b) ch.sourceSum += ch.sourceBlocks[b], ch.shiftedSum += ch.shiftedBlocks[b];
      }
    }
  }
  write_ = (write_ + frames) % ringSize_;
  blockFill_ = blockEnds ? 0 : blockFill_ + frames;
  if (blockEnds) blockAt_ = blockAt_ + 1 == blocks_ ? 0 : blockAt_ + 1;
}

}  // namespace kwelvox::dsp
