/*
 * Opens a command buffer and its encoder, stopping at the first step that fails, then submits the
 * work and times it. commit() must come before wait().
 */
#include "corvane_metal/compute_pass.h"

namespace corvane::metal {

core::Result<ComputePass> ComputePass::begin(Stream& stream) {
  CORVANE_TRY_ASSIGN(const ComputePipelines* pipelines, compile_pipelines(stream.device()));
  std::unique_ptr<CommandBuffer> command = stream.queue().command_buffer();
  if (!command) return core::fail("cb");
  ComputeEncoder* encoder = command->compute_encoder();
  if (encoder == nullptr) return core::fail("enc");
  return ComputePass(*pipelines, std::move(command), *encoder);
}

ComputePass::~ComputePass() {
  // A moved-from pass has a null command_, and a committed one has already ended its encoding,
  // which must happen only once.
  if (command_ && !committed_) encoder_->end_encoding();
}

void ComputePass::commit() {
  encoder_->end_encoding();
  command_->commit();
  committed_ = true;
}

double ComputePass::wait() {
  command_->wait_until_completed();
  return (command_->gpu_end_time() - command_->gpu_start_time()) * 1000.0;
}

double ComputePass::finish() {
  commit();
  return wait();
}

}  // namespace corvane::metal
