// The server's decoder of "audit" requests.
#include "server_wire.h"

WM_SERVER_WIRE_FUZZ(DecodeAudit, for (const auto& e
                                      : r->events) wm::fuzz::Check(!e.action.empty(), "event without action"))
