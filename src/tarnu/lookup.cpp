// Placeholder until the stat lookup lands.
#include "lookup.h"

tarnu_item s_got;
unsigned char s_have_got;

void tarnu__got_clear(void) {}
