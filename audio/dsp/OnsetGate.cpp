#include "audio/dsp/OnsetGate.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "audio/dsp/Sanitize.h"

namespace kwelvox::dsp {

namespace {

using V2d = double __attribute__((vector_size(16)));

// dst[i] = src[i] if finite, else 0.
void copyFinite(float* __restrict dst, const float* __restrict src, std::size_t count) noexcept {
  copyWithin(dst, src, count, FLT_MAX);
}

// Adds the squares of p[0..count), in double, to the lane their index's parity picks: for
// stereo one lane per channel, summed frame by frame in order, so the sums come out as a
// scalar loop's, bit for bit.
void addSquares(V2d& sums, const float* p, std::size_t count) noexcept {
  std::size_t i = 0;
#pragma GCC unroll 2
  for (; i + 2 <= count; i += 2) {
    const V2d d = {p[i], p[i + 1]};  // one load and one conversion for the pair
    sums += d * d;
  }
  if (i < count) sums[0] += double(p[i]) * p[i];
}

}  // namespace

void OnsetGate::prepare(double sampleRate, int channels, int latency) {
  channels_ = channels >= 1 && channels <= kMaxChannels && latency >= 0 ? channels : 0;
  latency_ = std::max(latency, 0);
  blocks_ = static_cast<std::size_t>(std::max(1L, std::lround(kWindowMs / 1000.0 * sampleRate / kBlock)));
  ringSize_ = static_cast<std::size_t>(latency_ + kBlock);
  source_.assign(ringSize_ * static_cast<std::size_t>(std::max(channels_, 1)), 0.0f);
  for (Channel& ch : chans_) {
    ch.sourceBlocks.assign(blocks_, 0.0);
    ch.shiftedBlocks.assign(blocks_, 0.0);
  }
  reset();
}

void OnsetGate::reset() noexcept {
  std::fill(source_.begin(), source_.end(), 0.0f);
  for (Channel& ch : chans_) {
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
  // The ring in at most two contiguous runs each way. Written before it is read: with a
  // latency shorter than the piece, some of the frames read are the ones just written.
  float* ring = source_.data();
  const std::size_t written = std::min(frames, ringSize_ - write_);
  copyFinite(ring + write_ * n, dry, written * n);
  copyFinite(ring, dry + written * n, (frames - written) * n);
  // The source frames that line up with these shifted ones are `latency` frames older.
  const std::size_t latency = static_cast<std::size_t>(latency_);
  const std::size_t out = write_ >= latency ? write_ - latency : write_ + ringSize_ - latency;
  const std::size_t read = std::min(frames, ringSize_ - out);
  V2d source = {}, shifted = {};
  addSquares(source, ring + out * n, read * n);
  addSquares(source, ring, (frames - read) * n);
  addSquares(shifted, wet, frames * n);

  for (std::size_t c = 0; c < n; ++c) {
    Channel& ch = chans_[c];
    ch.sourcePart += n == 1 ? source[0] + source[1] : source[c];
    ch.shiftedPart += n == 1 ? shifted[0] + shifted[1] : shifted[c];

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
  write_ = write_ + frames < ringSize_ ? write_ + frames : write_ + frames - ringSize_;
  blockFill_ = blockEnds ? 0 : blockFill_ + frames;
  if (blockEnds) blockAt_ = blockAt_ + 1 == blocks_ ? 0 : blockAt_ + 1;
}

}  // namespace kwelvox::dsp
