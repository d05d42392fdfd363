// The server's decoder of "config" requests.
#include "server_wire.h"

WM_SERVER_WIRE_FUZZ(DecodeConfig, (void)r)
