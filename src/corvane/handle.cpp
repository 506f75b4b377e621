/*
 * Runs one odometry handle from configuration to teardown. Creation compiles the default and user
 * configuration, starts the synchronizer, then starts a processing thread that owns the pipeline,
 * while the handle keeps a shared State with the input end and the result receiver. Input calls
 * pass through State::with_input, whose mutex also guards the closing of the input. Teardown
 * raises the stop flag, closes the input and joins the thread; when it begins on the processing
 * thread itself, the State is handed to that thread, which finishes the work.
 */
#include "corvane/handle.h"

#include <atomic>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "corvane/callback_slot.h"
#include "corvane/config_source.h"
#include "corvane/finished_threads.h"
#include "corvane/handle_internal.h"
#include "corvane/http_fetch.h"
#include "corvane/imu_start_window.h"
#include "corvane/point_arrays.h"
#include "corvane/processing.h"
#include "corvane/worker_pool.h"
#include "corvane_core/config/default_config.h"
#include "corvane_core/config/reader.h"
#include "corvane_core/log.h"
#include "corvane_metal/downsample_backend.h"
#include "corvane_metal/registration_backend.h"
#include "corvane_reg/pipeline.h"
#include "corvane_sync/synchronizer.h"

namespace corvane {
namespace {

constexpr const char* kTarget = "corvane";

HandleError closed() { return HandleError::other({"Handle is closed"}); }

// The fetched flag travels with the text because load_config needs it twice: to forbid includes
// and to redact the source in messages.
struct UserText {
  std::string text;
  std::filesystem::path base_directory = ".";
  bool fetched = false;
};

core::Result<UserText> user_text(std::optional<std::string_view> source, std::chrono::milliseconds fetch_limit) {
  // No source gives an empty text with base directory ".", which load_config still compiles and
  // lays over the defaults, so both cases share one path.
  if (!source) return UserText{};
  const ConfigSource kind = classify_source(*source);
  if (kind.kind == SourceKind::Url) {
    CORVANE_TRY_ASSIGN(std::string text,
                       fetch_config_text(*source, {.time_limit = fetch_limit, .ca_file = std::nullopt}));
    return UserText{std::move(text), kind.base_directory, true};
  }
  auto text = read_config_file(std::filesystem::path(*source));
  if (!text) return core::fail("Failed to read configuration '{}': {}", *source, text.error().message);
  return UserText{std::move(*text), kind.base_directory, false};
}

core::Result<core::Config> load_config(std::optional<std::string_view> source, std::chrono::milliseconds fetch_limit) {
  // The defaults are compiled first, so a failure in them ends creation before any file is read or
  // any request is sent.
  auto defaults = core::CompiledConfig::compile(core::default_config_text(), ".", {.warn_unused = false});
  if (!defaults) return core::wrap(defaults.error(), "Failed to compile embedded default config: {}");
  CORVANE_TRY_ASSIGN(UserText user, user_text(source, fetch_limit));
  // The source as reports may show it.
  const std::string shown = !source ? std::string() : user.fetched ? redact_url(*source) : std::string(*source);
  core::CompileOptions options;
  options.allow_includes = !user.fetched;  // a fetched text may not reach local files
  if (source) options.file_name = shown;
  auto compiled = core::compile_user_config_text(user.text, user.base_directory, {}, options);
  // Without a source there is no name to quote, so that case has its own message.
  if (!compiled) {
    if (!source) return core::wrap(compiled.error(), "Failed to compile empty user config: {}");
    return core::fail("Failed to compile user config '{}': {}", shown, compiled.error().message);
  }
  auto config = core::build_config(*defaults, *compiled);
  if (!config) return core::wrap(config.error(), "Failed to build configuration: {}");
  return config;
}

// Global rather than part of State, because the State is already destroyed when its teardown is
// counted.
std::atomic<std::uint64_t> g_finished_callback_teardowns{0};

// A default-constructed id equals that of no running thread, so this is false until create_handle
// has stored the real id.
bool on_thread(const std::atomic<std::thread::id>& id) { return std::this_thread::get_id() == id.load(); }

}  // namespace

std::string HandleError::text() const {
  switch (kind) {
    case HandleErrorKind::NoData:
      return "no data available yet";
    case HandleErrorKind::ChannelDisconnected:
      return "pipeline channel disconnected";
    case HandleErrorKind::CallbackRegistered:
      return "cannot poll while a callback is registered. Call clear_callback() first";
    case HandleErrorKind::Other:
      // Other has no fixed text and falls through to the carried message; the remaining kinds
      // ignore `error`.
      break;
  }
  return error.message;
}

// Owned through the handle, and by the processing thread only after a teardown from inside a
// callback. The thread's closure shares the callback slot and the stop flag but not the State, so
// a running thread does not keep the input open. `processing` must be joined or moved out before
// destruction, since destroying a joinable std::thread terminates the program.
struct Handle::State {
  explicit State(double imu_window) : imu_window(imu_window) {}

