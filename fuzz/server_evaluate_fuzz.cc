// The server's decoder of "evaluate" requests.
#include "server_wire.h"

WM_SERVER_WIRE_FUZZ(DecodeEvaluate, (void)r)
