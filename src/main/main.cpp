#include "main/startup.hpp"

int main(int argc, char** argv) { return vexmoor::app::run(argc, argv); }
