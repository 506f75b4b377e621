#include "corvane_core/execution_mode.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "corvane_core/log.h"

namespace corvane::core {
namespace {

constexpr std::uint8_t kStage = stage_key::kDeskew;

// Runs the stage as the selector says, costing `single` or `multi`; returns the first decision.
struct Alternation {
  int runs = 0;
  ModeRecordResult decision;
};
Alternation run_until_decided(ExecutionModeSelector& s, double single, double multi, int max_runs) {
  Alternation r;
  while (r.runs < max_runs) {
    const bool multi_core = mode_selector_use_multi_core(s, kStage);
    EXPECT_EQ(multi_core, r.runs % 2 == 1) << "run " << r.runs;
    ++r.runs;
    r.decision = mode_selector_record(s, kStage, multi_core ? ExecutionMode::MultiCore : ExecutionMode::SingleCore,
                                      multi_core ? multi : single);
    if (r.decision.outcome != ModeOutcome::NoDecision) break;
  }
  return r;
}

TEST(ExecutionModeSelector, FixedPoliciesNeverLookAtTimings) {
  for (auto policy : {ExecutionPolicy::SingleCore, ExecutionPolicy::MultiCore}) {
    auto s = mode_selector_new(1, policy, 0.0);
    for (int k = 0; k < 5; ++k) {
      EXPECT_EQ(mode_selector_use_multi_core(s, kStage), policy == ExecutionPolicy::MultiCore);
      EXPECT_EQ(mode_selector_record(s, kStage, ExecutionMode::SingleCore, 100.0).outcome, ModeOutcome::NoDecision);
      EXPECT_EQ(mode_selector_record(s, kStage, ExecutionMode::MultiCore, 1.0).outcome, ModeOutcome::NoDecision);
    }
    EXPECT_TRUE(s.entries.empty());
  }
}

TEST(ExecutionModeSelector, AlternatesThenDecidesOnceBothModesHaveTheirSamples) {
  auto s = mode_selector_new(20, ExecutionPolicy::Auto, 2.0);
  const Alternation r = run_until_decided(s, 2.0, 1.0, 100);
  EXPECT_EQ(r.runs, 40);
  EXPECT_EQ(r.decision.outcome, ModeOutcome::DecidedMultiCore);
  EXPECT_DOUBLE_EQ(r.decision.ratio, 2.0);

  // Decided for good: the choice sticks and later records are ignored.
  for (int k = 0; k < 10; ++k) {
    EXPECT_TRUE(mode_selector_use_multi_core(s, kStage));
    EXPECT_EQ(mode_selector_record(s, kStage, ExecutionMode::MultiCore, 1000.0).outcome, ModeOutcome::NoDecision);
  }
  EXPECT_EQ(s.entries.at(kStage).multi_core.count, 20u);
  // Other stages are independent.
  EXPECT_FALSE(mode_selector_use_multi_core(s, stage_key::kMapUpdate));
}

TEST(ExecutionModeSelector, SingleCoreWinsWhenFaster) {
  auto s = mode_selector_new(3, ExecutionPolicy::Auto, 0.0);
  const Alternation r = run_until_decided(s, 0.5, 2.0, 100);
  EXPECT_EQ(r.runs, 6);  // threshold 0 decides at once, even with zero variance
  EXPECT_EQ(r.decision.outcome, ModeOutcome::DecidedSingleCore);
  EXPECT_DOUBLE_EQ(r.decision.ratio, 4.0);
  EXPECT_FALSE(mode_selector_use_multi_core(s, kStage));
}

TEST(ExecutionModeSelector, EqualMeansNeverDecide) {
  for (double threshold : {0.0, 2.0}) {
    auto s = mode_selector_new(2, ExecutionPolicy::Auto, threshold);
    const Alternation r = run_until_decided(s, 1.0, 1.0, 300);
    EXPECT_EQ(r.decision.outcome, ModeOutcome::NoDecision);
    EXPECT_FALSE(s.entries.at(kStage).decided);
  }
}

TEST(ExecutionModeSelector, DifferenceMustExceedThresholdTimesStandardErrorStrictly) {
  // Single-core 1 and 3 (mean 2, variance 2), multi-core 0 and 0: se = sqrt(2/2) = 1, difference 2.
  for (const auto& [threshold, decides] : {std::pair{2.0, false}, std::pair{1.99, true}}) {
    auto s = mode_selector_new(2, ExecutionPolicy::Auto, threshold);
    mode_selector_record(s, kStage, ExecutionMode::SingleCore, 1.0);
    mode_selector_record(s, kStage, ExecutionMode::MultiCore, 0.0);
    mode_selector_record(s, kStage, ExecutionMode::SingleCore, 3.0);
    const auto r = mode_selector_record(s, kStage, ExecutionMode::MultiCore, 0.0);
    EXPECT_EQ(r.outcome, decides ? ModeOutcome::DecidedMultiCore : ModeOutcome::NoDecision) << threshold;
    if (decides) {
      EXPECT_TRUE(std::isinf(r.ratio));  // the faster mean is 0
    }
  }
}

TEST(ExecutionModeSelector, UnusableCostsAreIgnored) {
  const double inf = std::numeric_limits<double>::infinity();
  auto s = mode_selector_new(1, ExecutionPolicy::Auto, 0.0);
  EXPECT_FALSE(mode_selector_use_multi_core(s, kStage));
  for (double cost : {std::nan(""), inf, -inf, -1.0, -1e-300}) {
    EXPECT_EQ(mode_selector_record(s, kStage, ExecutionMode::SingleCore, cost).outcome, ModeOutcome::NoDecision);
    EXPECT_FALSE(mode_selector_use_multi_core(s, kStage)) << cost;  // the alternation did not move
  }
  EXPECT_EQ(s.entries.at(kStage).single_core.count, 0u);
  // -0.0 is not negative.
  mode_selector_record(s, kStage, ExecutionMode::SingleCore, -0.0);
  EXPECT_EQ(s.entries.at(kStage).single_core.count, 1u);
  EXPECT_TRUE(mode_selector_use_multi_core(s, kStage));
}

TEST(ExecutionModeSelector, ZeroSamplesPerModeStillNeedsBothModes) {
  auto s = mode_selector_new(0, ExecutionPolicy::Auto, 2.0);
  EXPECT_EQ(mode_selector_record(s, kStage, ExecutionMode::SingleCore, 5.0).outcome, ModeOutcome::NoDecision);
  EXPECT_EQ(mode_selector_record(s, kStage, ExecutionMode::MultiCore, 1.0).outcome, ModeOutcome::DecidedMultiCore);
}

TEST(ExecutionModeSelector, DecisionLineHasTheRatioWithTwoDecimals) {
  struct Case {
    ModeRecordResult result;
    const char* expected;  // nullptr: nothing logged
  };
  const Case cases[] = {
      {{ModeOutcome::DecidedMultiCore, 26.4}, "map update: using MultiCore (26.40x faster)"},
      {{ModeOutcome::DecidedSingleCore, 1.75}, "map update: using single-core (1.75x faster)"},
      {{ModeOutcome::DecidedMultiCore, 123.456}, "map update: using MultiCore (123.46x faster)"},
      {{ModeOutcome::NoDecision, 3.0}, nullptr},
  };
  for (const Case& c : cases) {
    log::CapturingSink sink;
    log_mode_decision("corvane_reg::registration", "map update", c.result);
    const auto records = sink.records();
    if (c.expected == nullptr) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, c.expected);
    EXPECT_EQ(records[0].level, log::Level::Info);
    EXPECT_EQ(records[0].target, "corvane_reg::registration");
  }
}

}  // namespace
}  // namespace corvane::core
