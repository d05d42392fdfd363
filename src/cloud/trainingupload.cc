/*
 * Moves one batch of approved samples from the spool to the backend; a failed upload returns
 * before commit, leaving the batch uncommitted.
 */
#include "cloud/trainingupload.h"

namespace wm::trainingupload {

Status UploadOnce(const Context& ctx, training::Spool& spool, backend::Client& client) {
  auto drain = spool.DrainApproved(kBatch);
  if (!drain) return Fail(drain.error());
  if (drain->samples.empty()) return Ok();
  if (auto st = client.UploadTrainingSamples(ctx, drain->samples); !st) return st;
  return drain->commit();
}

}  // namespace wm::trainingupload