  core::Config config;
  std::optional<sync::Receiver<reg::OdometryResult>> results;
  std::mutex input_mutex;
  std::unique_ptr<sync::SyncInput> input;  // empty once the handle is closing
  std::shared_ptr<CallbackSlot> callbacks = std::make_shared<CallbackSlot>();
  ImuStartWindow imu_window;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<reg::ImuInitHook> hook;  // IMU mode only
  std::thread processing;
  std::atomic<std::thread::id> processing_id{};

  // Closes the ingest queues: the synchronizer's threads are asked to stop and joined.
  void close_input() {
    std::unique_ptr<sync::SyncInput> taken;
    {
      const std::lock_guard lock(input_mutex);
      // The move leaves `input` null, so with_input answers "Handle is closed" from here on, even
      // while the synchronizer is still ending.
      taken = std::move(input);
    }
    // Released outside the lock, so that an input call from the callback cannot hold up the
    // synchronizer's end.
    taken.reset();
  }

  // Runs f with the mutex held, so close_input cannot take the input away in the middle of a call.
  // The mutex is not recursive: f must not call with_input or close_input itself. A void f gives
  // an empty success, and any other result is passed on.
  template <class F>
  HandleResult<std::invoke_result_t<F, sync::SyncInput&>> with_input(F&& f) {
    const std::lock_guard lock(input_mutex);
    if (!input) return tl::unexpected(closed());
    if constexpr (std::is_void_v<std::invoke_result_t<F, sync::SyncInput&>>) {
      f(*input);
      return {};
    } else {
      return f(*input);
    }
  }
};

Handle::Handle(std::shared_ptr<State> state) : state_(std::move(state)) {}

HandleResult<std::unique_ptr<Handle>> Handle::create(std::optional<std::string_view> source,
                                                     bool use_configured_lidar_vendor) {
  return create_handle(source, use_configured_lidar_vendor, {});
}

HandleResult<std::unique_ptr<Handle>> create_handle(std::optional<std::string_view> source,
                                                    bool use_configured_lidar_vendor, const CreateSeams& seams) {
  using State = Handle::State;
  join_finished_threads();
  try {
    auto config = load_config(source, seams.fetch_limit);
    if (!config) return tl::unexpected(HandleError::other(std::move(config.error())));

    process_worker_pool().request(config->parallelism.num_threads);
    // Overridden before the pipeline is built, so that the pipeline and both later holders of the
    // configuration see the same vendor.
    if (!use_configured_lidar_vendor) config->intake.lidar.vendor = core::LidarVendor::Ouster;

    auto pipeline = reg::pipeline_new(*config, metal::registration_backend());
    if (!pipeline) return tl::unexpected(HandleError::other(std::move(pipeline.error())));

    auto state = std::make_shared<State>(config->imu.initial_setup);
    // Made while the pipeline is still owned here; it moves into the thread's state below. In
    // LiDAR-only mode the hook stays null, which makes add_imu skip the start-up window.
    if (!config->imu.lidar_only) state->hook = reg::imu_init_hook_new(**pipeline);

    // This channel runs against the data flow: the synchronizer gets the receiver and the
    // processing thread the sender, so it has to exist before either is set up.
    auto [ack_sender, ack_receiver] = sync::Channel<std::uint64_t>::unbounded();
    auto ends = reg::start_synchronizer(**pipeline, std::move(ack_receiver), metal::downsample_backend());
    if (!ends) return tl::unexpected(HandleError::other(std::move(ends.error())));
    // From here on a failure releases the synchronizer, which joins its threads.
    state->input = std::make_unique<sync::SyncInput>(std::move(ends->input));

    auto [result_sender, result_receiver] = sync::Channel<reg::OdometryResult>::unbounded();
    state->results.emplace(std::move(result_receiver));
    // Copied before the move below. The receive calls convert results with this copy while the
    // processing thread uses its own, so the two need no lock between them.
    state->config = *config;

    ProcessingThreadState thread{std::move(*pipeline),
                                 std::move(*config),
                                 std::move(ends->scans),
                                 std::move(result_sender),
                                 std::move(ack_sender),
                                 state->callbacks,
                                 state->stop};
    try {
      if (seams.before_thread_start) seams.before_thread_start();
      // The closure owns the thread state by move and shares the slot, so nothing in it refers to
      // locals of create_handle. Loop failures are caught and logged inside, because an exception
      // escaping a thread function terminates the program.
      state->processing = std::thread([thread = std::move(thread), slot = state->callbacks]() mutable noexcept {
        try {
          processing_thread_loop(thread);
        } catch (const std::exception& e) {
          CORVANE_LOG_ERROR(kTarget, "processing thread failed: {}", e.what());
        } catch (...) {
          CORVANE_LOG_ERROR(kTarget, "processing thread failed");
        }
        // Reached after a failed loop as well, since both handlers fall through to here.
        release_processing_state(thread);
        // Empty after an ordinary teardown, where the State stays with the handle and its
        // destructor joins this thread.
        std::shared_ptr<void> handed_over = slot->take_handed_over();
        slot.reset();
        if (!handed_over) return;
        // Destroyed from inside the callback: release the handle here (which joins the
        // synchronizer's threads); a thread cannot join itself, so its own thread object is
        // handed in to be joined by the next handle's creation or destruction, or at exit.
        auto owned = std::static_pointer_cast<State>(std::move(handed_over));
        std::thread self = std::move(owned->processing);
        owned.reset();
        // Raised only after the State is gone; the release ordering pairs with the acquire load in
        // finished_callback_teardowns.
        g_finished_callback_teardowns.fetch_add(1, std::memory_order_release);
        hand_in_finished_thread(std::move(self));
      });
    } catch (const std::system_error&) {
      // std::thread throws std::system_error when no thread can be started. Other exceptions from
      // the hook reach the outer handlers; either way, leaving the function releases the State and
      // with it the synchronizer's input.
      return tl::unexpected(HandleError::other({"failed to spawn thread"}));
    }
    // Stored before the handle is returned, so no callback can be installed before on_thread is
    // able to recognise this thread.
    state->processing_id = state->processing.get_id();
    return std::unique_ptr<Handle>(new Handle(std::move(state)));
  } catch (const std::exception& e) {
    return tl::unexpected(HandleError::other({e.what()}));
  } catch (...) {
    return tl::unexpected(HandleError::other({"unknown failure"}));
  }
}

Handle::~Handle() {
  if (!state_) return;
  State& s = *state_;
  // Raised ahead of both teardown paths. The flag is shared with the thread, so it does not depend
  // on how long the State lives.
  s.stop->store(true, std::memory_order_release);
  try {
    if (on_thread(s.processing_id)) {
      // Inside the callback: the processing thread finishes the teardown once it returns.
      std::shared_ptr<CallbackSlot> slot = s.callbacks;
      // The local `slot` keeps the object alive during this call, because the State that also
      // holds it is being given away.
      slot->hand_over(std::move(state_));
      return;
    }
    // The synchronizer ends before the join, because the processing thread takes its scans from
    // it.
    s.close_input();
    if (s.processing.joinable()) s.processing.join();
  } catch (const std::exception& e) {
    CORVANE_LOG_ERROR(kTarget, "Handle teardown failed: {}", e.what());
    // A thread that is still joinable must leave the State before it is destroyed, or the program
    // would be terminated.
    if (s.processing.joinable()) hand_in_finished_thread(std::move(s.processing));
  }
  join_finished_threads();
}

HandleResult<void> Handle::add_imu(const sync::ImuMsg& sample) {
  State& s = *state_;
  // The batch goes to the hook before the sample that closed the window is forwarded, and without
  // the input mutex held. A failed initialisation is only logged, so the sample still goes on and
  // the caller sees success.
  if (s.hook) {
    ImuStartWindow::Step step = s.imu_window.add(sample);
    if (!step.batch.empty()) {
      if (auto init = s.hook->on_imu_init(step.batch); !init) {
        CORVANE_LOG_ERROR(kTarget, "IMU start-up failed: {}", init.error().message);
      }
    }
    // A held-back sample counts as accepted: the caller gets success although nothing has reached
    // the synchronizer yet.
    if (!step.forward) return {};
  }
  return s.with_input([&](sync::SyncInput& input) { (void)input.add_imu(sample); });
}

HandleResult<void> Handle::add_odom(const sync::OdometryMsg& message) {
  return state_->with_input([&](sync::SyncInput& input) { input.add_odom(message); });
}

HandleResult<std::uint64_t> Handle::add_pointcloud(const HostCloud& cloud) {
  // The message, including the copy of the host's bytes, is built before with_input takes the
  // mutex, so a large cloud does not hold up other input calls.
  core::CloudMessage message;
  message.header.stamp = cloud.stamp;
  message.height = 1;
  message.width = cloud.width;
  message.fields.reserve(cloud.fields.size());
  for (const HostPointField& f : cloud.fields) message.fields.push_back({f.name, f.offset, f.datatype, 1});
  message.is_bigendian = false;
  message.point_step = cloud.point_step;
  message.row_step = cloud.row_step;
  message.data.assign(cloud.data.begin(), cloud.data.end());
  message.is_dense = cloud.is_dense;
  return state_->with_input([&](sync::SyncInput& input) { return input.add_pointcloud(std::move(message)); });
}

namespace {

template <class P>
HandleResult<core::CloudMessage> array_cloud(core::Stamp stamp, std::span<const P> points) {
  // The size check comes before the conversion narrows sizes to 32 bits. One point over the limit,
  // 214,748,365, would need 4,294,967,300 bytes, above the maximum of 4,294,967,295.
  constexpr std::size_t kMaxPoints = std::numeric_limits<std::uint32_t>::max() / kArrayPointStep;
  if (points.size() > kMaxPoints) {
    return tl::unexpected(
        HandleError::other(core::Error{fmt::format("Too many points: {} (at most {})", points.size(), kMaxPoints)}));
  }
  return array_cloud_message(stamp, points);
}

}  // namespace

HandleResult<std::uint64_t> Handle::add_points_xyzit(core::Stamp stamp, std::span<const PointXyzit> points) {
  if (points.empty()) return 0;
  auto cloud = array_cloud(stamp, points);
  if (!cloud) return tl::unexpected(std::move(cloud.error()));
  return state_->with_input([&](sync::SyncInput& input) { return input.add_pointcloud(std::move(*cloud)); });
}

HandleResult<std::uint64_t> Handle::add_points_xyzt(core::Stamp stamp, std::span<const PointXyzt> points) {
  if (points.empty()) return 0;
  auto cloud = array_cloud(stamp, points);
  if (!cloud) return tl::unexpected(std::move(cloud.error()));
  return state_->with_input([&](sync::SyncInput& input) { return input.add_pointcloud(std::move(*cloud)); });
}

HandleResult<OdometryOutput> Handle::recv() {
  State& s = *state_;
  if (s.callbacks->installed()) return tl::unexpected(HandleError{HandleErrorKind::CallbackRegistered, {}});
  // Still needed after the check above: a callback that has cleared itself leaves none installed,
  // yet its code is running on the processing thread.
  if (on_thread(s.processing_id)) {
    // The results this would wait for come from the thread that is waiting.
    return tl::unexpected(HandleError::other({"cannot wait for odometry from inside the odometry callback"}));
  }
  auto result = s.results->recv();
  if (!result) return tl::unexpected(HandleError{HandleErrorKind::ChannelDisconnected, {}});
  return odometry_to_output_frame(*result, s.config);
}

HandleResult<std::optional<OdometryOutput>> Handle::try_recv() {
  State& s = *state_;
  if (s.callbacks->installed()) return tl::unexpected(HandleError{HandleErrorKind::CallbackRegistered, {}});
  auto result = s.results->try_recv();
  if (!result) {
    // An empty channel is a success without a value; only a disconnected one is an error.
    if (result.error() == sync::RecvError::Empty) return std::optional<OdometryOutput>();
    return tl::unexpected(HandleError{HandleErrorKind::ChannelDisconnected, {}});
  }
  return std::optional<OdometryOutput>(odometry_to_output_frame(*result, s.config));
}

std::uint64_t finished_callback_teardowns() { return g_finished_callback_teardowns.load(std::memory_order_acquire); }

std::size_t pending_results(const Handle& handle) { return handle.state_->results->size(); }

void Handle::install(std::shared_ptr<OdometryCallable> callable, bool drain) {
  State& s = *state_;
  // The wait flag is false on the processing thread, which would otherwise wait for the very call
  // it is running. The lambda captures by reference, so it is valid only until install returns.
  s.callbacks->install(std::move(callable), !on_thread(s.processing_id), [&] {
    if (!drain) return;
    while (s.results->try_recv()) {
    }
  });
}

void Handle::set_callback(OdometryCallable callback) {
  // Calling an empty std::function would throw, so it is taken as a request to clear. Clearing
  // does not drain, which leaves pending results for polling.
  if (!callback) return clear_callback();
  install(std::make_shared<OdometryCallable>(std::move(callback)), true);
}

// Needs no path of its own, since OdometryOutput already carries both biases.
void Handle::set_callback_with_bias(OdometryCallable callback) { set_callback(std::move(callback)); }

void Handle::clear_callback() { install(nullptr, false); }

}  // namespace corvane
