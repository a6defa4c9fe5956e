#include "audio/engine/EchoEffect.h"

#include <algorithm>
#include <cmath>

#include "audio/AudioApi.h"

namespace kwelvox::engine {

namespace {

bool within(float v, float low, float high) { return std::isfinite(v) && v >= low && v <= high; }

}  // namespace

EchoEffect::EchoEffect(std::uint32_t type, int priority, double sampleRate)
    : Effect(type, priority), sampleRate_(sampleRate), line_(std::make_unique<Line>()) {}

bool EchoEffect::prepare(const void* record) {
  const auto& r = *static_cast<const BASS_BFX_ECHO4*>(record);
  auto next = std::make_unique<Line>();
  const bool valid = within(r.fDryMix, -2.0f, 2.0f) && within(r.fWetMix, -2.0f, 2.0f) &&
                     within(r.fFeedback, -1.0f, 1.0f) && std::isfinite(r.fDelay) && r.fDelay > 0.0f &&
                     r.fDelay <= kMaxDelaySeconds && r.lChannel >= BASS_BFX_CHANALL && r.lChannel <= 1;
  const long frames = valid ? std::lround(double(r.fDelay) * sampleRate_) : 0;
  if (frames >= 1) {
    next->delayFrames = static_cast<int>(frames);
    next->samples.assign(2 * static_cast<std::size_t>(frames), 0.0f);
    next->dry = r.fDryMix, next->wet = r.fWetMix, next->feedback = r.fFeedback;
    next->cross = r.bStereo != 0;
    next->channel = r.lChannel;
  }
  const bool pureDelay = frames >= 1 && r.fDryMix == 0.0f && r.fFeedback == 0.0f && r.fWetMix != 0.0f;
  next->pureDelay = pureDelay;
  if (pureDelay && line_.published().pureDelay) next->takeOver = &line_.published();
  latency_.store(pureDelay ? static_cast<int>(frames) : 0, std::memory_order_relaxed);
  // The line before the old one is no longer pointed at by anything the real-time side can take.
  retired_ = line_.exchange(std::move(next));
  return frames >= 1;
}

// The newest frames the old line holds become the newest of the new one, so what comes out next
// is what the old line would have played, moved by the change in the delay. A longer delay has
// nothing old enough for its first frames: they hold the oldest frame there is (a short flat
// step rather than a gap).
void EchoEffect::takeOver(Line& line) noexcept {
  const Line& old = *line.takeOver;
  line.takeOver = nullptr;
  const int oldFrames = old.delayFrames, newFrames = line.delayFrames;
  const int kept = std::min(oldFrames, newFrames);
  const int missing = newFrames - kept;
  const float* from = old.samples.data();
  float* to = line.samples.data();
  const int oldest = (old.position + oldFrames - kept) % oldFrames;  // the oldest frame kept
  for (int i = 0; i < missing; ++i) {
    to[2 * i] = from[2 * oldest];
    to[2 * i + 1] = from[2 * oldest + 1];
  }
  for (int i = 0; i < kept; ++i) {
    const int at = (oldest + i) % oldFrames;
    to[2 * (missing + i)] = from[2 * at];
    to[2 * (missing + i) + 1] = from[2 * at + 1];
  }
  line.position = 0;
}

void EchoEffect::process(float* frames, int count) noexcept {
  Borrowed<Line> line(line_);
  if (line->samples.empty()) return;
  if (line->takeOver) takeOver(*line);
  float* buffer = line->samples.data();
  const bool left = line->channel != 1, right = line->channel != 0;
  int position = line->position;
  bool finite = true;
  for (int i = 0; i < count; ++i) {
    float* slot = buffer + 2 * static_cast<std::size_t>(position);
    float* io = frames + 2 * static_cast<std::size_t>(i);
    const float fromLeft = slot[0], fromRight = slot[1];
    const float echoLeft = line->cross ? fromRight : fromLeft, echoRight = line->cross ? fromLeft : fromRight;
    if (left) {
      slot[0] = io[0] + line->feedback * echoLeft;
      io[0] = line->dry * io[0] + line->wet * echoLeft;
    }
    if (right) {
      slot[1] = io[1] + line->feedback * echoRight;
      io[1] = line->dry * io[1] + line->wet * echoRight;
    }
    finite = finite && std::isfinite(slot[0]) && std::isfinite(slot[1]);
    if (++position == line->delayFrames) position = 0;
  }
  line->position = position;
  // Full feedback can build up without end; a line that is no longer finite starts again silent.
  if (!finite) std::fill(line->samples.begin(), line->samples.end(), 0.0f);
}

void EchoEffect::reset() noexcept {
  Borrowed<Line> line(line_);
  line->takeOver = nullptr;
  std::fill(line->samples.begin(), line->samples.end(), 0.0f);
  line->position = 0;
}

}  // namespace kwelvox::engine
