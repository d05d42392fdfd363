// The server's decoder of "enroll" requests.
#include "server_wire.h"

WM_SERVER_WIRE_FUZZ(DecodeEnroll, wm::fuzz::Check(!r->app_id.empty() && !r->code.empty(),
                                                  "enrolment without app id or code"))
