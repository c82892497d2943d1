/*
 * TavixWrapper: reads a tactile sensor's calibration records from the serial
 * flash behind its camera's UVC extension unit.
 *
 * Every function is a plain C function. Records and buffers belong to the
 * caller, except the rectification grid, which points into the library's own
 * buffer and is overwritten by the next rectification read.
 */
#ifndef TAVIX_WRAPPER_H
#define TAVIX_WRAPPER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "TavixRecords.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Holds the whole stored rectification record after each rectification read. */
TAVIX_WRAPPER_API extern unsigned char g_rectify_buffer[TAVIX_RECTIFY_BUFFER_SIZE];

/* One flash transfer: `length` bytes (low 16 bits) at `address`. 0 on
 * success, -1 on any failure. */
TAVIX_WRAPPER_API int32_t TavixTac_SerialFlashRead(long devNum, uint32_t address, uint8_t* data,
                                                   uint32_t length);
TAVIX_WRAPPER_API int32_t TavixTac_SerialFlashRead_SN(const char* sn, uint32_t address,
                                                      uint8_t* data, uint32_t length);

/* Reads `len` bytes of the newest record of `recordType`. */
TAVIX_WRAPPER_API bool flash_read(long devInst, uint8_t* data, uint16_t len, RecordType recordType);
TAVIX_WRAPPER_API bool flash_read_sn(const char* sn, uint8_t* data, uint16_t len,
                                     RecordType recordType);

TAVIX_WRAPPER_API bool ReadMarkerConfig(long devNum, MarkerConfig* config);
TAVIX_WRAPPER_API bool ReadMarkerConfigSn(const char* sn, MarkerConfig* config);
TAVIX_WRAPPER_API bool ReadRectifyConfig(long devNum, RectifyConfig* config);
TAVIX_WRAPPER_API bool ReadRectifyConfigSn(const char* sn, RectifyConfig* config);
TAVIX_WRAPPER_API bool ReadExtraParams(long devNum, float* fdata, uint8_t len);
TAVIX_WRAPPER_API bool ReadExtraParamsSn(const char* sn, float* fdata, uint8_t len);
/* `sensorType` must hold TAVIX_SENSOR_TYPE_SIZE bytes. */
TAVIX_WRAPPER_API bool GetSensorType(long devNum, char* sensorType);
TAVIX_WRAPPER_API bool GetSensorTypeSn(const char* sn, char* sensorType);

/* This build stores nothing: every save returns false. */
TAVIX_WRAPPER_API bool SaveMarkerConfig(long devNum, const MarkerConfig* config);
TAVIX_WRAPPER_API bool SaveMarkerConfigSn(const char* sn, const MarkerConfig* config);
TAVIX_WRAPPER_API bool SaveRectifyConfig(long devNum, RectifyConfig* config);
TAVIX_WRAPPER_API bool SaveRectifyConfigSn(const char* sn, RectifyConfig* config);
TAVIX_WRAPPER_API bool SetSensorType(long devNum, const char* sensorType);
TAVIX_WRAPPER_API bool SetSensorTypeSn(const char* sn, const char* sensorType);
TAVIX_WRAPPER_API bool SaveExtraParams(long devNum, float* fdata, uint8_t len);
TAVIX_WRAPPER_API bool SaveExtraParamsSn(const char* sn, float* fdata, uint8_t len);

/* Writes "TavixWrapper C Library v1.3.0" into `version` (30 bytes or more). */
TAVIX_WRAPPER_API void GetLibVersion(char* version);
TAVIX_WRAPPER_API void EnableDebug(void);
TAVIX_WRAPPER_API void DisableDebug(void);
TAVIX_WRAPPER_API void PrintMarker(const MarkerConfig* config);
TAVIX_WRAPPER_API void PrintRectify(const RectifyConfig* config);
/* Gives `config` a new heap grid of rows x cols points (r, c); the caller
 * frees it with free(). */
TAVIX_WRAPPER_API void initializeBaseGrid(RectifyConfig* config, int32_t rows, int32_t cols);

#ifdef __cplusplus
}
#endif

#endif /* TAVIX_WRAPPER_H */
