#include "config/whats_new.hpp"
