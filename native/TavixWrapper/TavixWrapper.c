/* The reader's exported face: one reader per record kind by camera position
 * and one by serial number, save functions that store nothing, and the
 * diagnostics around them. */
#include "TavixWrapper.h"

#include <stdalign.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tavix_internal.h"

/* The kit reads these records through its own declarations; both sides must
 * agree byte for byte. */
_Static_assert(sizeof(MarkerConfig) == 44, "MarkerConfig is 44 bytes");
_Static_assert(offsetof(MarkerConfig, theta) == 16, "theta at 16");
_Static_assert(offsetof(MarkerConfig, min_area) == 40, "min_area at 40");
/* Holds only where pointers take 8 bytes: 40 bytes of fields plus base_grid. With 4-byte pointers
   the struct would be 44 bytes and the build stops here. */
_Static_assert(sizeof(RectifyConfig) == 48, "RectifyConfig is 48 bytes");
_Static_assert(offsetof(RectifyConfig, padding) == 16, "padding at 16");
_Static_assert(offsetof(RectifyConfig, rows) == 32, "rows at 32");
_Static_assert(offsetof(RectifyConfig, cols) == 36, "cols at 36");
_Static_assert(offsetof(RectifyConfig, base_grid) == 40, "base_grid at 40");

enum {
  DEVICE_INFO_ADDRESS = 0xAE2F,
  DEVICE_INFO_SIZE = 24,
  RECTIFY_HEADER_COPIED = 40, /* rot .. cols; the stored pointer slot means nothing */
  VERSION_MAJOR = 1,
  VERSION_MINOR = 3,
  VERSION_PATCH = 0
};

/* Shared by all rectification reads, whichever sensor they address. The base_grid a read hands out
   points into this buffer, so it is valid only until the next such read and must not be freed.
   Behind the 48-byte header there is room for (3072 - 48) / 8 = 378 points. */
alignas(8) unsigned char g_rectify_buffer[TAVIX_RECTIFY_BUFFER_SIZE];

/* The device-information read only proves that the camera answers. */
static bool camera_answers(const TavixTarget* target) {
  uint8_t info[DEVICE_INFO_SIZE];
  if (tavix_target_read(target, DEVICE_INFO_ADDRESS, info, sizeof info) != 0) {
    printf("TavixTac_SerialFlashRead failed!\n");
    return false;
  }
  return true;
}

static void debug_trailer(void) { printf(".\n.\n.\n"); }

static void print_marker_fields(const MarkerConfig* config) {
  printf("x0: %d\n", config->x0);
  printf("y0: %d\n", config->y0);
  printf("dx: %d\n", config->dx);
  printf("dy: %d\n", config->dy);
  printf("theta: %.2f\n", config->theta);
  printf("ncol: %d\n", config->ncol);
  printf("nrow: %d\n", config->nrow);
  printf("width: %d\n", config->width);
  printf("height: %d\n", config->height);
  printf("lower_threshold: %d\n", config->lower_threshold);
  printf("min_area: %d\n", config->min_area);
}

static void print_rectify_fields(const RectifyConfig* config) {
  printf("Rotation: %.4f\n", config->rot);
  printf("Translation: (%.4f, %.4f)\n", config->trans_x, config->trans_y);
  printf("Scale: %.4f\n", config->scale);
  printf("Padding: %d, %d, %d, %d\n", config->padding[0], config->padding[1], config->padding[2],
         config->padding[3]);
  printf("Rows: %d, Cols: %d\n", config->rows, config->cols);
  printf("Base Grid Data:\n");
  if (config->base_grid == NULL) return;
  for (int32_t i = 0; i < config->rows; ++i) {
    for (int32_t j = 0; j < config->cols; ++j) {
      /* Points lie row by row, two values each: with 5 columns, row 2, column 3 starts at value 2
         * (2 * 5 + 3) = 26. The cast comes before the multiplication so that the product is formed
         in 64 bits. */
      const int32_t* point = config->base_grid + 2 * ((int64_t)i * config->cols + j);
      printf("Grid[%d][%d]: (%d, %d)\n", i, j, point[0], point[1]);
    }
  }
}

/* Copies the bytes instead of casting the pointer, so the source needs no alignment and no
   aliasing rule is broken. The value is taken in the host's byte order. */
static int32_t load_i32(const unsigned char* bytes) {
  int32_t value;
  memcpy(&value, bytes, sizeof value);
  return value;
}

