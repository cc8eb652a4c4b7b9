// WMI's interfaces (see wbemcli.h).
#pragma once
#include "wbemcli.h"
