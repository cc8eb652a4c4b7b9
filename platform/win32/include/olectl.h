// OLE controls: here only the connection-point error codes, which ocidl.h holds.
#pragma once
#include "ocidl.h"
