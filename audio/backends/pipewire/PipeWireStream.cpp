/*
 * Runs one stereo float stream in the PipeWire graph, in either direction. open() checks its
 * arguments, and connect() creates the stream under the core's lock, then waits for it to settle.
 * From there two callbacks drive it: onState() turns a failure into lost_ and tells the core,
 * while onProcess() moves one buffer per cycle between the graph and the source or sink. start()
 * opens the gate that onProcess() checks before it touches either of them.
 */
#include "audio/backends/pipewire/PipeWireStream.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cstring>

namespace kwelvox::backends {

namespace {

// One frame is two interleaved floats, 8 bytes, matching the F32 stereo format that connect() asks
// for.
constexpr std::uint32_t kFrameBytes = 2 * sizeof(float);

// PipeWire keeps a pointer to this table, not a copy, so it needs static lifetime. The streams
// share it, and `self` selects the object.
const pw_stream_events kStreamEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = [](void* self, pw_stream_state, pw_stream_state state, const char*) {
    static_cast<PipeWireStream*>(self)->onState(state);
  };
  e.process = [](void* self) { static_cast<PipeWireStream*>(self)->onProcess(); };
  return e;
}();

}  // namespace

// Keeps spa_hook out of the header. The hook is linked into the stream's listener list, so its
// address must not change while it is registered.
struct PipeWireStream::Hook {
  spa_hook listener{};
};

PipeWireStream::PipeWireStream(std::shared_ptr<PipeWireCore> core, Direction direction, std::string sinkName,
                               engine::RenderSource* source, engine::CaptureSink* sink, StreamCounters& counters)
    : core_(std::move(core)),
      direction_(direction),
      sinkName_(std::move(sinkName)),
      source_(source),
      sink_(sink),
      counters_(counters),
      hook_(std::make_unique<Hook>()) {}

std::unique_ptr<PipeWireStream> PipeWireStream::open(std::shared_ptr<PipeWireCore> core, Direction direction,
                                                     const std::string& name, const std::string& sinkName, int rate,
                                                     int bufferFrames, engine::RenderSource* source,
                                                     engine::CaptureSink* sink, StreamCounters& counters) {
  if (!core || sinkName.empty() || rate <= 0 || bufferFrames <= 0) return nullptr;
  // Playback needs a source and no sink, capture a sink and no source, which lets onProcess() use
  // either without a null test. Playback with both set passes the first comparison but fails the
  // second.
  if ((direction == Direction::Playback) != (source != nullptr) || (direction == Direction::Capture) != (sink != nullptr))
    return nullptr;
  std::unique_ptr<PipeWireStream> stream(new PipeWireStream(std::move(core), direction, sinkName, source, sink, counters));
  // On failure the destructor cleans up whatever connect() had made; connect() has given up its
  // lock by then, and the destructor takes it again.
  if (!stream->connect(name, rate, bufferFrames)) return nullptr;
  return stream;
}

bool PipeWireStream::connect(const std::string& name, int rate, int bufferFrames) {
  PipeWireCore::Lock lock(*core_);
  if (!core_->alive()) return false;
  pw_properties* props = core_->streamProperties(name);
  const bool capture = direction_ == Direction::Capture;
  pw_properties_set(props, PW_KEY_MEDIA_CATEGORY, capture ? "Capture" : "Playback");
  pw_properties_set(props, PW_KEY_TARGET_OBJECT, sinkName_.c_str());
  pw_properties_set(props, PW_KEY_NODE_DONT_RECONNECT, "true");
  if (capture) pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
  // 480 frames at a rate of 48000 become "480/48000", a latency of 10 ms.
  pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%d/%d", bufferFrames, rate);
  stream_ = pw_stream_new(core_->core(), name.c_str(), props);  // takes props
  if (!stream_) return false;
  // Registered before connecting, so that no state change of the connect is missed.
  pw_stream_add_listener(stream_, &hook_->listener, &kStreamEvents, this);

  // The format is built inside this stack buffer and params points into it, so it has to live
  // until pw_stream_connect returns.
  std::uint8_t buffer[512];
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, buffer, sizeof buffer);
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = static_cast<std::uint32_t>(rate);
  info.channels = 2;
  info.position[0] = SPA_AUDIO_CHANNEL_FL;
  info.position[1] = SPA_AUDIO_CHANNEL_FR;
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  // MAP_BUFFERS has PipeWire map the memory, so that onProcess() can use the data pointer
  // directly.
  const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                  PW_STREAM_FLAG_RT_PROCESS);
  if (pw_stream_connect(stream_, capture ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0)
    return false;
  // Made on the server once it leaves CONNECTING; refused when it errs.
  const auto settled = [this] {
    const pw_stream_state state = pw_stream_get_state(stream_, nullptr);
    return state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING || state == PW_STREAM_STATE_ERROR;
  };
  return core_->waitUntil(settled, core_->options().requestTimeout) && !lost();
}

