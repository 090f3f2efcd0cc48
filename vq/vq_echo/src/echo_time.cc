// The clock test (19), the software timers (23) and the sync objects of the
// deferred test (0x2345, 0x2347).
#include <atomic>
#include <cstring>

#include "echo.h"
#include "htee_log.h"
#include "htee_ut.h"

namespace echo {

// --- the clock -------------------------------------------------------------------------------

namespace {

constexpr const char *Rtc_tag = "HTEE RTC UT";

void rtc_reads(uint32_t handle, int count, uint32_t period_s) {
  for (int i = 0; i < count; ++i) {
    htee_rtc_time t;
    // Zeroed on each pass so that a read that fills in nothing does not repeat the previous time:
    // it prints 1900/01/00 00:00:00.
    memset(&t, 0, sizeof t);
    HTEE_ReadRTC(handle, &t);
    HLOG(Rtc_tag, "read tc time[%d], period=%d(s)= %04d/%02d/%02d %02d:%02d:%02d", i, int(period_s),
         int(t.year + 1900), int(t.mon + 1), int(t.mday), int(t.hour), int(t.min), int(t.sec));
    // There is no sleep after the last reading, so 60 readings one second apart take about 59
    // seconds. The period is widened first because the product passes 32 bits from 4295 seconds
    // on.
    if (i + 1 < count) HTEE_USleep(uint64_t(period_s) * 1000000ull);
  }
}

}  // namespace

int rtc_test(vq_param p[4]) {
  uint32_t handle = 0;
  HTEE_OpenRTC(&handle);
  HLOG(Rtc_tag, "param[0] = {0x%x, 0x%x}, param[1] = {0x%x, 0x%x}", p[0].value.a, p[0].value.b, p[1].value.a,
       p[1].value.b);
  // The letter in p[0].value.b picks the mode: 'w' sets the clock and then watches it, 'r' reads
  // as the caller asks, and other values give 60 readings a second apart.
  if (p[0].value.b == 'w') {
    htee_rtc_time t;
    memset(&t, 0, sizeof t);
    t.year = p[1].value.a;
    // Month (from 0), day, hour and minute are packed one to a byte from the top, and the year
    // counts from 1900. With a = 120 and b = 0x060F0C1E the time set is 2020-07-15 12:30:00; the
    // seconds stay 0.
    t.mon = p[1].value.b >> 24;
    t.mday = (p[1].value.b >> 16) & 0xFF;
    t.hour = (p[1].value.b >> 8) & 0xFF;
    t.min = p[1].value.b & 0xFF;
    HLOG(Rtc_tag, "set tc time = %04d-%02d-%02d %02d:%02d:%02d", int(t.year + 1900), int(t.mon + 1), int(t.mday),
         int(t.hour), int(t.min), int(t.sec));
    HTEE_WriteRTC(handle, &t);
    rtc_reads(handle, 60, 1);
  } else if (p[0].value.b == 'r') {
    // Here b is the number of readings and a the period in seconds. A count of 0, or one that is
    // negative as an int, reads nothing.
    if (int(p[1].value.b) > 0) rtc_reads(handle, int(p[1].value.b), p[1].value.a);
  } else {
    rtc_reads(handle, 60, 1);
  }
  HTEE_CloseRTC(handle);
  return 0;
}

// --- software timers ----------------------------------------------------------------------------

namespace {

struct Timer_slot {
  int index = 0;
  int64_t delay_ns = 0;
  // Shared with the slot's thread, which clears it at its end.
  std::atomic<bool> active{false};
  uint64_t thread = 0;
  void (*callback)(Timer_slot *) = nullptr;
};
constexpr int Timer_slots = 3;
// Static storage, so the slot pointer handed to a thread stays valid after start_timer has
// returned.
Timer_slot slots[Timer_slots];

void timer_expired(Timer_slot *s) {
  HLOG(Tag, "------------------------->>>>>>>>>>>>>>>>_TimerIsrThread[%d]: delay = %lld wake-up!!!", s->index,
       (long long)s->delay_ns);
}

void *_TimerIsrThread(void *arg) {
  Timer_slot *s = static_cast<Timer_slot *>(arg);
  HLOG(Tag, "------------------------->_TimerIsrThread[%d]: delay = %lld", s->index, (long long)s->delay_ns);
  // The delay is kept in nanoseconds and the sleep takes microseconds: 5000000000 becomes 5000000.
  HTEE_USleep(uint64_t(s->delay_ns) / 1000);
  s->callback(s);
  // This has to be the thread's last access to the slot, since start_timer may reuse it as soon as
  // the flag is down.
  s->active = false;
  return nullptr;
}

// Takes the first idle slot and returns without waiting for the delay. When all slots are busy the
// request is dropped without a message.
void start_timer(int64_t delay_ns) {
  for (Timer_slot &s : slots) {
    if (s.active) continue;
    HLOG(Tag, "set sw timer [%d], delay = %lld", s.index, (long long)delay_ns);
    s.delay_ns = delay_ns;
    s.callback = timer_expired;
    // Set before the thread exists. Set afterwards, it could overwrite the clearing done by a
    // thread that had already finished, and the slot would stay busy.
    s.active = true;
    if (HTEE_CreateThread(&s.thread, _TimerIsrThread, &s, 0) != 0) {
      HERR(Tag, "sw timer [%d]: no thread", s.index);
      s.active = false;
    }
    return;
  }
}

}  // namespace

// Gives the slots their numbers, which are all 0 until then. It must not run while a timer is
// pending, because the thread still calls through callback after its sleep. The atomic flag makes
// a slot non-copyable, hence the field-by-field reset.
void timers_clear() {
  for (int i = 0; i < Timer_slots; ++i) {
    slots[i].index = i;
    slots[i].delay_ns = 0;
    slots[i].active = false;
    slots[i].thread = 0;
    slots[i].callback = nullptr;
  }
}

// With all slots idle, the delays of 5, 1 and 3 seconds go to slots 0, 1 and 2, so the wake-ups
// are logged in the order 1, 2, 0.
void sw_timer_test() {
  constexpr int64_t S = 1000000000ll;
  start_timer(5 * S);
  start_timer(1 * S);
  start_timer(3 * S);
}

// --- the deferred test --------------------------------------------------------------------------------

namespace {

// Filled by get_mutex and used later by run_deferred_test, so get_mutex has to come first. Another
// call replaces the handles kept here.
struct Sync_handles {
  uint32_t mutex = 0, event = 0, sema1 = 0, sema2 = 0;
} sync;
bool armed = false;

}  // namespace

int get_mutex(vq_param p[4]) {
  sync.mutex = HTEE_CreateMutex();
  sync.event = HTEE_CreateEvent(0, 0);
  sync.sema1 = HTEE_CreateSemaphore(0);
  sync.sema2 = HTEE_CreateSemaphore(0);
  // The caller gets the same four handles, so it can act as the other side of run_deferred_test.
  p[0].value.a = sync.mutex;
  p[0].value.b = sync.event;
  p[1].value.a = sync.sema1;
  p[1].value.b = sync.sema2;
  return 0;
}

void arm_deferred_test() { armed = true; }

void run_deferred_test() {
  if (!armed) return;
  // Disarmed before the work starts, so one arming gives one run.
  armed = false;
  using namespace htee_ut;
  static const char *const App = "app1";
  clear();
  suite_begin("sync APIs: app 1");
  expect_positive("MUTEX TRYLOCK - app 1", HTEE_TryLockMutex(sync.mutex));
  HLOG(Tag, "(%s)mutex critical section +++", App);
  HLOG(Tag, "(%s)SEMAPHORE 2 Down", App);
  // Waits, with the mutex still held, until someone else raises sema2. Only then is sema1 raised,
  // so a partner waiting on sema1 goes on after this side has passed here.
  HTEE_DownSemaphore(sync.sema2);
  HLOG(Tag, "(%s)SEMAPHORE Up", App);
  HTEE_UpSemaphore(sync.sema1);
  HLOG(Tag, "(%s)mutex critical section ---", App);
  HTEE_UnlockMutex(sync.mutex);
  HLOG(Tag, "(%s)MUTEX UNLOCKED", App);
  // The event is signalled after the unlock, so a waiter it wakes does not find the mutex still
  // held by this run.
  expect_eq("EVENT SIGNAL - app 1", 0, HTEE_SignalEvent(sync.event, 1));
  suite_end("sync APIs: app 1");
  report();
}

}  // namespace echo
