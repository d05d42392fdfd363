// The server's decoder of "discovery" requests.
#include "server_wire.h"

WM_SERVER_WIRE_FUZZ(DecodeDiscovery, (void)r)
