#include "audio/backends/pulse/PulseConnection.h"

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "audio/backends/pulse/RealtimePriority.h"
#include "kwelvox/version.h"

namespace kwelvox::backends {

namespace {

constexpr const char* kThreadName = "kwelvox-pulse";

// The role of every stream, playback and capture. Not "music": PulseAudio's module-role-cork,
// loaded by default, mutes music streams while a phone stream plays, and the router's outputs
// carry that very call from the captured default output; the server's stored volume for music
// streams (module-stream-restore, WirePlumber's restore-stream, both keyed by role first) would
// also be shared with every music player. "production", live audio processing, is what the
// router does, and no default policy acts on it.
constexpr const char* kMediaRole = "production";

// Userdata of one bounded wait: set on the mainloop thread by the timer, read by the waiter,
// both under the mainloop lock.
struct Deadline {
  PulseConnection* connection;
  bool expired = false;
};

void onDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* deadline = static_cast<Deadline*>(userdata);
  deadline->expired = true;
  deadline->connection->wake();
}

// Reply handlers of queryServer; they run on the mainloop thread and only copy strings into
// the waiter's listing (this is the control path: allocating here is fine).
struct Listing {
  PulseConnection* connection;
  PulseServerState state;
};

void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
  auto* listing = static_cast<Listing*>(userdata);
  if (info && info->default_sink_name) listing->state.defaultSink = info->default_sink_name;
  if (info && info->server_name) listing->state.serverName = info->server_name;
  if (info && info->server_version) listing->state.serverVersion = info->server_version;
  listing->connection->wake();
}

void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* listing = static_cast<Listing*>(userdata);
  if (eol == 0 && info) {
    listing->state.sinks.push_back(PulseSink{
        info->index,
        info->name ? info->name : "",
        info->description ? info->description : (info->name ? info->name : ""),
        info->monitor_source_name ? info->monitor_source_name : "",
        info->owner_module,
        info->proplist && pa_proplist_gets(info->proplist, kPreviousDefaultProperty)
            ? pa_proplist_gets(info->proplist, kPreviousDefaultProperty)
            : "",
    });
  }
  listing->connection->wake();
}

// The mainloop thread's kernel thread id, found by running once on it. A defer event rather
// than pa_mainloop_api_once, so a loop too busy to run it in time can still have it withdrawn
// before `probe` goes out of scope.
struct ThreadIdProbe {
  PulseConnection* connection;
  pa_defer_event* event = nullptr;
  pid_t tid = 0;
};

void onThreadIdProbe(pa_mainloop_api* api, pa_defer_event* event, void* userdata) {
  auto* probe = static_cast<ThreadIdProbe*>(userdata);
  probe->tid = gettid();
  api->defer_free(event);
  probe->event = nullptr;
  probe->connection->wake();
}

// Lock held; 0 when the loop did not get to it in time.
pid_t mainloopThreadId(PulseConnection& connection) {
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(connection.mainloop());
  ThreadIdProbe probe{&connection};
  probe.event = api->defer_new(api, &onThreadIdProbe, &probe);
  if (!probe.event) return 0;
  connection.waitUntil([&probe] { return probe.tid != 0; }, connection.options().requestTimeout);
  if (probe.event) api->defer_free(probe.event);
  return probe.tid;
}

}  // namespace

PulseConnection::Lock::Lock(PulseConnection& connection) : connection_(connection) {
  // Called from a libpulse callback (a port destroyed inside Render, say), the recursive
  // lock would let us free a stream inside its own callback or wait for an answer the
  // blocked loop can never deliver. That is a programming error: stop at once.
  if (pa_threaded_mainloop_in_thread(connection_.mainloop_)) {
    std::fputs("kwelvox: a PulseAudio control call was made on its own callback thread\n", stderr);
    std::abort();
  }
  pa_threaded_mainloop_lock(connection_.mainloop_);
}

PulseConnection::Lock::~Lock() { pa_threaded_mainloop_unlock(connection_.mainloop_); }

PulseConnection::PulseConnection(const PulseOptions& options) : options_(options) {}

std::shared_ptr<PulseConnection> PulseConnection::connect(const PulseOptions& options) {
  std::shared_ptr<PulseConnection> connection(new PulseConnection(options));
  if (!connection->start()) return nullptr;
  return connection;
}

