// lsserver: installer, controller and body of the service. main only wires.
#include "service/entry_point.h"

int main(int argc, char** argv) { return ls::service::EntryPoint(argc, argv); }
