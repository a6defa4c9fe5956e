/*
 * Starts a loop thread, connects to the server and mirrors its announcements into a few fields
 * that control calls read under the loop's lock. Callbacks on the loop's thread change those
 * fields and then wake whoever sleeps in waitUntil(), so a control call is a request followed by a
 * wait for its effect to show up in the mirror. sync() is the barrier beneath this: once its
 * answer is in, what the server sent earlier has been handled. A connection therefore counts as
 * made only after two such round trips.
 */
#include "audio/backends/pipewire/PipeWireCore.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/utils/json.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kwelvox/version.h"

namespace kwelvox::backends {

namespace {

constexpr const char* kThreadName = "kwelvox-pipewire";
// The role of every stream, as on PulseAudio: live audio processing, which no default policy
// corks or shares a stored volume with.
constexpr const char* kMediaRole = "Production";
// Written onto the sink by makeOwnSink() and read back by onGlobal(), so the remembered default
// lives on the node itself and survives a restart of the program.
constexpr const char* kPreviousDefaultKey = "kwelvox.previous_default";

// Connections may be started from several threads; call_once makes latecomers wait until pw_init
// has finished.
void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

std::string text(const spa_dict* props, const char* key) {
  const char* v = props ? spa_dict_lookup(props, key) : nullptr;
  return v ? v : "";
}

// The node name in a default's JSON value, { "name": "..." }; empty when there is none.
std::string nameIn(const char* json) {
  // A removed metadata property arrives with a null value, which thus reads as "no default".
  if (!json) return "";
  spa_json it[2];
  spa_json_init(&it[0], json, std::strlen(json));
  if (spa_json_enter_object(&it[0], &it[1]) <= 0) return "";
  char key[64];
  while (spa_json_get_string(&it[1], key, sizeof key) > 0) {
    if (std::strcmp(key, "name") == 0) {
      char value[1024];
      return spa_json_get_string(&it[1], value, sizeof value) > 0 ? value : "";
    }
    // The value of a key other than "name" has to be consumed, or it would be taken for the next
    // key: in { "x": 1, "name": "a" } this skips the 1.
    const char* skipped;
    if (spa_json_next(&it[1], &skipped) <= 0) break;
  }
  return "";
}

// A JSON string for a default's value: quotes and backslashes escaped, control characters
// dropped (a node name has none).
std::string jsonName(const std::string& name) {
  std::string out = "{ \"name\": \"";
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    // The cast matters: where char is signed, the bytes of a UTF-8 name above 0x7f are negative
    // and would be dropped as control characters. A name a"b comes out as { "name": "a\"b" }.
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  }
  return out + "\" }";
}

}  // namespace

struct PipeWireCore::Hooks {
  spa_hook core{}, registry{}, metadata{};
};

namespace {

// PipeWire takes a table of C function pointers; lambdas without captures convert to them, and the
// object arrives as `self`, the last argument of the add_listener call. The tables are static
// because PipeWire keeps the pointer and does not copy them.
const pw_core_events kCoreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.info = [](void* self, const pw_core_info* info) {
    static_cast<PipeWireCore*>(self)->onInfo(info->version, info->name);
  };
  e.done = [](void* self, std::uint32_t id, int seq) { static_cast<PipeWireCore*>(self)->onDone(id, seq); };
  e.error = [](void* self, std::uint32_t id, int, int res, const char* message) {
    static_cast<PipeWireCore*>(self)->onError(id, res, message);
  };
  return e;
}();

const pw_registry_events kRegistryEvents = [] {
  pw_registry_events e{};
  e.version = PW_VERSION_REGISTRY_EVENTS;
  e.global = [](void* self, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t, const spa_dict* props) {
    static_cast<PipeWireCore*>(self)->onGlobal(id, type, props);
  };
  e.global_remove = [](void* self, std::uint32_t id) { static_cast<PipeWireCore*>(self)->onGlobalRemoved(id); };
  return e;
}();

const pw_metadata_events kMetadataEvents = [] {
  pw_metadata_events e{};
  e.version = PW_VERSION_METADATA_EVENTS;
  e.property = [](void* self, std::uint32_t subject, const char* key, const char*, const char* value) {
    // Metadata can also describe single nodes; the defaults are stored under the core's id, so
    // other subjects are ignored.
    if (subject == PW_ID_CORE) static_cast<PipeWireCore*>(self)->onDefault(key, value);
    return 0;
  };
  return e;
}();

}  // namespace

