#include "display_fixture.h"