static bool read_marker(const TavixTarget* target, MarkerConfig* config) {
  if (config == NULL) return false;
  if (!camera_answers(target)) return false;
  /* Staged, so a failed read leaves the caller's record as it was. */
  MarkerConfig staged = {0};
  const bool ok =
      tavix_flash_read(target, (uint8_t*)&staged, (uint16_t)sizeof staged, MARKER_CONFIG);
  if (ok) *config = staged;
  if (debug_enable) {
    printf("ReadBack MarkerConfig from flash...\n");
    /* Prints the staged copy, not the caller's record, so after a failed read the dump shows zeros
       or whatever the read had put there. */
    print_marker_fields(&staged);
    debug_trailer();
  }
  return ok;
}

static bool read_rectify(const TavixTarget* target, RectifyConfig* config) {
  if (config == NULL) return false;
  if (!camera_answers(target)) return false;
  /* Reads straight into the shared buffer, so even a read that fails may change the grid an
     earlier RectifyConfig still points to. The caller's own struct is filled only after both the
     read and the size check succeed. */
  bool ok = tavix_flash_read(target, g_rectify_buffer, sizeof g_rectify_buffer, RECTIFY_CONFIG);
  if (ok) {
    const int32_t rows = load_i32(g_rectify_buffer + offsetof(RectifyConfig, rows));
    const int32_t cols = load_i32(g_rectify_buffer + offsetof(RectifyConfig, cols));
    /* Anything that does not fit is a corrupted record, never handed out. */
    ok = tavix_grid_fits(rows, cols);
    if (!ok) printf("Rectify record holds a bad grid size: rows %d, cols %d\n", rows, cols);
  }
  if (ok) {
    /* Copies bytes 0 to 39 only and leaves out the pointer slot at 40, because an address stored
       in flash has no meaning in this process. The next line sets base_grid to the first point
       instead, at byte 48 of the buffer. */
    memcpy(config, g_rectify_buffer, RECTIFY_HEADER_COPIED);
    config->base_grid = (int32_t*)(g_rectify_buffer + TAVIX_RECTIFY_HEADER_SIZE);
  }
  if (debug_enable) {
    printf("Rectification Parameters Loaded:\n");
    print_rectify_fields(config);
    debug_trailer();
  }
  return ok;
}

static bool read_extra_params(const TavixTarget* target, float* fdata, uint8_t len) {
  /* The staging area holds 50 values; a larger count is refused, not truncated. */
  if (len > TAVIX_EXTRA_PARAMS_MAX) return false;
  /* A NULL fdata is accepted only with a count of 0. Such a call still checks the camera and
     issues a flash read of 0 bytes. */
  if (fdata == NULL && len != 0) return false;
  if (!camera_answers(target)) return false;
  float staged[TAVIX_EXTRA_PARAMS_MAX] = {0};
  /* At most 50 * 4 = 200 bytes, so the cast to 16 bits loses nothing. */
  const uint16_t bytes = (uint16_t)(len * sizeof(float));
  const bool ok = tavix_flash_read(target, (uint8_t*)staged, bytes, EXTRA_PARAM);
  /* The length test keeps a NULL fdata away from memcpy, which must not get a null pointer even
     for 0 bytes. */
  if (ok && len != 0) memcpy(fdata, staged, bytes);
  if (debug_enable) debug_trailer();
  return ok;
}

static bool read_sensor_type(const TavixTarget* target, char* sensorType) {
  if (sensorType == NULL) return false;
  if (!camera_answers(target)) return false;
  char staged[TAVIX_SENSOR_TYPE_SIZE] = {0};
  bool ok = tavix_flash_read(target, (uint8_t*)staged, sizeof staged, SENSOR_TYPE);
  /* A name that fills the whole record has no terminator: refuse it rather
   * than hand on a cut name. */
  const size_t length = strnlen(staged, sizeof staged);
  if (length == sizeof staged) {
    printf("Sensor type record holds no terminated name\n");
    ok = false;
    sensorType[0] = '\0';
  } else {
    /* The copy does not depend on ok: once the camera has answered, the caller's buffer is written
       even if the record read failed, and only the return value tells whether the name counts. A
       5-character name copies 6 bytes and the longest, 127 characters, copies 128, so the caller
       must provide TAVIX_SENSOR_TYPE_SIZE bytes. */
    memcpy(sensorType, staged, length + 1);
  }
  if (debug_enable) {
    printf("Sensor Type is: %s\n", sensorType);
    debug_trailer();
  }
  return ok;
}

bool ReadMarkerConfig(long devNum, MarkerConfig* config) {
  const TavixTarget target = {devNum, NULL};
  return read_marker(&target, config);
}

bool ReadMarkerConfigSn(const char* sn, MarkerConfig* config) {
  /* A target with a NULL serial number means selection by position. Without this check a missing
     serial number would become {0, NULL} and silently read the camera at position 0. The other Sn
     readers refuse NULL for the same reason. */
  if (sn == NULL) return false;
  const TavixTarget target = {0, sn};
  return read_marker(&target, config);
}

