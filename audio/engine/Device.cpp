#include "audio/engine/Device.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/dsp/DenormalGuard.h"

namespace kwelvox::engine {

Device::~Device() { port_.reset(); }  // stops the callbacks before the streams go

void Device::AddStream(Stream* stream) {
  auto next = std::make_unique<StreamList>(streams_.Published());
  next->streams.push_back(stream);
  streams_.Replace(std::move(next));
}

void Device::Render(float* out, int frames) noexcept {
  dsp::DenormalGuard denormals;
  std::memset(out, 0, sizeof(float) * 2 * static_cast<size_t>(frames));
  {
    Borrowed<StreamList> list(streams_);
    for (Stream* s : list->streams) s->RenderAdd(out, frames);
  }
  // The last word before a speaker: no NaN, no infinity, nothing beyond full scale.
  for (int i = 0; i < 2 * frames; ++i) {
    const float v = out[i];
    out[i] = std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f;
  }
}

}  // namespace kwelvox::engine