PipeWireCore::Lock::Lock(PipeWireCore& core) : core_(core) {
  // From a PipeWire callback this would wait for an answer the blocked loop cannot deliver.
  if (pw_thread_loop_in_thread(core_.loop_)) {
    std::fputs("kwelvox: a PipeWire control call was made on its own callback thread\n", stderr);
    std::abort();
  }
  pw_thread_loop_lock(core_.loop_);
}

PipeWireCore::Lock::~Lock() { pw_thread_loop_unlock(core_.loop_); }

PipeWireCore::PipeWireCore(const PipeWireOptions& options) : options_(options), hooks_(std::make_unique<Hooks>()) {}

// Goes through the whole of connect(), so true means that a server answered both syncs and not
// merely that a socket exists. The temporary connection is torn down before this returns.
bool PipeWireCore::serverAnswers(std::chrono::milliseconds timeout) {
  PipeWireOptions quiet;
  quiet.carriesAudio = false;
  quiet.connectTimeout = timeout;
  quiet.messages = [](const std::string&) {};
  return connect(quiet) != nullptr;
}

std::shared_ptr<PipeWireCore> PipeWireCore::connect(const PipeWireOptions& options) {
  initOnce();
  std::shared_ptr<PipeWireCore> core(new PipeWireCore(options));
  // On failure the shared_ptr destroys a half-built core, which is why the destructor checks each
  // pointer.
  if (!core->start()) return nullptr;
  return core;
}

bool PipeWireCore::start() {
  loop_ = pw_thread_loop_new(kThreadName, nullptr);
  if (!loop_) return false;
  // client-rt.conf: the data thread that runs the streams' process callbacks asks for
  // real-time scheduling (PipeWire's module-rt, through RealtimeKit where it must).
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                            pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
  // The loop must be running before the first sync(), as its thread delivers the answers that
  // sync() waits for.
  if (!context_ || pw_thread_loop_start(loop_) < 0) return false;
  // Held while connecting and adding listeners, so that the loop cannot dispatch an event before
  // there is a listener to receive it.
  Lock lock(*this);
  core_ = pw_context_connect(context_,
                             pw_properties_new(PW_KEY_APP_NAME, options_.clientName.c_str(), PW_KEY_APP_ID,
                                               kApplicationId, PW_KEY_APP_ICON_NAME, kIconName, PW_KEY_APP_VERSION,
                                               kVersion, nullptr),
                             0);
  if (!core_) return false;  // no server on the socket: at once
  pw_core_add_listener(core_, &hooks_->core, &kCoreEvents, this);
  registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
  if (!registry_) return false;
  pw_registry_add_listener(registry_, &hooks_->registry, &kRegistryEvents, this);
  // Set before the syncs, because waitUntil() gives up at once on a core that is not alive.
  alive_.store(true, std::memory_order_relaxed);
  // Twice: the first answer brings the globals, the second what the default metadata says.
  if (!sync() || !sync()) {
    alive_.store(false, std::memory_order_relaxed);
    return false;
  }
  if (options_.carriesAudio) {
    const char* remote = pw_properties_get(pw_core_get_properties(core_), PW_KEY_REMOTE_NAME);
    options_.messages("connected to PipeWire " + version_ + ", natively, at " +
                      (serverName_.empty() ? std::string(remote ? remote : "pipewire-0") : serverName_));
  }
  return true;
}

// Proxies and the connection go under the lock while the loop still runs. The lock is released
// before the stop, which joins the loop's thread and would otherwise deadlock; for the same reason
// the last reference must not be dropped on that thread. The context uses the loop, so the loop is
// destroyed last.
PipeWireCore::~PipeWireCore() {
  if (loop_) {
    if (core_) {
      pw_thread_loop_lock(loop_);
      if (metadata_) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata_));
      if (registry_) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
      pw_core_disconnect(core_);
      pw_thread_loop_unlock(loop_);
    }
    pw_thread_loop_stop(loop_);
  }
  if (context_) pw_context_destroy(context_);
  if (loop_) pw_thread_loop_destroy(loop_);
}

// With false the signal does not wait for a waiter to accept it, so callbacks on the loop's thread
// can use it.
void PipeWireCore::wake() { pw_thread_loop_signal(loop_, false); }

