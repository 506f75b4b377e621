// A scalar function of time: offset + slope * tau + a sum of sines, with exact derivatives of any order.
#pragma once

#include <cmath>
#include <numbers>
#include <vector>

namespace corvane::sim {

struct Sine {
  double amplitude = 0.0;
  double omega = 0.0;  // rad per unit of tau
  double phase = 0.0;
};

struct Signal {
  double offset = 0.0;
  double slope = 0.0;
  std::vector<Sine> sines;

  // The order-th derivative at tau (order 0 is the value).
  [[nodiscard]] double eval(double tau, int order = 0) const {
    double value = 0.0;
    if (order == 0) value = offset + slope * tau;
    if (order == 1) value = slope;
    for (const Sine& s : sines) {
      // d^n/dtau^n sin(w tau + p) = w^n sin(w tau + p + n pi/2)
      value +=
          s.amplitude * std::pow(s.omega, order) * std::sin(s.omega * tau + s.phase + order * std::numbers::pi / 2.0);
    }
    return value;
  }
};

}  // namespace corvane::sim
