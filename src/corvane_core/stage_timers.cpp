/*
 * Keeps named stopwatches and folds each finished measurement into running statistics. Operations
 * on the registry first credit the time since the previous one to the running entries, so elapsed
 * time grows only when the registry is touched. A stop or an external measurement then passes
 * through one shared routine that updates the totals, the recent samples and the means. The scoped
 * timer pairs a start with a stop, locking a mutex around each if it was given one.
 */
#include "corvane_core/stage_timers.h"

#include <cmath>
#include <limits>

namespace corvane::core {
namespace {

constexpr Nanos kMaxNanos = Nanos::max();

double whole_micros(Nanos d) { return static_cast<double>(d.count() / 1000); }

void add_sample(TimerEntry& e, Nanos d) {
  e.count += 1;
  e.last = d;
  e.total = saturating_add(e.total, d);
  const double s = whole_micros(d);
  // This must come before the push, which overwrites the oldest sample. With a window of 10,
  // samples 100 and 200 give 10, then 30.
  if (e.recent.size() == RecentSamples::kCapacity) {
    e.rolling_mean += (s - e.recent.oldest()) / e.window;
  } else {
    e.rolling_mean += s / e.window;
  }
  e.recent.push(s);
  // Welford's update multiplies the distances from the old and the new mean: after 10, a sample of
  // 20 moves the mean to 15 and adds 10 * 5 = 50 to `m2`.
  const double delta = s - e.mean;
  e.mean += delta / static_cast<double>(e.count);
  e.m2 += delta * (s - e.mean);
  if (e.count != 1 && d > e.max) e.max = d;
}

}  // namespace

void RecentSamples::push(double v) {
  if (size_ < kCapacity) {
    values_[(head_ + size_) % kCapacity] = v;
    ++size_;
  } else {
    // When full, the slot at the head holds the oldest value; moving the head on makes the new
    // value the last in order.
    values_[head_] = v;
    head_ = (head_ + 1) % kCapacity;
  }
}

Nanos saturating_add(Nanos a, Nanos b) {
  // Both are non-negative here; guard anyway against either sign.
  if (b.count() > 0 && a.count() > kMaxNanos.count() - b.count()) return kMaxNanos;
  if (b.count() < 0 && a.count() < Nanos::min().count() - b.count()) return Nanos::min();
  return a + b;
}

Nanos duration_from_ms(double ms) {
  if (!(ms > 0.0)) return Nanos(0);  // negative, zero and NaN
  // 1.2345 ms becomes 1234 whole microseconds, or 1234000 ns.
  const double us = std::trunc(ms * 1000.0);
  constexpr double kMaxMicros = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 1000);
  // Infinity ends here too; the cap is itself a whole number of microseconds.
  if (!(us < kMaxMicros)) return Nanos(std::numeric_limits<std::int64_t>::max() / 1000 * 1000);
  return Nanos(static_cast<std::int64_t>(us) * 1000);
}

void StageTimers::advance(Instant now) {
  const Nanos step = now > last_update_ ? std::chrono::duration_cast<Nanos>(now - last_update_) : Nanos(0);
  for (TimerEntry& e : entries_) {
    if (e.running) e.elapsed = saturating_add(e.elapsed, step);
  }
  last_update_ = now;
}

TimerEntry* StageTimers::find_first(std::string_view name) {
  for (TimerEntry& e : entries_) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

const TimerEntry* StageTimers::find(std::string_view name) const {
  for (const TimerEntry& e : entries_) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

void StageTimers::start(std::string_view name, Instant now) {
  // Without advancing first, the next operation would credit the entry with time from before its
  // start.
  advance(now);
  bool found = false;
  for (TimerEntry& e : entries_) {
    if (e.name == name) {
      e.running = true;
      e.elapsed = Nanos(0);
      found = true;
    }
  }
  if (!found) {
    TimerEntry e;
    e.name = std::string(name);
    e.running = true;
    entries_.push_back(std::move(e));
  }
}

Status StageTimers::stop(std::string_view name, Instant now) {
  advance(now);
  TimerEntry* e = find_first(name);
  if (e == nullptr) return fail("Evaluation not found");
  e->running = false;
  // Elapsed time is not cleared here but by the next start, so each stop needs its own start.
  add_sample(*e, e->elapsed);
  return {};
}

void StageTimers::record(std::string_view name, double ms, Instant now) {
  advance(now);
  const Nanos d = duration_from_ms(ms);
  TimerEntry* e = find_first(name);
  if (e != nullptr) {
    add_sample(*e, d);
    return;
  }
  TimerEntry fresh;
  fresh.name = std::string(name);
  add_sample(fresh, d);
  entries_.push_back(std::move(fresh));
}

void StageTimers::merge(const StageTimers& other, Instant now) {
  advance(now);
  for (const TimerEntry& o : other.entries_) {
    bool found = false;
    for (TimerEntry& e : entries_) {
      if (e.name != o.name) continue;
      found = true;
      // A running entry keeps its own statistics and gains only elapsed time; a stopped one has
      // its statistics replaced, not combined.
      if (e.running) {
        e.elapsed = saturating_add(e.elapsed, o.elapsed);
      } else {
        e.elapsed = o.elapsed;
        e.count = o.count;
        e.last = o.last;
        e.max = o.max;
        e.total = o.total;
        e.recent = o.recent;
        e.window = o.window;
        e.rolling_mean = o.rolling_mean;
        e.mean = o.mean;
        e.m2 = o.m2;
      }
    }
    if (!found) entries_.push_back(o);
  }
}

ScopedStageTimer::ScopedStageTimer(StageTimers& timers, std::string_view name, std::mutex* mutex)
    : timers_(timers), name_(name), mutex_(mutex) {
  if (mutex_ == nullptr) {
    timers_.start(name_);
    return;
  }
  // The default `now` is read once the lock is held, so waiting for the mutex is not timed here.
  const std::lock_guard lock(*mutex_);
  timers_.start(name_);
}

// The entry was started by this timer and entries are never removed, so the stop finds it.
ScopedStageTimer::~ScopedStageTimer() {
  if (mutex_ == nullptr) {
    (void)timers_.stop(name_);
    return;
  }
  // The caller must not hold the mutex when the scope ends, as a `std::mutex` cannot be locked
  // twice by one thread.
  const std::lock_guard lock(*mutex_);
  (void)timers_.stop(name_);
}

}  // namespace corvane::core
