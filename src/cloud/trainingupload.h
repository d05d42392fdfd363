#pragma once
// The training upload: approved samples go to the backend in batches, and only an accepted batch
// moves to the uploaded file.

#include "cloud/backend.h"
#include "core/context.h"
#include "telemetry/training.h"

namespace wm::trainingupload {

inline constexpr int kBatch = 200;

// Uploads at most kBatch approved samples and commits them; nothing is sent when none is approved.
Status UploadOnce(const Context& ctx, training::Spool& spool, backend::Client& client);

}  // namespace wm::trainingupload
