// The process: start-up, serving and shut-down.
#pragma once

namespace tarn::server {

// Runs the whole program; returns the exit status.
int run(int argc, char** argv);

}  // namespace tarn::server
