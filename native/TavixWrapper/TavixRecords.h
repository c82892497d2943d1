/*
 * The flash records as TavixWrapper hands them to its callers, and the limits
 * of its buffers.
 */
#ifndef TAVIX_RECORDS_H
#define TAVIX_RECORDS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define TAVIX_WRAPPER_API __declspec(dllexport)
#else
#define TAVIX_WRAPPER_API __attribute__((visibility("default")))
#endif

/* The kinds of calibration record, each with its own directory in the flash. */
typedef enum RecordType {
  SENSOR_TYPE = 0xA000,
  MARKER_CONFIG = 0xA100,
  RECTIFY_CONFIG = 0xA200,
  EXTRA_PARAM = 0xA300
} RecordType;

/* Marker-grid layout, 44 bytes. The kit declares the same layout on its side;
 * a change here must be made there too. */
typedef struct MarkerConfig {
  int32_t x0;
  int32_t y0;
  int32_t dx;
  int32_t dy;
  float theta;
  int32_t ncol;
  int32_t nrow;
  int32_t width;
  int32_t height;
  int32_t lower_threshold;
  int32_t min_area;
} MarkerConfig;

/* Rectification header, 48 bytes, followed in the flash by rows x cols points
 * of two int32 each. After a read, base_grid points into g_rectify_buffer. */
typedef struct RectifyConfig {
  float rot;
  float trans_x;
  float trans_y;
  float scale;
  int32_t padding[4];
  int32_t rows;
  int32_t cols;
  int32_t* base_grid;
} RectifyConfig;

#define TAVIX_RECTIFY_BUFFER_SIZE 3072
#define TAVIX_RECTIFY_HEADER_SIZE 48
/* Grid points that fit behind the header in the rectification buffer. */
#define TAVIX_RECTIFY_MAX_POINTS ((TAVIX_RECTIFY_BUFFER_SIZE - TAVIX_RECTIFY_HEADER_SIZE) / 8)
#define TAVIX_SENSOR_TYPE_SIZE 128
/* Extra parameters one read can stage. */
#define TAVIX_EXTRA_PARAMS_MAX 50

#ifdef __cplusplus
}
#endif

#endif /* TAVIX_RECORDS_H */