void PipeWireCore::notify() {
  wake();
  if (options_.onChange) options_.onChange();
}

bool PipeWireCore::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  timespec deadline{};
  // The deadline is absolute and computed once, so wake-ups meant for others do not extend it:
  // with 2000 ms allowed and a wake-up after 500 ms, 1500 ms remain.
  pw_thread_loop_get_time(loop_, &deadline, static_cast<std::int64_t>(timeout.count()) * SPA_NSEC_PER_MSEC);
  while (!done() && alive()) {
    if (pw_thread_loop_timed_wait_full(loop_, &deadline) == -ETIMEDOUT) break;
  }
  // Tested once more, so that a result arriving just at the deadline still counts.
  return done();
}

bool PipeWireCore::sync() {
  // Two threads may wait at once (a look and a listing): each waits for its own answer or a
  // later one, as the server answers in order.
  const int want = pw_core_sync(core_, PW_ID_CORE, 0);
  if (want < 0) return false;
  // If this call wants 7 and the latest answer is 9, then 9 - 7 >= 0 and the wait ends. doneSeen_
  // keeps the initial 0 in doneSeq_ from passing for an answer.
  return waitUntil([this, want] { return doneSeen_ && doneSeq_ - want >= 0; }, options_.requestTimeout);
}

std::optional<PipeWireState> PipeWireCore::state() {
  Lock lock(*this);
  if (!alive()) return std::nullopt;
  if (!sync()) return std::nullopt;
  PipeWireState s;
  s.version = version_;
  // The default in effect wins; the configured one stands in while none has been announced.
  s.defaultSink = defaultSink_.empty() ? configuredSink_ : defaultSink_;
  // The map is ordered by id, which gives the list its order. The sinks are copied, so the
  // snapshot stays valid after the lock is released.
  for (const auto& [id, sink] : sinks_) s.sinks.push_back(sink);
  return s;
}

void PipeWireCore::onInfo(const char* version, const char* name) {
  if (version) version_ = version;
  if (name) serverName_ = name;
}

void PipeWireCore::onDone(std::uint32_t id, int seq) {
  if (id != PW_ID_CORE) return;
  // Only moves forward: after 9, an 8 changes nothing, so a waiter already satisfied cannot become
  // unsatisfied again.
  if (!doneSeen_ || seq - doneSeq_ > 0) doneSeq_ = seq;
  doneSeen_ = true;
  wake();
}

void PipeWireCore::onError(std::uint32_t id, int res, const char* message) {
  // The core's own error with a broken pipe is the server gone; others are a request's.
  if (id == PW_ID_CORE && res == -EPIPE) {
    // Cleared before notify(), so that woken waiters see it and leave their loop instead of
    // sleeping until the deadline.
    alive_.store(false, std::memory_order_relaxed);
    notify();
    return;
  }
  (void)message;
  wake();
}

void PipeWireCore::onGlobal(std::uint32_t id, const char* type, const spa_dict* props) {
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0 && text(props, PW_KEY_MEDIA_CLASS) == "Audio/Sink") {
    PipeWireSink sink;
    sink.id = id;
    sink.name = text(props, PW_KEY_NODE_NAME);
    // As pipewire-pulse names a sink, so that a device is the same device on either path.
    sink.description = text(props, PW_KEY_NODE_DESCRIPTION);
    if (sink.description.empty()) sink.description = text(props, PW_KEY_NODE_NICK);
    // With no description and no nick, the node name is shown, so a sink that has a name never
    // appears blank.
    if (sink.description.empty()) sink.description = sink.name;
    sink.previousDefault = text(props, kPreviousDefaultKey);
    sinks_[id] = sink;
    notify();
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0 && text(props, PW_KEY_METADATA_NAME) == "default" &&
             !metadata_) {
    // Binding makes the server send the current properties, which come only after this request;
    // start() needs its second sync for them.
    metadata_ = static_cast<pw_metadata*>(pw_registry_bind(registry_, id, type, PW_VERSION_METADATA, 0));
    // Kept because a removal is announced by id alone.
    metadataId_ = id;
    if (metadata_) pw_metadata_add_listener(metadata_, &hooks_->metadata, &kMetadataEvents, this);
  }
}