PipeWireStream::~PipeWireStream() {
  if (!stream_) return;
  PipeWireCore::Lock lock(*core_);
  // Under the loop's lock; pw_stream_destroy waits for the data thread to leave the callback.
  spa_hook_remove(&hook_->listener);
  pw_stream_destroy(stream_);
}

// Nothing clears lost_ again: a stream that failed stays lost and has to be replaced by a new one.
void PipeWireStream::onState(int state) {
  if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
    lost_.store(true, std::memory_order_relaxed);
    core_->notify();
    return;
  }
  core_->wake();
}

// PipeWire's data thread: real-time. Only the buffer the graph hands out is touched.
void PipeWireStream::onProcess() noexcept {
  pw_buffer* b = pw_stream_dequeue_buffer(stream_);
  // Counted for capture as well as playback. The cycle is skipped, and cycleFrames_ keeps its last
  // value.
  if (!b) {
    counters_.underflows.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  spa_data& d = b->buffer->datas[0];
  // Even an unusable buffer is queued again, or the stream's pool would be one short from then on.
  if (!d.data || !d.chunk) {
    pw_stream_queue_buffer(stream_, b);
    return;
  }
  int frames = 0;
  if (direction_ == Direction::Playback) {
    std::uint32_t room = d.maxsize / kFrameBytes;
    // A request of 0 is no hint, so the whole buffer is filled. With maxsize 8192 there is room
    // for 1024 frames; a request of 256 cuts that to 256.
    if (b->requested > 0) room = std::min<std::uint32_t>(room, static_cast<std::uint32_t>(b->requested));
    frames = static_cast<int>(room);
    auto* out = static_cast<float*>(d.data);
    // The acquire pairs with the release in start(): what the control thread wrote before start()
    // is visible to render().
    if (started_.load(std::memory_order_acquire) && !lost()) {
      source_->render(out, frames);
    } else {
      std::memset(out, 0, static_cast<std::size_t>(frames) * kFrameBytes);
    }
    d.chunk->offset = 0;
    d.chunk->stride = kFrameBytes;
    d.chunk->size = static_cast<std::uint32_t>(frames) * kFrameBytes;
  } else {
    const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
    // Since offset is at most maxsize, the subtraction cannot wrap. With maxsize 4096, offset 1024
    // and size 4096, 3072 bytes remain, or 384 frames.
    const std::uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
    frames = static_cast<int>(size / kFrameBytes);
    const auto* in = reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(d.data) + offset);
    if (frames > 0 && started_.load(std::memory_order_acquire) && delivering_.load(std::memory_order_relaxed)) {
      if (!sink_->captured(in, frames)) delivering_.store(false, std::memory_order_relaxed);
    }
  }
  // Includes silence played and captured frames the sink was not given.
  counters_.frames.fetch_add(static_cast<std::uint64_t>(frames), std::memory_order_relaxed);
  counters_.blocks.fetch_add(1, std::memory_order_relaxed);
  cycleFrames_.store(frames, std::memory_order_relaxed);
  // Last, because queueing gives the memory back to the graph.
  pw_stream_queue_buffer(stream_, b);
}

}  // namespace kwelvox::backends
