// The server's decoder of "refresh" requests.
#include "server_wire.h"

WM_SERVER_WIRE_FUZZ(DecodeRefresh, wm::fuzz::Check(!r->empty(), "empty refresh token"))
