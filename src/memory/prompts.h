#pragma once
// The memory's prompt catalogue and the lookup of the template in force; they live in their own
// area (prompt_catalogue/) so that the memory profile uses the same ones.
#include "memory/prompt_catalogue/catalogue.h"
