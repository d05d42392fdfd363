// The server's decoder of "samples" requests.
#include "server_wire.h"

WM_SERVER_WIRE_FUZZ(DecodeSamples,
                    for (const auto& s
                         : *r) wm::fuzz::Check(wm::server::wire::ValidId(s.id), "sample id that is no id"))
