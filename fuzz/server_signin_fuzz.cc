// The server's decoder of "signin" requests.
#include "server_wire.h"

WM_SERVER_WIRE_FUZZ(DecodeSignIn, wm::fuzz::Check(!r->empty(), "empty sign-in token"))
