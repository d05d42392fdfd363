#pragma once
// The command line of wyvernmoat-server: serve, keys, admin, migrate.

namespace wm::server {

int Main(int argc, char** argv);

}  // namespace wm::server
