#include "settings/config.hpp"
