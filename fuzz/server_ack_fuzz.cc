// The server's decoder of "ack" requests.
#include "server_wire.h"

WM_SERVER_WIRE_FUZZ(DecodeAck, wm::fuzz::Check(wm::server::wire::ValidId(r->id) && !r->outcome.empty(),
                                               "acknowledgement without id or outcome"))
