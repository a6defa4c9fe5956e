// The capture and playback paths neither allocate nor lock a mutex once running: every
// operator new and every pthread mutex lock on a thread that is counting is recorded (std::mutex
// locks through pthread_mutex_lock, which this program defines before the C library does).

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

#include "RouterHarness.h"
#include "audio/routing/ChannelSwitch.h"

namespace {
thread_local bool tCounting = false;
thread_local long tAllocations = 0;
thread_local long tLocks = 0;

using LockFn = int (*)(pthread_mutex_t*);
// The C library's own, found before main (dlsym may lock, which must not recurse here).
LockFn RealLock() {
  static const auto fn = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  return fn;
}
LockFn RealTryLock() {
  static const auto fn = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_trylock"));
  return fn;
}
[[maybe_unused]] const bool kResolved = RealLock() != nullptr && RealTryLock() != nullptr;
}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
  if (tCounting) ++tLocks;
  return RealLock()(m);
}
extern "C" int pthread_mutex_trylock(pthread_mutex_t* m) {
  if (tCounting) ++tLocks;
  return RealTryLock()(m);
}

void* operator new(std::size_t size) {
  if (tCounting) ++tAllocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  if (tCounting) ++tAllocations;
  const auto a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) { return operator new(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace kwelvox::engine {
namespace {

// In step with the capture at its rate; and at another rate on clocks of their own, where every
// stream is converted and follows its device's clock.
struct Clocks {
  int freq;
  bool ownClocks;
};
class SteadyState : public testing::EngineFixture, public ::testing::WithParamInterface<Clocks> {};

TEST_P(SteadyState, CaptureAndPlaybackNeitherAllocateNorLock) {
  Reinstall(testing::DefaultOutputLast());  // the full router's second device is device 2
  if (GetParam().ownClocks) backend_->simulateClocks();
  testing::StartFullRouter(GetParam().freq);
  std::int64_t now = 0;
  for (HSTREAM s : {MainStream, Fx1Stream, Fx2Stream}) setChannelSwitch(s, true);
  auto run = [&](int blocks) {
    std::vector<float> out(2 * 480);
    for (int b = 0; b < blocks; ++b) {
      // Uneven blocks on both sides, as a sound server delivers and asks for them.
      for (int frames : {50, 50, 37, 63, 50, 50, 50, 50, 50, 50}) {
        const auto block = Sine(80, frames);
        backend_->setTime(now += 1'000'000);
        tCounting = true;
        backend_->pushCapture(block.data(), frames);
        tCounting = false;
      }
      tCounting = true;
      backend_->pull(0, out.data(), 480);
      backend_->pull(1, out.data(), 480);
      tCounting = false;
    }
  };
  run(200);  // past start-up
  tAllocations = 0;
  tLocks = 0;
  run(400);
  setChannelSwitch(MainStream, false);  // a volume change between passes
  run(50);
  // Every channel muted long enough to go dormant, then woken (effects reset on the playback
  // thread), one FX channel muted again: heard and dormant streams side by side.
  for (HSTREAM s : {Fx1Stream, Fx2Stream}) setChannelSwitch(s, false);
  run(50);
  for (HSTREAM s : {MainStream, Fx1Stream, Fx2Stream}) setChannelSwitch(s, true);
  run(50);
  setChannelSwitch(Fx2Stream, false);
  run(50);
  EXPECT_EQ(tAllocations, 0);
  EXPECT_EQ(tLocks, 0);
}

INSTANTIATE_TEST_SUITE_P(Engine, SteadyState, ::testing::Values(Clocks{48000, false}, Clocks{44100, true}),
                         [](const auto& info) { return std::to_string(info.param.freq) + (info.param.ownClocks ? "OwnClocks" : "InStep"); });

// The counters themselves: an allocation the compiler may not remove (operator new called
// directly, its result escaping), and a std::mutex lock.
TEST(RealtimeCounters, SeeAnAllocationAndALock) {
  tAllocations = tLocks = 0;
  tCounting = true;
  void* p = ::operator new(sizeof(int));
  asm volatile("" : : "r"(p) : "memory");
  std::mutex m;
  m.lock();
  m.unlock();
  tCounting = false;
  ::operator delete(p);
  EXPECT_EQ(tAllocations, 1);
  EXPECT_EQ(tLocks, 1);
  tAllocations = tLocks = 0;
}

}  // namespace
}  // namespace kwelvox::engine
