/* The older reader's interface: three readers by camera position that report
 * nothing back. It reads the same flash layout over the same transfers; a
 * record it cannot read, or one that is corrupted, leaves the caller's record
 * or buffer as it was (zero-filled by the kit). */
#include <stdalign.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "../tavix_internal.h"

/* Grid memory of this library; the kit keeps views of it. */
alignas(8) static unsigned char legacy_rectify_buffer[TAVIX_RECTIFY_BUFFER_SIZE];

TAVIX_WRAPPER_API void ReadMarkerConfig(long devNum, MarkerConfig* config);
TAVIX_WRAPPER_API void ReadRectifyConfig(long devNum, RectifyConfig* config);
TAVIX_WRAPPER_API void GetSensorType(long devNum, char* sensorType);

void ReadMarkerConfig(long devNum, MarkerConfig* config) {
  if (config == NULL) return;
  const TavixTarget target = {devNum, NULL};
  MarkerConfig staged;
  if (tavix_flash_read(&target, (uint8_t*)&staged, sizeof staged, MARKER_CONFIG)) {
    *config = staged;
  }
}

void ReadRectifyConfig(long devNum, RectifyConfig* config) {
  if (config == NULL) return;
  const TavixTarget target = {devNum, NULL};
  if (!tavix_flash_read(&target, legacy_rectify_buffer, sizeof legacy_rectify_buffer,
                        RECTIFY_CONFIG)) {
    return;
  }
  RectifyConfig header;
  memcpy(&header, legacy_rectify_buffer, offsetof(RectifyConfig, base_grid));
  if (!tavix_grid_fits(header.rows, header.cols)) return;
  header.base_grid = (int32_t*)(legacy_rectify_buffer + TAVIX_RECTIFY_HEADER_SIZE);
  *config = header;
}

void GetSensorType(long devNum, char* sensorType) {
  if (sensorType == NULL) return;
  const TavixTarget target = {devNum, NULL};
  char staged[TAVIX_SENSOR_TYPE_SIZE] = {0};
  if (!tavix_flash_read(&target, (uint8_t*)staged, sizeof staged, SENSOR_TYPE)) return;
  const size_t length = strnlen(staged, sizeof staged);
  if (length == sizeof staged) return;
  memcpy(sensorType, staged, length + 1);
}
