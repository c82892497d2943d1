/* Newest-record lookup. Each record kind has a directory of 64 entries
 * {seq, data_addr}; versions are appended, so the first erased entry ends the
 * directory and the largest sequence number before it is the current record. */
#include <stddef.h>

#include "TavixWrapper.h"
#include "tavix_internal.h"

enum { DIRECTORY_ENTRIES = 64, ENTRY_SIZE = 8 };
static const uint32_t ERASED_SEQ = 0xFFFFFFFFu;

typedef struct AddressRecord {
  uint32_t seq;
  uint32_t data_addr;
} AddressRecord;

/* Directory base of a record kind; 0 for a value that names no kind. */
static uint32_t directory_base(RecordType recordType) {
  switch (recordType) {
    case SENSOR_TYPE:
      return 0x20000;
    case MARKER_CONFIG:
      return 0x20200;
    case RECTIFY_CONFIG:
      return 0x20400;
    case EXTRA_PARAM:
      return 0x20600;
  }
  return 0;
}

static uint32_t le32(const uint8_t* bytes) {
  return (uint32_t)bytes[0] | ((uint32_t)bytes[1] << 8) | ((uint32_t)bytes[2] << 16) |
         ((uint32_t)bytes[3] << 24);
}

static AddressRecord find_latest(const TavixTarget* target, RecordType recordType) {
  AddressRecord newest = {0, 0};
  const uint32_t base = directory_base(recordType);
  if (base == 0) return newest;
  for (uint32_t i = 0; i < DIRECTORY_ENTRIES; ++i) {
    uint8_t entry[ENTRY_SIZE];
    if (tavix_target_read(target, base + ENTRY_SIZE * i, entry, ENTRY_SIZE) != 0) continue;
    const AddressRecord record = {le32(entry), le32(entry + 4)};
    if (record.seq == ERASED_SEQ) break;
    if (record.seq > newest.seq) newest = record;
  }
  return newest;
}

bool tavix_grid_fits(int32_t rows, int32_t cols) {
  return rows >= 0 && cols >= 0 && rows <= TAVIX_RECTIFY_MAX_POINTS &&
         cols <= TAVIX_RECTIFY_MAX_POINTS && (int64_t)rows * cols <= TAVIX_RECTIFY_MAX_POINTS;
}

bool tavix_flash_read(const TavixTarget* target, uint8_t* data, uint16_t len,
                      RecordType recordType) {
  if (data == NULL) return false;
  const AddressRecord newest = find_latest(target, recordType);
  if (newest.data_addr == 0) return false;
  return tavix_target_read(target, newest.data_addr, data, len) == 0;
}

bool flash_read(long devInst, uint8_t* data, uint16_t len, RecordType recordType) {
  const TavixTarget target = {devInst, NULL};
  return tavix_flash_read(&target, data, len, recordType);
}

bool flash_read_sn(const char* sn, uint8_t* data, uint16_t len, RecordType recordType) {
  if (sn == NULL) return false;
  const TavixTarget target = {0, sn};
  return tavix_flash_read(&target, data, len, recordType);
}
