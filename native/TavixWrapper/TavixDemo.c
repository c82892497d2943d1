/* Demonstration: reads every record of one sensor, first by serial number,
 * then by position. */
#include <stdio.h>
#include <string.h>

#include "TavixWrapper.h"

/* Runs one fixed sequence of four reads twice, driven each time by a DemoSensor whose sn field
   picks the call: a set pointer goes to the function ending in Sn, NULL to the one taking devNum.
   Each result is printed as soon as it is known, and a failed read does not stop the ones after
   it. main switches debug output off first, so the readers' own dumps do not mix with these lines,
   and it returns 0 whatever the reads gave. */
static const char* const kDemoSerial = "000001";

/* One sensor, by serial number when `sn` is set, else by position. */
typedef struct DemoSensor {
  const char* sn;
  long devNum;
} DemoSensor;

static void read_all(const DemoSensor* sensor) {
  const char* suffix = sensor->sn != NULL ? "Sn" : "";
  if (sensor->sn != NULL) {
    printf("--------use SN:%s read data------\n", sensor->sn);
  } else {
    printf("--------use devnum:%ld read data------\n", sensor->devNum);
  }

  MarkerConfig marker;
  memset(&marker, 0, sizeof marker);
  printf("1. Read MarkerConfig...\n");
  bool ret = sensor->sn != NULL ? ReadMarkerConfigSn(sensor->sn, &marker)
                                : ReadMarkerConfig(sensor->devNum, &marker);
  printf("Read MarkerConfig%s ret= %d\n", suffix, ret);
  if (ret) PrintMarker(&marker);

  RectifyConfig rectify;
  memset(&rectify, 0, sizeof rectify);
  printf("2. Read RectifyConfig...\n");
  ret = sensor->sn != NULL ? ReadRectifyConfigSn(sensor->sn, &rectify)
                           : ReadRectifyConfig(sensor->devNum, &rectify);
  printf("Read RectifyConfig%s ret= %d\n", suffix, ret);
  if (ret) PrintRectify(&rectify);

  char sensor_type[TAVIX_SENSOR_TYPE_SIZE] = {0};
  printf("3. Get SensorType...\n");
  ret = sensor->sn != NULL ? GetSensorTypeSn(sensor->sn, sensor_type)
                           : GetSensorType(sensor->devNum, sensor_type);
  printf("SensorType: ret=%d, %s\n", ret, sensor_type);

  static float params[1024];
  /* The array is static and so keeps its values between calls. Without this clearing, a failed
     read in the second pass would print the first pass's numbers. */
  memset(params, 0, sizeof params);
  ret = sensor->sn != NULL ? ReadExtraParamsSn(sensor->sn, params, 3)
                           : ReadExtraParams(sensor->devNum, params, 3);
  printf("ret=%d, Float[0]= %f, Float[1]= %f, Float[2]= %f\n", ret, params[0], params[1],
         params[2]);
}

int main(void) {
  DisableDebug();
  const DemoSensor by_serial = {kDemoSerial, 0};
  const DemoSensor by_position = {NULL, 0};
  read_all(&by_serial);
  read_all(&by_position);
  return 0;
}
