// The server's decoder of "quarantine" requests.
#include "server_wire.h"

WM_SERVER_WIRE_FUZZ(DecodeQuarantine,
                    wm::fuzz::Check(wm::server::wire::ValidId(r->id), "case id that is no id"))
