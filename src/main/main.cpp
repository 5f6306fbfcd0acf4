/*
 * Hands the command line to run and exits with its status.
 */
#include "main/startup.hpp"

int main(int argc, char** argv) { return vexmoor::main::run(argc, argv); }
