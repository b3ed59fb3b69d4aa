// The image's entry until the vehicle exists: the stand-in vehicle that the host board
// boots, on the board's own drivers.
#include "sim/raviri_sim/standin_vehicle.h"

void firmware_main() { standin::firmware_main(); }
