/*
 * Blocks the calling thread through usleep, so a signal may end it early.
 */
#include <unistd.h>

#include "tavix_internal.h"

void tavix_pause_us(unsigned int microseconds) { usleep(microseconds); }
