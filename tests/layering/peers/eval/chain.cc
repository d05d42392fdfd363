// Breaks the layering on purpose: eval and telemetry are peers.
#include "telemetry/redact.h"
