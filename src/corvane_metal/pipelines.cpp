/*
 * Builds one pipeline per kernel slot under a mutex and keeps either the finished set or the first
 * error in globals, so later calls return without compiling. The device argument matters only to
 * the call that compiles. Callers get a borrowed pointer, which dangles once reset_pipelines runs.
 */
#include "corvane_metal/pipelines.h"

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "corvane_metal/shader_source.h"

namespace corvane::metal {
namespace {

std::mutex g_mutex;
std::unique_ptr<ComputePipelines> g_pipelines;
std::optional<core::Error> g_failure;

}  // namespace

const Pipeline& ComputePipelines::get(Kernel kernel) const {
  const auto& state = states_[static_cast<std::size_t>(kernel)];
  if (!state) throw std::logic_error("no pipeline for " + std::string(kernel_info(kernel).name));
  return *state;
}

core::Result<const ComputePipelines*> compile_pipelines(Device& device) {
  std::lock_guard lock(g_mutex);
  if (g_pipelines) return g_pipelines.get();
  if (g_failure) return tl::unexpected(*g_failure);
  // CORVANE_TRY_ASSIGN returns from this lambda on failure, so a half-filled set is destroyed and
  // never reaches g_pipelines.
  auto built = [&]() -> core::Result<std::unique_ptr<ComputePipelines>> {
    CORVANE_TRY_ASSIGN(std::unique_ptr<Library> library, device.new_library(shader_source()));
    auto pipelines = std::make_unique<ComputePipelines>();
    for (std::size_t slot = 0; slot < kKernelCount; ++slot) {
      const KernelInfo& info = kKernels[slot];
      // The slot stays null, which has() reports and get() turns into an exception.
      if (piece_text(info.piece).empty()) continue;
      CORVANE_TRY_ASSIGN(pipelines->states_[slot], library->new_pipeline(info.name));
    }
    return pipelines;
  }();
  if (!built) {
    g_failure = built.error();
    return tl::unexpected(built.error());
  }
  g_pipelines = std::move(*built);
  return g_pipelines.get();
}

void reset_pipelines() {
  std::lock_guard lock(g_mutex);
  g_pipelines.reset();
  g_failure.reset();
}

}  // namespace corvane::metal