bool ReadRectifyConfig(long devNum, RectifyConfig* config) {
  const TavixTarget target = {devNum, NULL};
  return read_rectify(&target, config);
}

bool ReadRectifyConfigSn(const char* sn, RectifyConfig* config) {
  if (sn == NULL) return false;
  const TavixTarget target = {0, sn};
  return read_rectify(&target, config);
}

bool ReadExtraParams(long devNum, float* fdata, uint8_t len) {
  const TavixTarget target = {devNum, NULL};
  return read_extra_params(&target, fdata, len);
}

bool ReadExtraParamsSn(const char* sn, float* fdata, uint8_t len) {
  if (sn == NULL) return false;
  const TavixTarget target = {0, sn};
  return read_extra_params(&target, fdata, len);
}

bool GetSensorType(long devNum, char* sensorType) {
  const TavixTarget target = {devNum, NULL};
  return read_sensor_type(&target, sensorType);
}

bool GetSensorTypeSn(const char* sn, char* sensorType) {
  if (sn == NULL) return false;
  const TavixTarget target = {0, sn};
  return read_sensor_type(&target, sensorType);
}

/* Writing the flash is not supported by this build; the functions exist so
 * that a binding finds every name it expects. */
bool SaveMarkerConfig(long devNum, const MarkerConfig* config) { return false; }
bool SaveMarkerConfigSn(const char* sn, const MarkerConfig* config) { return false; }
bool SaveRectifyConfig(long devNum, RectifyConfig* config) { return false; }
bool SaveRectifyConfigSn(const char* sn, RectifyConfig* config) { return false; }
bool SetSensorType(long devNum, const char* sensorType) { return false; }
bool SetSensorTypeSn(const char* sn, const char* sensorType) { return false; }
bool SaveExtraParams(long devNum, float* fdata, uint8_t len) { return false; }
bool SaveExtraParamsSn(const char* sn, float* fdata, uint8_t len) { return false; }

void GetLibVersion(char* version) {
  if (version == NULL) return;
  /* The text is 29 characters, so with its terminator it fills the 30 bytes exactly, and the
     caller must provide that many. A version part that grows to two digits would be cut unless
     this limit and the callers' buffers grow too. */
  snprintf(version, 30, "TavixWrapper C Library v%d.%d.%d", VERSION_MAJOR, VERSION_MINOR,
           VERSION_PATCH);
}

/* One flag for all sensors. It gates the dumps after reads and the allocation message in
   initializeBaseGrid; the messages for a silent camera, a bad grid size or an unterminated name
   print either way. */
void EnableDebug(void) { debug_enable = true; }

void DisableDebug(void) { debug_enable = false; }

void PrintMarker(const MarkerConfig* config) {
  if (config == NULL) return;
  printf("-------------MarkerConfig-----------\n");
  print_marker_fields(config);
}

void PrintRectify(const RectifyConfig* config) {
  if (config == NULL) return;
  printf("--------------RectifyConfig--------------\n");
  print_rectify_fields(config);
}

/* Gives config a heap grid in which each point holds its own row and column. The caller owns that
   grid, unlike one from a rectification read, and must release any earlier heap grid first,
   because the old pointer is overwritten. The fields other than rows, cols and base_grid stay as
   they were. */
void initializeBaseGrid(RectifyConfig* config, int32_t rows, int32_t cols) {
  if (config == NULL) return;
  config->rows = rows;
  config->cols = cols;
  /* Cleared before anything can fail, so on failure the caller finds a NULL grid, which is the
     only sign of it, since nothing is returned. The rows and cols asked for remain set. */
  config->base_grid = NULL;
  int32_t* grid = NULL;
  /* Negative sizes skip the allocation and end up on the same path as a failed malloc. The
     division bounds the point count so that multiplying it by 8 bytes per point cannot wrap around
     to a small allocation. */
  if (rows >= 0 && cols >= 0 && (size_t)rows * (size_t)cols <= SIZE_MAX / (2 * sizeof(int32_t))) {
    const size_t values = 2 * (size_t)rows * (size_t)cols;
    /* malloc(0) may give NULL; an empty grid still gets a valid pointer. */
    grid = malloc(values != 0 ? values * sizeof(int32_t) : 1);
  }
  if (grid == NULL) {
    if (debug_enable) printf("Memory allocation failed for base_grid\n");
    return;
  }
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t c = 0; c < cols; ++c) {
      /* Same row-by-row layout as the flash grid: with 4 columns, row 1, column 2 starts at value
         2 * (1 * 4 + 2) = 12 and receives 1 and 2. */
      int32_t* point = grid + 2 * ((size_t)r * (size_t)cols + (size_t)c);
      point[0] = r;
      point[1] = c;
    }
  }
  config->base_grid = grid;
}
