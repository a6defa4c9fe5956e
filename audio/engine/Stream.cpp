#include "audio/engine/Stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace kwelvox::engine {

namespace {
// Room for the bound, a chunk being played and a generous capture block on top.
constexpr int kMaxPushFrames = 16384;

// Queued before playing (and again after running dry): 10 ms covers one server request while
// capture keeps arriving, without adding half a playback buffer of delay.
constexpr int kRefillPerSecond = 100;

// How long the queue's low point is watched before a standing excess is trimmed.
constexpr int kTrimWindowsPerSecond = 2;

// Above the capture's largest block, the queue keeps this much in hand (a fraction of a
// second): 5 ms.
constexpr int kMarginPerSecond = 200;

float clamp01(float v) noexcept { return std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f; }
}  // namespace

Stream::Stream(int rate, int bufferFrames, int rampFrames, const Clock* clock)
    : rate_(rate),
      clock_(clock ? clock : &steadyClock()),
      bound_(std::max(bufferFrames, 1)),
      refill_(std::clamp(rate / kRefillPerSecond, 1, std::max(bufferFrames / 2, 1))),
      rampFrames_(std::max(rampFrames, 1)),
      ring_(bound_ + kMaxChunk + kMaxPushFrames),
      chain_(std::make_unique<Chain>()),
      scratch_(static_cast<size_t>(2 * kMaxChunk) * FrameRing::kChannels),
      level_(refill_),
      trimWindow_(std::max(rate / kTrimWindowsPerSecond, 1)),
      windowLeft_(trimWindow_),
      waitingFor_(refill_) {}

int Stream::put(const float* frames, int count) noexcept {
  ring_.write(frames, count);
  if (count > 0) {
    // The largest block over a second or two: a single burst raises the target only for a while.
    putWindowMax_ = std::max(putWindowMax_, count);
    if ((putWindowFrames_ += count) >= rate_) {
      putPreviousMax_ = putWindowMax_;
      putWindowMax_ = putWindowFrames_ = 0;
    }
    putMax_.store(std::max(putPreviousMax_, putWindowMax_), std::memory_order_relaxed);
    putFrames_.store(count, std::memory_order_relaxed);
    putNs_.store(clock_->nowNs(), std::memory_order_release);
  }
  return ring_.available();
}

void Stream::setVolume(float volume) noexcept { targetVolume_.store(clamp01(volume), std::memory_order_relaxed); }

Effect* Stream::addEffect(std::unique_ptr<Effect> effect) {
  Effect* added = effect.get();
  auto next = std::make_unique<Chain>(chain_.published());
  const auto at = std::upper_bound(next->effects.begin(), next->effects.end(), added,
                                   [](const Effect* a, const Effect* b) { return a->priority() > b->priority(); });
  next->effects.insert(at, added);
  owned_.push_back(std::move(effect));
  chain_.replace(std::move(next));
  return added;
}

void Stream::updateBands() {
  double band = Effect::kBandAny;
  for (Effect* e : chain_.published().effects) {
    e->limitBand(band);
    const double kept = e->bandKept();
    if (kept == Effect::kBandAny)
      band = Effect::kBandAny;
    else if (kept > 0.0)
      band = band > 0.0 ? std::min(band, kept) : kept;
  }
}

int Stream::latency() const noexcept {
  int total = 0;
  for (const Effect* e : chain_.published().effects) total += e->latency();
  return total;
}

StreamStats Stream::stats() const noexcept {
  return {ring_.droppedOnWrite(), skipped_.load(std::memory_order_relaxed), silent_.load(std::memory_order_relaxed)};
}

void Stream::renderAdd(float* mix, int frames) noexcept {
  if (!playing_.load(std::memory_order_acquire)) return;
  if (ownClock_.load(std::memory_order_relaxed))
    level_ = std::max(std::min(putMax_.load(std::memory_order_relaxed) + rate_ / kMarginPerSecond, bound_ / 2), refill_);
  for (int done = 0; done < frames;) {
    const int n = std::min(kMaxChunk, frames - done);
    if (pullSource(scratch_.data(), n)) mixInto(mix + done * FrameRing::kChannels, scratch_.data(), n);
    done += n;
  }
}

double Stream::queued() const noexcept {
  const std::int64_t pushedAt = putNs_.load(std::memory_order_acquire);
  const int block = putFrames_.load(std::memory_order_relaxed);
  const double sinceNs = static_cast<double>(clock_->nowNs() - pushedAt);
  const double underWay = std::clamp(sinceNs * 1e-9 * rate_, 0.0, static_cast<double>(block));
  return ring_.available() + underWay;
}

void Stream::mixInto(float* mix, const float* buf, int frames) noexcept {
  float g = gain_;
  if (g == 0.0f && rampLeft_ == 0) return;  // nothing to add
  for (int i = 0; i < frames; ++i) {
    if (rampLeft_ > 0) g = --rampLeft_ == 0 ? rampTarget_ : g + rampDelta_;
    mix[2 * i] += g * buf[2 * i];
    mix[2 * i + 1] += g * buf[2 * i + 1];
  }
  gain_ = g;
}

