/* Demonstration: reads every record of one sensor, first by serial number,
 * then by position. */
#include <stdio.h>
#include <string.h>

#include "TavixWrapper.h"

static const char* const kDemoSerial = "000001";

static void read_all_by_serial(const char* sn) {
  printf("--------use SN:%s read data------\n", sn);

  MarkerConfig marker;
  memset(&marker, 0, sizeof marker);
  printf("1. Read MarkerConfig...\n");
  bool ret = ReadMarkerConfigSn(sn, &marker);
  printf("Read MarkerConfigSn ret= %d\n", ret);
  if (ret) PrintMarker(&marker);

  RectifyConfig rectify;
  memset(&rectify, 0, sizeof rectify);
  printf("2. Read RectifyConfig...\n");
  ret = ReadRectifyConfigSn(sn, &rectify);
  printf("Read RectifyConfigSn ret= %d\n", ret);
  if (ret) PrintRectify(&rectify);

  char sensor_type[TAVIX_SENSOR_TYPE_SIZE] = {0};
  printf("3. Get SensorType...\n");
  ret = GetSensorTypeSn(sn, sensor_type);
  printf("SensorType: ret=%d, %s\n", ret, sensor_type);

  static float params[1024];
  memset(params, 0, sizeof params);
  ret = ReadExtraParamsSn(sn, params, 3);
  printf("ret=%d, Float[0]= %f, Float[1]= %f, Float[2]= %f\n", ret, params[0], params[1],
         params[2]);
}

static void read_all_by_position(long devNum) {
  printf("--------use devnum:%ld read data------\n", devNum);

  MarkerConfig marker;
  memset(&marker, 0, sizeof marker);
  printf("1. Read MarkerConfig...\n");
  bool ret = ReadMarkerConfig(devNum, &marker);
  printf("Read MarkerConfig ret= %d\n", ret);
  if (ret) PrintMarker(&marker);

  RectifyConfig rectify;
  memset(&rectify, 0, sizeof rectify);
  printf("2. Read RectifyConfig...\n");
  ret = ReadRectifyConfig(devNum, &rectify);
  printf("Read RectifyConfig ret= %d\n", ret);
  if (ret) PrintRectify(&rectify);

  char sensor_type[TAVIX_SENSOR_TYPE_SIZE] = {0};
  printf("3. Get SensorType...\n");
  ret = GetSensorType(devNum, sensor_type);
  printf("SensorType: ret=%d, %s\n", ret, sensor_type);

  static float params[1024];
  memset(params, 0, sizeof params);
  ret = ReadExtraParams(devNum, params, 3);
  printf("ret=%d, Float[0]= %f, Float[1]= %f, Float[2]= %f\n", ret, params[0], params[1],
         params[2]);
}

int main(void) {
  DisableDebug();
  read_all_by_serial(kDemoSerial);
  read_all_by_position(0);
  return 0;
}
