// Power class declarations; the battery class's live in batclass.h.
#pragma once
#include "batclass.h"
