// The image's entry: the vehicle that the host board boots too, on the board's own drivers.
#include "vehicle/raviri.h"

void firmware_main() { raviri_main(); }
