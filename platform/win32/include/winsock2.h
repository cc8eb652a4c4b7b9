// Winsock 2, as far as the stand-in provides it: the address families.
#pragma once
#include "ws2def.h"