bool PulseConnection::start() {
  mainloop_ = pa_threaded_mainloop_new();
  if (!mainloop_) return false;
  pa_threaded_mainloop_set_name(mainloop_, kThreadName);
  // Who we are to the server's mixers: the name, the icon and the desktop entry's id, which
  // they show beside each of our streams.
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, options_.clientName.c_str());
  pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, kApplicationId);
  pa_proplist_sets(properties, PA_PROP_APPLICATION_ICON_NAME, kIconName);
  pa_proplist_sets(properties, PA_PROP_APPLICATION_VERSION, kVersion);
  context_ =
      pa_context_new_with_proplist(pa_threaded_mainloop_get_api(mainloop_), options_.clientName.c_str(), properties);
  pa_proplist_free(properties);
  if (!context_) return false;
  pa_context_set_state_callback(context_, &PulseConnection::onContextState, this);

  // No autospawn: a missing server stays missing instead of a daemon appearing behind the
  // user's back (and, as root, failing slowly).
  const char* server = options_.server.empty() ? nullptr : options_.server.c_str();
  if (pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
  if (pa_threaded_mainloop_start(mainloop_) < 0) return false;
  threadRunning_ = true;

  pid_t audioThread = 0;
  {
    Lock lock(*this);
    const auto settled = [this] {
      const pa_context_state_t state = pa_context_get_state(context_);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    };
    waitUntil(settled, options_.connectTimeout);
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) return false;
    if (options_.carriesAudio) audioThread = mainloopThreadId(*this);
  }
  // Without the lock: asking RealtimeKit takes bus round trips, and the loop keeps running
  // meanwhile. No stream exists yet, so no audio is played at normal priority.
  if (audioThread != 0) {
    const ThreadPriority priority = promoteThread(audioThread);
    options_.messages(describeThreadPriority(kThreadName, priority));
  }
  // The program's own connection says where it is; look-ups stay quiet.
  if (options_.carriesAudio) {
    if (const std::optional<PulseServerState> state = queryServer()) {
      Lock lock(*this);
      const char* where = pa_context_get_server(context_);
      options_.messages("connected to " + state->serverName + " " + state->serverVersion + " at " +
                        (where ? where : "the default server"));
    }
  }
  return true;
}

PulseConnection::~PulseConnection() {
  if (context_) {
    if (threadRunning_) pa_threaded_mainloop_lock(mainloop_);
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    if (threadRunning_) pa_threaded_mainloop_unlock(mainloop_);
  }
  if (mainloop_) {
    if (threadRunning_) pa_threaded_mainloop_stop(mainloop_);
    pa_threaded_mainloop_free(mainloop_);
  }
}

bool PulseConnection::alive() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }

void PulseConnection::wake() { pa_threaded_mainloop_signal(mainloop_, 0); }

void PulseConnection::notify() {
  wake();
  if (options_.onChange) options_.onChange();
}

void PulseConnection::onContextState(pa_context* context, void* self) {
  auto* connection = static_cast<PulseConnection*>(self);
  if (PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
    connection->wake();
  } else {
    connection->notify();
  }
}

namespace {

void onSubscription(pa_context*, pa_subscription_event_type_t event, std::uint32_t, void* self) {
  // A sink's volume or a port changing says nothing about where we play or capture.
  const int facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const int type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  const bool sinkCameOrWent = facility == PA_SUBSCRIPTION_EVENT_SINK && type != PA_SUBSCRIPTION_EVENT_CHANGE;
  if (sinkCameOrWent || facility == PA_SUBSCRIPTION_EVENT_SERVER) static_cast<PulseConnection*>(self)->notify();
}

}  // namespace

bool PulseConnection::subscribe() {
  pa_context_set_subscribe_callback(context_, &onSubscription, this);
  const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER);
  return complete(pa_context_subscribe(context_, mask, &PulseConnection::wakeOnSuccess, this));
}

bool PulseConnection::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  if (done()) return true;
  Deadline deadline{this};
  const pa_usec_t delay = static_cast<pa_usec_t>(std::max<std::int64_t>(timeout.count(), 0)) * PA_USEC_PER_MSEC;
  pa_time_event* timer = pa_context_rttime_new(context_, pa_rtclock_now() + delay, &onDeadline, &deadline);
  if (!timer) return done();
  const auto connecting = [this] {
    const pa_context_state_t state = pa_context_get_state(context_);
    return state != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state);
  };
  // Stop early when the server goes away, except while still connecting to it.
  while (!done() && !deadline.expired && (alive() || connecting())) {
    pa_threaded_mainloop_wait(mainloop_);
  }
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
  api->time_free(timer);
  return done();
}

