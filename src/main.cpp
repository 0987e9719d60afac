/*
 * Hands the command line to the server and returns its result.
 */
#include "server/main.h"

int main(int argc, char** argv) { return tarn::server::run(argc, argv); }
