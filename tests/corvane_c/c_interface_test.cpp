// The C functions as a host calls them: refused arguments, out-of-range records, polling against
// callbacks, and a short walk received by each of the receive paths.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane.h"
#include "corvane_core/log.h"

#include "c_fixtures.h"

namespace corvane::capi {
namespace {

using fixtures::CloudCall;

// Ties a handle to a scope, so a test left early by an ASSERT still destroys it. unique_ptr skips
// the deleter for a null pointer, so a failed creation needs no special case.
struct HandleDeleter {
  void operator()(CorvaneHandle* h) const { corvane_destroy(h); }
};
using HandlePtr = std::unique_ptr<CorvaneHandle, HandleDeleter>;

TEST(CInterface, VersionIsOneStaticText) {
  const char* first = corvane_version();
  // This literal has to change together with the version the library reports.
  EXPECT_STREQ(first, "0.0.8");
  // Compares the addresses, not the characters: both calls must give the same storage, which is
  // why the caller has nothing to free.
  EXPECT_EQ(corvane_version(), first);
}

// Every function with a NULL handle, and with a live handle and each NULL record pointer: the
// failure value, an Error record naming the function, and nothing written.
TEST(CInterface, NullArgumentsAreRefusedAndLogged) {
  log::CapturingSink sink(log::Level::Error);
  HandlePtr live(corvane_create(nullptr));
  ASSERT_NE(live, nullptr);
  CorvaneHandle* h = live.get();
  CorvaneImu imu{};
  CorvaneWheelOdometry odom{};
  CorvaneOdometry out{};
  CorvaneImuBias bias{};
  const float points[5] = {1, 2, 3, 4, 5};
  const CorvanePointField field{"x", 0, 7};
  const std::uint8_t byte = 0;
  // The sizes stay zero and just the two pointers are set, so each variant below differs from this
  // record by a single NULL.
  CorvanePointCloud cloud{};
  cloud.field = &field;
  cloud.data = &byte;
  CorvanePointCloud no_field = cloud;
  no_field.field = nullptr;
  CorvanePointCloud no_data = cloud;
  no_data.data = nullptr;
  // The NULL sits inside the descriptor rather than in the cloud. field_count is left at zero,
  // which still reads one descriptor, so the missing name is reached.
  const CorvanePointField unnamed{nullptr, 0, 7};
  CorvanePointCloud no_name = cloud;
  no_name.field = &unnamed;
  auto callback = [](const CorvaneOdometry*, void*) {};
  auto bias_callback = [](const CorvaneOdometry*, const CorvaneImuBias*, void*) {};

  // One refused call. The failure value is 64 bits wide and signed so that one table can hold both
  // the -1 of the functions returning a code and the 0 of those returning a scan number.
  struct Case {
    const char* function;
    std::function<std::int64_t()> call;
    std::int64_t failure;
  };
  // The calls capture by reference, so they work on out and bias as refilled before each case, not
  // on copies made when the table was built.
  const std::vector<Case> cases = {
      {"corvane_add_imu", [&] { return corvane_add_imu(nullptr, &imu); }, -1},
      {"corvane_add_imu", [&] { return corvane_add_imu(h, nullptr); }, -1},
      {"corvane_add_odom", [&] { return corvane_add_odom(nullptr, &odom); }, -1},
      {"corvane_add_odom", [&] { return corvane_add_odom(h, nullptr); }, -1},
      {"corvane_add_pointcloud", [&] { return corvane_add_pointcloud(nullptr, &cloud); }, 0},
      {"corvane_add_pointcloud", [&] { return corvane_add_pointcloud(h, nullptr); }, 0},
      {"corvane_add_pointcloud", [&] { return corvane_add_pointcloud(h, &no_field); }, 0},
      {"corvane_add_pointcloud", [&] { return corvane_add_pointcloud(h, &no_data); }, 0},
      {"corvane_add_pointcloud", [&] { return corvane_add_pointcloud(h, &no_name); }, 0},
      {"corvane_add_points_xyzit_f32", [&] { return corvane_add_points_xyzit_f32(nullptr, 1, 0, nullptr, points, 1); },
       0},
      {"corvane_add_points_xyzit_f32", [&] { return corvane_add_points_xyzit_f32(h, 1, 0, nullptr, nullptr, 1); }, 0},
      {"corvane_add_points_xyzt_f32", [&] { return corvane_add_points_xyzt_f32(nullptr, 1, 0, nullptr, points, 1); },
       0},
      {"corvane_add_points_xyzt_f32", [&] { return corvane_add_points_xyzt_f32(h, 1, 0, nullptr, nullptr, 1); }, 0},
      {"corvane_recv", [&] { return corvane_recv(nullptr, &out); }, -1},
      {"corvane_recv", [&] { return corvane_recv(h, nullptr); }, -1},
      {"corvane_recv_with_bias", [&] { return corvane_recv_with_bias(nullptr, &out, &bias); }, -1},
      {"corvane_recv_with_bias", [&] { return corvane_recv_with_bias(h, nullptr, &bias); }, -1},
      {"corvane_recv_with_bias", [&] { return corvane_recv_with_bias(h, &out, nullptr); }, -1},
      {"corvane_try_recv", [&] { return corvane_try_recv(nullptr, &out); }, -1},
      {"corvane_try_recv", [&] { return corvane_try_recv(h, nullptr); }, -1},
      {"corvane_try_recv_with_bias", [&] { return corvane_try_recv_with_bias(nullptr, &out, &bias); }, -1},
      {"corvane_try_recv_with_bias", [&] { return corvane_try_recv_with_bias(h, nullptr, &bias); }, -1},
      {"corvane_try_recv_with_bias", [&] { return corvane_try_recv_with_bias(h, &out, nullptr); }, -1},
      {"corvane_set_callback", [&] { return corvane_set_callback(nullptr, callback, nullptr); }, -1},
      {"corvane_set_callback", [&] { return corvane_set_callback(nullptr, nullptr, nullptr); }, -1},
      {"corvane_set_callback_with_bias",
       [&] { return corvane_set_callback_with_bias(nullptr, bias_callback, nullptr); }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    // Without clearing, records of earlier cases naming the same function would add up and the
    // count of exactly one below would fail.
    sink.clear();
    // A non-zero pattern, so that even a call that merely zeroes its outputs before refusing is
    // noticed. Zeroed structs would hide that.
    std::memset(&out, 0xAB, sizeof out);
    std::memset(&bias, 0xAB, sizeof bias);
    const CorvaneOdometry out_before = out;
    const CorvaneImuBias bias_before = bias;
    EXPECT_EQ(c.call(), c.failure);
    // The colon closes the name: a record of corvane_recv_with_bias cannot pass for one of
    // corvane_recv. Exactly one is expected, so a refusal logged twice fails as well.
    EXPECT_EQ(sink.count(std::string(c.function) + ": ", log::Level::Error), 1u);
    EXPECT_EQ(std::memcmp(&out, &out_before, sizeof out), 0);
    EXPECT_EQ(std::memcmp(&bias, &bias_before, sizeof bias), 0);
  }

  // The functions that take NULL as "nothing", and creation's NULLs (the built-in configuration).
  corvane_destroy(nullptr);
  corvane_free_odometry(nullptr);
  HandlePtr from_null_options(corvane_create_with_options(nullptr));
  EXPECT_NE(from_null_options, nullptr);
  CorvaneOptions no_path{};
  // The configured vendor is asked for although no configuration path is given; creation must then
  // still succeed.
  no_path.use_configured_lidar_vendor = true;
  HandlePtr from_no_path(corvane_create_with_options(&no_path));
  EXPECT_NE(from_no_path, nullptr);
  // The handle still works after all of it.
  EXPECT_EQ(corvane_add_imu(h, &imu), CORVANE_OK);
  // One IMU record without any cloud yields no result, so the channel is still empty here.
  EXPECT_EQ(corvane_try_recv(h, &out), CORVANE_NO_DATA);
}

// Covers three stages at which creation can fail: the path text, reading the file, and compiling
// its contents. The sink is not cleared in between, so the counts of a repeated message
// accumulate.
TEST(CInterface, CreationFailuresGiveNullAndSayWhy) {
  log::CapturingSink sink(log::Level::Error);
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte. The 0xFF used further
  // down cannot occur in UTF-8 at all.
  EXPECT_EQ(corvane_create("bad \xC3\x28 path.cfg"), nullptr);
  EXPECT_EQ(sink.count("Invalid UTF-8 in config path", log::Level::Error), 1u);
  CorvaneOptions options{};
  options.config_path = "\xFF.cfg";
  EXPECT_EQ(corvane_create_with_options(&options), nullptr);
  EXPECT_EQ(sink.count("Invalid UTF-8 in config path", log::Level::Error), 2u);

  EXPECT_EQ(corvane_create("/nonexistent/corvane.cfg"), nullptr);
  EXPECT_EQ(sink.count("Failed to create Corvane: Failed to read configuration '/nonexistent/corvane.cfg'"), 1u);
  // The section is opened and never closed, so the file can be read but not compiled.
  const fixtures::ConfigFile broken("registration {\n");
  EXPECT_EQ(corvane_create(broken.path().c_str()), nullptr);
  EXPECT_EQ(sink.count("Failed to create Corvane: Failed to compile user config"), 1u);
}

// Records a host could get wrong: each refused with an Error record and no scan number drawn, so
// the next good cloud gets the number after the last good one.
TEST(CInterface, OutOfRangeRecordsAreRefusedAndTheHandleKeepsWorking) {
  log::CapturingSink sink(log::Level::Error);
  HandlePtr handle(corvane_create(nullptr));
  ASSERT_NE(handle, nullptr);
  CorvaneHandle* h = handle.get();

  // Ten points of 20 bytes, 200 in all. The good record fills this exactly, so growing any one of
  // its sizes by one already reaches past the end.
  std::vector<std::uint8_t> data(10 * 20, 0);
  // Builds a fresh valid record on each call. It points into data, which therefore must not be
  // resized while such a record is in use.
  auto good = [&] {
    CorvanePointCloud c{};
    c.stamp_sec = 1;
    c.width = 10;
    c.field_count = 5;
    c.field = fixtures::kOusterFields;
    c.point_step = 20;
    c.row_step = 200;
    c.data = data.data();
    c.data_len = data.size();
    return c;
  };
  const CorvanePointCloud base = good();
  // Numbers are drawn process-wide, so the checks at the end count from this one instead of
  // expecting fixed values.
  const std::uint64_t first = corvane_add_pointcloud(h, &base);
  ASSERT_NE(first, 0u);

  // Both fields are four-byte floats in a 20-byte point. Offset 20 starts right behind the point;
  // offset 18 starts inside but ends at 22.
  const CorvanePointField past_point[1] = {{"x", 20, 7}};
  const CorvanePointField straddling[1] = {{"x", 18, 7}};
  // The first descriptor is valid, so a check that looked at the first name alone would let this
  // through.
  const CorvanePointField second_unnamed[2] = {{"x", 0, 7}, {nullptr, 4, 7}};
  // 0xC0 0xAF is an overlong encoding, which UTF-8 forbids even though its bits could be decoded
  // to a character.
  const CorvanePointField bad_utf8[1] = {{"x\xC0\xAF", 0, 7}};
  std::vector<CorvanePointField> many(65, CorvanePointField{"x", 0, 7});
  struct Case {
    const char* what;
    std::function<void(CorvanePointCloud&)> change;
    const char* message;
  };
  // Each case spoils one aspect of a good record. Width 11 needs 11 * 20 = 220 bytes and
  // point_step 21 needs 10 * 21 = 210, both above 200. In the wrapping case 0x80000000 * 0x20 is
  // 2^36, which is 0 in 32 bits, so the product has to be formed in a wider type to be refused.
  const std::vector<Case> cases = {
      {"nanoseconds", [](auto& c) { c.stamp_nanosec = 1'000'000'000; }, "stamp_nanosec 1000000000"},
      {"width", [](auto& c) { c.width = 11; }, "beyond data_len 200"},
      {"point_step", [](auto& c) { c.point_step = 21; }, "beyond data_len 200"},
      {"wrapping product", [](auto& c) { c.width = 0x80000000u, c.point_step = 0x20; }, "beyond data_len"},
      {"row_step", [](auto& c) { c.row_step = 201; }, "row_step 201 is beyond data_len 200"},
      {"offset past the point", [&](auto& c) { c.field = past_point, c.field_count = 1; }, "past the 20-byte point"},
      {"field straddling the end", [&](auto& c) { c.field = straddling, c.field_count = 1; }, "past the 20-byte"},
      {"a later field unnamed", [&](auto& c) { c.field = second_unnamed, c.field_count = 2; }, "field 1 has a NULL"},
      {"name not UTF-8", [&](auto& c) { c.field = bad_utf8, c.field_count = 1; }, "not valid UTF-8"},
      {"too many fields", [&](auto& c) { c.field = many.data(), c.field_count = 65; }, "field_count 65 is above 64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sink.clear();
    // Starts from a good record every time, so a refusal is due to this case's change and not to
    // one left over from an earlier case.
    CorvanePointCloud cloud = good();
    c.change(cloud);
    EXPECT_EQ(corvane_add_pointcloud(h, &cloud), 0u);
    EXPECT_EQ(sink.count("corvane_add_pointcloud: ", log::Level::Error), 1u);
    // Together with the count above this shows that the single record logged is the one giving the
    // expected reason, not another check that happened to fire first.
    EXPECT_EQ(sink.count(c.message, log::Level::Error), 1u)
        << (sink.records().empty() ? std::string("no record") : sink.records().front().message);
  }

  // IMU and wheel odometry with out-of-range nanoseconds; arrays too long to describe in 32 bits
  // (refused before a byte is read) and empty ones.
  CorvaneImu imu{};
  imu.stamp_nanosec = 1'000'000'000;
  EXPECT_EQ(corvane_add_imu(h, &imu), CORVANE_ERROR);
  CorvaneWheelOdometry odom{};
  // Fits the unsigned field but is above the largest signed 32-bit value, so a conversion to
  // signed would make it negative and could slip under an upper bound.
  odom.stamp_nanosec = 4'000'000'000u;
  EXPECT_EQ(corvane_add_odom(h, &odom), CORVANE_ERROR);
  const float point[5] = {1, 2, 3, 4, 0};
  EXPECT_EQ(corvane_add_points_xyzit_f32(h, 1, 1'000'000'000, nullptr, point, 1), 0u);
  EXPECT_EQ(corvane_add_points_xyzit_f32(h, 1, 0, nullptr, point, std::size_t{1} << 40), 0u);
  // At 20 bytes a point this count comes to 4294967300 bytes, five more than 32 bits can hold; one
  // point fewer would fit. The four floats of a point here take just 16 bytes, at which the count
  // would fit, so the limit expected is not simply the size of the caller's array.
  EXPECT_EQ(corvane_add_points_xyzt_f32(h, 1, 0, nullptr, point, std::size_t{214748365}), 0u);
  EXPECT_EQ(corvane_add_points_xyzt_f32(h, 1, 0, nullptr, point, 0), 0u);  // nothing to hand in

  // A zeroed field count reads one descriptor; an empty cloud with non-NULL data is handed on.
  const CorvanePointField x_only{"x", 0, 7};
  CorvanePointCloud one = good();
  one.field_count = 0;
  one.field = &x_only;
  // Being first + 1 proves that none of the refused calls above used up a number.
  EXPECT_EQ(corvane_add_pointcloud(h, &one), first + 1);
  CorvanePointCloud empty = good();
  empty.width = 0;
  empty.row_step = 0;
  empty.data_len = 0;
  // Unlike the array call with zero points above, an empty cloud record does draw a number.
  EXPECT_EQ(corvane_add_pointcloud(h, &empty), first + 2);
  // The array functions draw from the same sequence as the cloud records.
  EXPECT_EQ(corvane_add_points_xyzt_f32(h, 2, 0, nullptr, point, 1), first + 3);
  imu.stamp_nanosec = 0;
  EXPECT_EQ(corvane_add_imu(h, &imu), CORVANE_OK);
}

// No cloud is handed in here, so a blocking receive that waited instead of refusing would hang the
// test.
TEST(CInterface, PollingIsRefusedWhileACallbackIsInstalled) {
  HandlePtr handle(corvane_create(nullptr));
  ASSERT_NE(handle, nullptr);
  CorvaneHandle* h = handle.get();
  CorvaneOdometry out;
  CorvaneImuBias bias;
  std::memset(&out, 0xAB, sizeof out);
  std::memset(&bias, 0xAB, sizeof bias);
  const CorvaneOdometry before = out;
  EXPECT_EQ(corvane_try_recv(h, &out), CORVANE_NO_DATA);
  EXPECT_EQ(corvane_try_recv_with_bias(h, &out, &bias), CORVANE_NO_DATA);
  EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0);

  auto callback = [](const CorvaneOdometry*, void*) {};
  auto bias_callback = [](const CorvaneOdometry*, const CorvaneImuBias*, void*) {};
  // Both kinds of callback must block polling, including polling by the receive functions of the
  // other kind.
  for (bool with_bias : {false, true}) {
    SCOPED_TRACE(with_bias ? "with bias" : "plain");
    EXPECT_EQ(with_bias ? corvane_set_callback_with_bias(h, bias_callback, nullptr)
                        : corvane_set_callback(h, callback, nullptr),
              CORVANE_OK);
    EXPECT_EQ(corvane_try_recv(h, &out), CORVANE_CALLBACK_REGISTERED);
    EXPECT_EQ(corvane_recv(h, &out), CORVANE_CALLBACK_REGISTERED);
    EXPECT_EQ(corvane_recv_with_bias(h, &out, &bias), CORVANE_CALLBACK_REGISTERED);
    EXPECT_EQ(
        with_bias ? corvane_set_callback_with_bias(h, nullptr, nullptr) : corvane_set_callback(h, nullptr, nullptr),
        CORVANE_OK);
    // Clearing the callback makes polling possible again, and the next round starts from that
    // state.
    EXPECT_EQ(corvane_try_recv(h, &out), CORVANE_NO_DATA);
  }
  // Covers every call above that was given out: neither a refusal nor an empty poll may write to
  // it.
  EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0);
}

// Plain values copied out of one result. The result's own buffers are not kept, since the polling
// paths free them right after the copy.
struct Received {
  std::uint64_t scan_number = 0;
  std::size_t points = 0;
  bool frame_id_empty = false;
  // Stays negative when no bias came with the result. A sum of absolute values cannot be negative,
  // so zero or more shows that one was delivered.
  double bias_norm = -1.0;
  double position[3] = {};
};

// A walk handed in through each cloud call, received by each receive path: every cloud after the
// map-building ones gives one result, in order, carrying the number its call returned.
TEST(CInterface, WalkResultsArriveByEveryReceivePath) {
  // One walk serves all four paths, each with a handle of its own, so the scan numbers differ from
  // path to path and are compared only with those returned for the same path.
  const sim::Simulation walk = fixtures::short_walk();
  enum class Path { TryRecv, RecvWithBias, Callback, CallbackWithBias };
  for (const Path path : {Path::TryRecv, Path::RecvWithBias, Path::Callback, Path::CallbackWithBias}) {
    SCOPED_TRACE(static_cast<int>(path));
    // The configuration names a vendor whose layout the arrays do not have; the option forces Ouster.
    const fixtures::ConfigFile file("lidar.vendor = Velodyne\n");
    // The options hold a bare pointer, so the text needs a named owner that lives through the
    // creation call; path() returns a temporary.
    const std::string path_text = file.path();
    CorvaneOptions options{};
    options.config_path = path_text.c_str();
    options.use_configured_lidar_vendor = false;
    log::CapturingSink sink(log::Level::Error);
    HandlePtr handle(corvane_create_with_options(&options));
    ASSERT_NE(handle, nullptr) << (sink.records().empty() ? "" : sink.records().front().message);
    CorvaneHandle* h = handle.get();

    // Guards received, which the callback paths fill from outside the test's thread. last is
    // atomic because it is read without this lock.
    std::mutex mutex;
    std::vector<Received> received;
    std::atomic<std::uint64_t> last{0};
    // Common end of all four paths: checks the result and stores a copy. It must run before the
    // result is freed, because it reads the frame id.
    auto keep = [&](const CorvaneOdometry& o, const CorvaneImuBias* b) {
      Received r;
      r.scan_number = o.scan_number;
      r.points = o.point_count;
      EXPECT_EQ(o.points == nullptr, o.point_count == 0);
      r.frame_id_empty = o.frame_id != nullptr && o.frame_id[0] == '\0';
      if (b != nullptr) r.bias_norm = std::abs(b->accelerometer[0]) + std::abs(b->gyroscope[0]);
      std::copy(o.position, o.position + 3, r.position);
      std::lock_guard lock(mutex);
      received.push_back(r);
      // Set after the record is stored and with the lock still held, so whoever sees the final
      // number here and then takes the lock finds that record in the vector.
      last = o.scan_number;
    };
    using Keep = std::function<void(const CorvaneOdometry&, const CorvaneImuBias*)>;
    // Gives the lambda a type that can be named: the C callbacks cannot capture, so they get this
    // object as user data and cast it back to Keep. It must outlive the installed callback.
    Keep keep_fn = keep;
    if (path == Path::Callback) {
      corvane_set_callback(
          h, [](const CorvaneOdometry* o, void* u) { (*static_cast<Keep*>(u))(*o, nullptr); }, &keep_fn);
    } else if (path == Path::CallbackWithBias) {
      corvane_set_callback_with_bias(
          h, [](const CorvaneOdometry* o, const CorvaneImuBias* b, void* u) { (*static_cast<Keep*>(u))(*o, b); },
          &keep_fn);
    }
    // Takes at most one waiting result and returns the highest number so far. Evaluating it
    // consumes a result, so the waits that use it also drain the channel.
    auto poll = [&]() -> std::uint64_t {
      CorvaneOdometry out{};
      CorvaneImuBias bias{};
      const std::int32_t code =
          path == Path::TryRecv ? corvane_try_recv(h, &out) : corvane_try_recv_with_bias(h, &out, &bias);
      if (code == CORVANE_OK) {
        keep(out, path == Path::TryRecv ? nullptr : &bias);
        // A polled result belongs to the caller, who frees it after copying. The pointers are
        // reset to NULL, which is what makes the second call below harmless.
        corvane_free_odometry(&out);
        EXPECT_EQ(out.points, nullptr);
        EXPECT_EQ(out.frame_id, nullptr);
        corvane_free_odometry(&out);  // again: nothing more
      } else {
        EXPECT_EQ(code, CORVANE_NO_DATA);
      }
      return last.load();
    };
    const bool callback = path == Path::Callback || path == Path::CallbackWithBias;
    // Pairs the cloud records with the plain paths and the arrays with the bias paths, so each
    // form of input meets both polling and callbacks without running every combination.
    const auto call = path == Path::TryRecv || path == Path::Callback ? CloudCall::PointCloud : CloudCall::ArrayXyzit;
    const std::vector<std::uint64_t> numbers =
        fixtures::feed_walk(h, walk, call, [&] { return callback ? last.load() : poll(); });
    ASSERT_EQ(numbers.size(), walk.scan_count());
    for (std::size_t k = 1; k < numbers.size(); ++k) EXPECT_EQ(numbers[k], numbers[k - 1] + 1);
    if (path == Path::RecvWithBias) {
      // The blocking receive: the remaining results, one call each.
      while (last < numbers.back()) {
        CorvaneOdometry out{};
        CorvaneImuBias bias{};
        // Feeding can end with a few results still on their way. The loop stops at the last number
        // handed in, so this never waits for a result that will not come.
        ASSERT_EQ(corvane_recv_with_bias(h, &out, &bias), CORVANE_OK);
        keep(out, &bias);
        corvane_free_odometry(&out);
      }
    }
    ASSERT_TRUE(fixtures::wait_until([&] { return (callback ? last.load() : poll()) == numbers.back(); }));
    // The handle was declared before keep_fn, the mutex and the vector, so it is destroyed after
    // them. Clearing here ensures that no callback reaches them once they are gone.
    if (callback) corvane_set_callback(h, nullptr, nullptr);

    // Taken only after the callback is cleared: clearing waits for a running call, and that call
    // may itself need this lock.
    std::lock_guard lock(mutex);
    ASSERT_EQ(received.size(), numbers.size() - 3);  // the first three build the map
    for (std::size_t i = 0; i < received.size(); ++i) {
      // Result 0 pairs with numbers[3], result 1 with numbers[4] and so on, so a lost, repeated or
      // reordered result shows up at its index.
      EXPECT_EQ(received[i].scan_number, numbers[i + 3]);
      EXPECT_GT(received[i].points, 100u);
      EXPECT_TRUE(received[i].frame_id_empty);
      if (path == Path::RecvWithBias || path == Path::CallbackWithBias) {
        EXPECT_GE(received[i].bias_norm, 0.0);
      }
    }
    // The walk moves: the last position is away from the first.
    const double* a = received.front().position;
    const double* b = received.back().position;
    // Horizontal distance only; height is left out. The walk starts at rest, so the movement has
    // to come from its later part.
    EXPECT_GT(std::hypot(b[0] - a[0], b[1] - a[1]), 0.1);
  }
}

}  // namespace
}  // namespace corvane::capi
