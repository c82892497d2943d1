/* Shared between the reader's translation units; nothing here is exported. */
#ifndef TAVIX_INTERNAL_H
#define TAVIX_INTERNAL_H

#include <stdbool.h>
#include <stdint.h>

#include "TavixRecords.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Library-wide debug switch, off when the library is loaded. */
extern bool debug_enable;

/* Which camera a read goes to: by position among the sensor cameras, or by
 * USB serial number when `sn` is set. */
typedef struct TavixTarget {
  long devNum;
  const char* sn;
} TavixTarget;

/* One flash transfer to `target` (TavixTac_SerialFlashRead or its _SN twin). */
int32_t tavix_target_read(const TavixTarget* target, uint32_t address, uint8_t* data,
                          uint32_t length);

/* The newest record of `recordType` read into `data`. */
bool tavix_flash_read(const TavixTarget* target, uint8_t* data, uint16_t len,
                      RecordType recordType);

/* Whether a stored grid of `rows` x `cols` points fits the buffer behind its
 * header. Each side is bounded as well as the product: a damaged record of
 * 2^31 rows of no columns holds no point, yet printing it walks every row. */
bool tavix_grid_fits(int32_t rows, int32_t cols);

/* Sleeps between USB sessions. Defined apart from the transfer code so that a
 * test build can link a recorder in its place. */
void tavix_pause_us(unsigned int microseconds);

#ifdef __cplusplus
}
#endif

#endif /* TAVIX_INTERNAL_H */