bool PulseConnection::complete(pa_operation* operation) {
  if (!operation) return false;
  const bool finished = waitUntil([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; },
                                  options_.requestTimeout);
  const bool done = finished && pa_operation_get_state(operation) == PA_OPERATION_DONE;
  if (!finished) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return done;
}

std::optional<PulseServerState> PulseConnection::queryServer() {
  Listing listing{this, {}};
  {
    Lock lock(*this);
    if (!alive()) return std::nullopt;
    if (!complete(pa_context_get_server_info(context_, &onServerInfo, &listing))) return std::nullopt;
    if (!complete(pa_context_get_sink_info_list(context_, &onSinkInfo, &listing))) return std::nullopt;
  }
  // The server lists them in index order already; sorting keeps that true whatever it does.
  std::sort(listing.state.sinks.begin(), listing.state.sinks.end(),
            [](const PulseSink& a, const PulseSink& b) { return a.index < b.index; });
  // Outside the lock: connecting takes round trips, and our streams' callbacks need the loop.
  if (options_.freshDefaultOnPipeWire && listing.state.serverName.find("PipeWire") != std::string::npos) {
    PulseOptions probe = options_;
    probe.carriesAudio = false;
    probe.onChange = nullptr;
    probe.freshDefaultOnPipeWire = false;
    if (const auto fresh = connect(probe)) {
      if (const std::optional<PulseServerState> current = fresh->queryServer())
        listing.state.defaultSink = current->defaultSink;
    }
  }
  return std::move(listing.state);
}

namespace {

struct Answer {
  PulseConnection* connection;
  std::uint32_t index = PA_INVALID_INDEX;
  bool success = false;
};

void onIndex(pa_context*, std::uint32_t index, void* userdata) {
  auto* answer = static_cast<Answer*>(userdata);
  answer->index = index;
  answer->connection->wake();
}

void onSuccess(pa_context*, int success, void* userdata) {
  auto* answer = static_cast<Answer*>(userdata);
  answer->success = success != 0;
  answer->connection->wake();
}

}  // namespace

std::optional<std::uint32_t> PulseConnection::loadModule(const std::string& name, const std::string& arguments) {
  Answer answer{this};
  Lock lock(*this);
  if (!alive() || !complete(pa_context_load_module(context_, name.c_str(), arguments.c_str(), &onIndex, &answer)))
    return std::nullopt;
  if (answer.index == PA_INVALID_INDEX) return std::nullopt;
  return answer.index;
}

bool PulseConnection::unloadModule(std::uint32_t index) {
  Answer answer{this};
  Lock lock(*this);
  return alive() && complete(pa_context_unload_module(context_, index, &onSuccess, &answer)) && answer.success;
}

bool PulseConnection::setDefaultSink(const std::string& name) {
  Answer answer{this};
  Lock lock(*this);
  return alive() && complete(pa_context_set_default_sink(context_, name.c_str(), &onSuccess, &answer)) &&
         answer.success;
}

void PulseConnection::wakeOnStreamSuccess(pa_stream*, int, void* connection) {
  static_cast<PulseConnection*>(connection)->wake();
}

bool PulseConnection::waitUntilReady(pa_stream* stream) {
  const bool settled = waitUntil(
      [stream] {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
      },
      options_.requestTimeout);
  return settled && pa_stream_get_state(stream) == PA_STREAM_READY;
}

bool PulseConnection::uncork(pa_stream* stream) {
  if (!stream || pa_stream_get_state(stream) != PA_STREAM_READY) return false;
  return complete(pa_stream_cork(stream, 0, &PulseConnection::wakeOnStreamSuccess, this));
}

void PulseConnection::release(pa_stream* stream) {
  Lock lock(*this);
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_write_callback(stream, nullptr, nullptr);
  pa_stream_set_underflow_callback(stream, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
  pa_stream_unref(stream);
}

void PulseConnection::streamStateChanged(pa_stream* stream, std::atomic<bool>& lost) {
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
    wake();
  } else {
    lost.store(true, std::memory_order_relaxed);
    notify();
  }
}

void PulseConnection::wakeOnSuccess(pa_context*, int, void* connection) {
  static_cast<PulseConnection*>(connection)->wake();
}

pa_stream* PulseConnection::newStream(const std::string& name, int rate) {
  const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(rate), 2};
  pa_channel_map map;
  pa_channel_map_init_stereo(&map);
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, kMediaRole);
  pa_stream* stream = pa_stream_new_with_proplist(context_, name.c_str(), &format, &map, properties);
  pa_proplist_free(properties);
  return stream;
}

}  // namespace kwelvox::backends
