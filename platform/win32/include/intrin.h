// Compiler intrinsics the product uses (__rdtsc).
#pragma once
#include <x86intrin.h>
