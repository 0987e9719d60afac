// The process: start-up, serving and shut-down.
#pragma once

namespace tarn::server {

// Runs the whole program; returns the exit status.
int Main(int argc, char** argv);

}  // namespace tarn::server
