#include "log/Logging.h"

int main() { return 0; }