void PipeWireCore::onGlobalRemoved(std::uint32_t id) {
  // Removals come for every kind of object; only an id that was a known sink is worth a
  // notification.
  if (sinks_.erase(id) > 0) notify();
  if (metadata_ && id == metadataId_) {  // the session manager went: its next one is bound anew
    // The hook's storage is reused for the next metadata, so it must be unlinked from this proxy
    // first.
    spa_hook_remove(&hooks_->metadata);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata_));
    // Null again, so that onGlobal() accepts the next "default" metadata. Until then
    // setDefaultSink() fails.
    metadata_ = nullptr;
    defaultSink_.clear();
    configuredSink_.clear();
    notify();
  }
}

void PipeWireCore::onDefault(const char* key, const char* value) {
  if (!key) {  // everything cleared
    defaultSink_.clear();
    configuredSink_.clear();
  } else if (std::strcmp(key, "default.audio.sink") == 0) {
    defaultSink_ = nameIn(value);
  } else if (std::strcmp(key, "default.configured.audio.sink") == 0) {
    configuredSink_ = nameIn(value);
  } else {
    // Other keys change nothing kept here, so nobody is woken.
    return;
  }
  notify();
}

// The caller owns the returned properties.
pw_properties* PipeWireCore::streamProperties(const std::string& name) const {
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_ROLE, kMediaRole,
                                           PW_KEY_MEDIA_NAME, name.c_str(), PW_KEY_NODE_DESCRIPTION, name.c_str(),
                                           PW_KEY_APP_NAME, options_.clientName.c_str(), PW_KEY_APP_ID,
                                           kApplicationId, PW_KEY_APP_ICON_NAME, kIconName, nullptr);
  // What libpulse puts on every stream, so that mixers and scripts know ours on either path.
  if (const char* program = pw_get_prgname()) pw_properties_set(props, PW_KEY_APP_PROCESS_BINARY, program);
  pw_properties_setf(props, PW_KEY_APP_PROCESS_ID, "%d", static_cast<int>(getpid()));
  return props;
}

bool PipeWireCore::makeOwnSink(const std::string& name, const std::string& description,
                               const std::string& previousDefault) {
  Lock lock(*this);
  if (!alive()) return false;
  pw_properties* props = pw_properties_new("factory.name", "support.null-audio-sink", PW_KEY_NODE_NAME, name.c_str(),
                                           PW_KEY_NODE_DESCRIPTION, description.c_str(), PW_KEY_MEDIA_CLASS,
                                           "Audio/Sink", "audio.position", "FL,FR", PW_KEY_OBJECT_LINGER, "true",
                                           "monitor.channel-volumes", "true", nullptr);
  if (!previousDefault.empty()) pw_properties_set(props, kPreviousDefaultKey, previousDefault.c_str());
  auto* proxy = static_cast<pw_proxy*>(
      pw_core_create_object(core_, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0));
  // Creating the object only reads the dict, so the properties are still ours to free, even if the
  // call failed.
  pw_properties_free(props);
  if (!proxy) return false;
  // The node lingers: the proxy may go once the server has made it.
  const bool made = sync() && waitUntil(
                                  [this, &name] {
                                    // True comes from the registry showing a sink of this name, so
                                    // one that already existed satisfies the wait too. On false
                                    // the server may still make the sink later.
                                    for (const auto& [id, s] : sinks_)
                                      if (s.name == name) return true;
                                    return false;
                                  },
                                  options_.requestTimeout);
  pw_proxy_destroy(proxy);
  return made;
}

bool PipeWireCore::setDefaultSink(const std::string& name) {
  Lock lock(*this);
  if (!alive() || !metadata_) return false;
  // Writes the configured key, while the wait below watches the one in effect, which onDefault()
  // updates. False can therefore mean that the wish was stored but not adopted in time.
  pw_metadata_set_property(metadata_, PW_ID_CORE, "default.configured.audio.sink", "Spa:String:JSON",
                           jsonName(name).c_str());
  // Done once the session manager has made it the default in effect.
  return sync() && waitUntil([this, &name] { return defaultSink_ == name; }, options_.requestTimeout);
}

bool PipeWireCore::destroyNode(std::uint32_t id) {
  Lock lock(*this);
  if (!alive()) return false;
  pw_registry_destroy(registry_, id);
  // True means no sink with this id is left, which also holds for an id that never was one.
  return sync() && waitUntil([this, id] { return sinks_.count(id) == 0; }, options_.requestTimeout);
}

}  // namespace kwelvox::backends
