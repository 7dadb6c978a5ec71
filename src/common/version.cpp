#include "common/version.hpp"
