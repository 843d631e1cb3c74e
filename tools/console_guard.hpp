// Which requests drovane-console serves: only those addressed to it by an address, never by a
// name (a page of another site whose name was made to point here, DNS rebinding, names its own
// host), and commands only from its own page (the Origin of a POST is the console itself).
#pragma once

#include <string_view>

namespace drv::tools {

// A Host header of an IPv4 address or "localhost", with an optional port: "127.0.0.1:8080",
// "10.0.0.5", "localhost:9000". A tunnel's port differs from the console's, so the port is
// not compared; a name other than localhost, an empty header or anything else is refused.
bool host_allowed(std::string_view host);

// The Origin header of a command: exactly "http://" followed by the request's own Host.
bool origin_allowed(std::string_view origin, std::string_view host);

// Whether a dotted quad is a loopback address (127.0.0.0/8), for the warning on --http.
bool is_loopback(unsigned address);

} // namespace drv::tools
