#include "corvane_core/stage_timers.h"

#include <cmath>
#include <limits>

namespace corvane::core {
namespace {

constexpr Nanos kMaxNanos = Nanos::max();

// Advances every running entry by the time since the last operation (zero if the clock
// did not move forward) and stamps the registry.
void advance(StageTimers& timers, Instant now) {
  const Nanos step = now > timers.last_update ? std::chrono::duration_cast<Nanos>(now - timers.last_update) : Nanos(0);
  for (TimerEntry& e : timers.entries) {
    if (e.running) e.elapsed = saturating_add(e.elapsed, step);
  }
  timers.last_update = now;
}

double whole_micros(Nanos d) { return static_cast<double>(d.count() / 1000); }

void add_sample(TimerEntry& e, Nanos d) {
  e.count += 1;
  e.last = d;
  e.total = saturating_add(e.total, d);
  const double s = whole_micros(d);
  if (e.recent.size() == RecentSamples::kCapacity) {
    e.rolling_mean += (s - e.recent.oldest()) / e.window;
  } else {
    e.rolling_mean += s / e.window;
  }
  e.recent.push(s);
  const double delta = s - e.mean;
  e.mean += delta / static_cast<double>(e.count);
  e.m2 += delta * (s - e.mean);
  if (e.count != 1 && d > e.max) e.max = d;
}

TimerEntry* find_first(StageTimers& timers, std::string_view name) {
  for (TimerEntry& e : timers.entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace

void RecentSamples::push(double v) {
  if (size_ < kCapacity) {
    values_[(head_ + size_) % kCapacity] = v;
    ++size_;
  } else {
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
  const double us = std::trunc(ms * 1000.0);
  constexpr double kMaxMicros = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 1000);
  if (!(us < kMaxMicros)) return Nanos(std::numeric_limits<std::int64_t>::max() / 1000 * 1000);
  return Nanos(static_cast<std::int64_t>(us) * 1000);
}

StageTimers timers_new(Instant now) { return StageTimers{{}, now}; }

void timer_start(StageTimers& timers, std::string_view name, Instant now) {
  advance(timers, now);
  bool found = false;
  for (TimerEntry& e : timers.entries) {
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
    timers.entries.push_back(std::move(e));
  }
}

Status timer_stop(StageTimers& timers, std::string_view name, Instant now) {
  advance(timers, now);
  TimerEntry* e = find_first(timers, name);
  if (e == nullptr) return fail("Evaluation not found");
  e->running = false;
  add_sample(*e, e->elapsed);
  return {};
}

void timer_record(StageTimers& timers, std::string_view name, double ms, Instant now) {
  advance(timers, now);
  const Nanos d = duration_from_ms(ms);
  TimerEntry* e = find_first(timers, name);
  if (e != nullptr) {
    add_sample(*e, d);
    return;
  }
  TimerEntry fresh;
  fresh.name = std::string(name);
  add_sample(fresh, d);
  timers.entries.push_back(std::move(fresh));
}

void timers_merge(StageTimers& timers, const StageTimers& other, Instant now) {
  advance(timers, now);
  for (const TimerEntry& o : other.entries) {
    bool found = false;
    for (TimerEntry& e : timers.entries) {
      if (e.name != o.name) continue;
      found = true;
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
    if (!found) timers.entries.push_back(o);
  }
}

}  // namespace corvane::core
