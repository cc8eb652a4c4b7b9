// ndisguid.h: mingw-w64 ships it among its driver-kit headers only.
#pragma once
#include <ddk/ndisguid.h>