bool Stream::pullSource(float* buf, int frames) noexcept {
  if (waitingFor_ > 0) waitingFor_ = level();
  const ReadPlan plan = planRead(ring_.available(), frames, bound_, waitingFor_);
  if (plan.skip) {
    ring_.skip(plan.skip);
    skipped_.fetch_add(static_cast<std::uint64_t>(plan.skip), std::memory_order_relaxed);
    ++jumps_;
  }
  if (plan.silence) {
    silent_.fetch_add(static_cast<std::uint64_t>(plan.silence), std::memory_order_relaxed);
    waitingFor_ = level();  // ran dry: queue some again before resuming, rather than crackle
    ++jumps_;
  } else {
    waitingFor_ = 0;
  }
  const int trim = takeTrim(plan, ring_.available() - plan.read);
  if (trim) {
    skipped_.fetch_add(static_cast<std::uint64_t>(trim), std::memory_order_relaxed);
    ++jumps_;
  }

  if (followVolume(plan.read > 0)) {
    // Consumed as if played, so the capture side's pushes never pile up and unmuting brings in
    // the current sound; it would only add zeros to the mix.
    if (plan.read) ring_.skip(plan.read + trim);
    asleep_ = true;
    return false;
  }

  ring_.read(buf, plan.read + trim);
  if (trim) {
    // Cross-fade from the frames due now to those `trim` frames later, so the jump ahead is
    // heard as nothing more than a few milliseconds of time passing quickly.
    for (int i = 0; i < frames; ++i) {
      const float k = static_cast<float>(i + 1) / static_cast<float>(frames);
      buf[2 * i] += k * (buf[2 * (i + trim)] - buf[2 * i]);
      buf[2 * i + 1] += k * (buf[2 * (i + trim) + 1] - buf[2 * i + 1]);
    }
  }
  std::memset(buf + plan.read * FrameRing::kChannels, 0, sizeof(float) * FrameRing::kChannels * plan.silence);
  Borrowed<Chain> chain(chain_);
  if (asleep_) {
    // The chain still holds the sound from before the mute: a shifter would play it again.
    for (Effect* e : chain->effects) e->reset();
    asleep_ = false;
    fadeInLeft_ = rampFrames_;
  }
  // Effects at rest would take the signal's first sample as a step, and a shifter plays it
  // out only after the volume ramp is over: fade the input in.
  for (int i = 0; i < frames && fadeInLeft_ > 0; ++i, --fadeInLeft_) {
    const float k = static_cast<float>(rampFrames_ - fadeInLeft_ + 1) / static_cast<float>(rampFrames_);
    buf[2 * i] *= k;
    buf[2 * i + 1] *= k;
  }
  for (Effect* e : chain->effects) e->process(buf, frames);
  return true;
}

int Stream::takeTrim(const ReadPlan& plan, int queuedAfter) noexcept {
  if (plan.silence || plan.skip) {
    // Refilling, or just cut back to the bound: the low point starts over.
    lowPoint_ = std::numeric_limits<int>::max();
    windowLeft_ = trimWindow_;
    return 0;
  }
  lowPoint_ = std::min(lowPoint_, queuedAfter);
  windowLeft_ -= plan.read;
  if (windowLeft_ > 0) return 0;
  // Following a clock, the fill counts the capture block under way as well: a block's worth
  // above the refill level is where it stands, not an excess.
  const int standing = ownClock_.load(std::memory_order_relaxed) ? level() + putMax_.load(std::memory_order_relaxed) : level();
  const int excess = lowPoint_ - standing;
  lowPoint_ = std::numeric_limits<int>::max();
  windowLeft_ = trimWindow_;
  // Half a refill of tolerance, so ordinary jitter never trims; at most one pass's worth at a
  // time, which the scratch buffer holds beside the pass itself.
  if (excess <= refill_ / 2) return 0;
  return std::min({excess, queuedAfter, kMaxChunk});
}

bool Stream::followVolume(bool playsQueued) noexcept {
  const float target = targetVolume_.load(std::memory_order_relaxed);
  if (!sounded_) {
    // Until it first plays something, a stream takes its volume as set (it has only played
    // silence): a stream muted before it started must not let its first milliseconds through on
    // the way down, and goes dormant at once.
    gain_ = rampTarget_ = target;
    rampLeft_ = 0;
    sounded_ = playsQueued;
  }
  // A short linear ramp to each new volume: switching a channel never clicks.
  if (target != rampTarget_) {
    rampTarget_ = target;
    rampLeft_ = rampFrames_;
    rampDelta_ = (target - gain_) / static_cast<float>(rampFrames_);
  }
  return rampLeft_ == 0 && gain_ == 0.0f;
}

}  // namespace kwelvox::engine
