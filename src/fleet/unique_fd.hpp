#pragma once
#include "core/unique_fd.hpp"  // moved: the simulated node uses it too
