// The one line each interim component writes when it is called: "<function> (interim)".
#pragma once
#include "log/line_prefix.h"

#define KQ_INTERIM_LOG(tag, format, ...) TYK_LOG(2, tag, format L" (interim)" __VA_OPT__(, ) __VA_ARGS__)
