// Placeholder until the result document lands.
#include <stdlib.h>

#include "result.h"

int s_res_kind = RES_LISTING;

void tarnu__set_result_owned(char *text) { free(text); s_res_kind = RES_OWNED; }
void tarnu__result_reset(void) { s_res_kind = RES_LISTING; }
