/* Flash transfers: each call is a whole USB session of its own (context,
 * device, interface 0 taken from the video driver and given back), so nothing
 * is left open between calls and the camera can stream again afterwards. */
#include <libusb.h>
#include <stdio.h>
#include <string.h>

#include "TavixWrapper.h"
#include "tavix_internal.h"

#ifndef TAVIX_SENSOR_VID
#error "TAVIX_SENSOR_VID must be set by the build"
#endif
#ifndef TAVIX_SENSOR_PID
#error "TAVIX_SENSOR_PID must be set by the build"
#endif

enum {
  FLASH_INTERFACE = 0,
  /* Extension unit 4 on interface 0. */
  XU_INDEX = 0x0400,
  XU_COMMAND_SELECTOR = 0x0A00,
  XU_DATA_SELECTOR = 0x0B00,
  UVC_SET_CUR = 0x01,
  UVC_GET_CUR = 0x81,
  REQUEST_OUT = 0x21, /* host to device, class, interface */
  REQUEST_IN = 0xA1,  /* device to host, class, interface */
  TRANSFER_TIMEOUT_MS = 1000,
  REATTACH_ATTEMPTS = 6,
  /* Lets the video driver settle before the next session. */
  SESSION_PAUSE_US = 100000
};

bool debug_enable = false;

static bool is_sensor(libusb_device* device, struct libusb_device_descriptor* desc) {
  return libusb_get_device_descriptor(device, desc) == 0 && desc->idVendor == TAVIX_SENSOR_VID &&
         desc->idProduct == TAVIX_SENSOR_PID;
}

/* Gives interface 0 back to the kernel driver; returns what is left of the
 * retry budget (5 when the first attempt succeeded, -1 after six failures). */
static int reattach_kernel_driver(libusb_device_handle* handle) {
  int budget = REATTACH_ATTEMPTS - 1;
  for (int attempt = 0; attempt < REATTACH_ATTEMPTS; ++attempt) {
    if (attempt > 0) tavix_pause_us(0);
    if (libusb_attach_kernel_driver(handle, FLASH_INTERFACE) == 0) break;
    --budget;
  }
  return budget;
}

/* Runs the command and data requests on an opened device and closes the
 * session (handle and context) on every path. */
static int32_t read_on_handle(libusb_context* context, libusb_device_handle* handle,
                              uint32_t address, uint8_t* data, uint32_t length) {
  if (libusb_kernel_driver_active(handle, FLASH_INTERFACE) != 0) {
    libusb_detach_kernel_driver(handle, FLASH_INTERFACE);
  }
  if (libusb_claim_interface(handle, FLASH_INTERFACE) != 0) {
    reattach_kernel_driver(handle);
    libusb_close(handle);
    libusb_exit(context);
    return -1;
  }

  const uint16_t wire_length = (uint16_t)length; /* checked by the caller */
  unsigned char command[8] = {
      0x02,
      0xC2,
      (unsigned char)(address & 0xFFu),
      (unsigned char)((address >> 8) & 0xFFu),
      (unsigned char)(wire_length & 0xFFu),
      (unsigned char)((wire_length >> 8) & 0xFFu),
      (unsigned char)((address >> 16) & 0xFFu),
      (unsigned char)((address >> 24) & 0xFFu),
  };
  int result = libusb_control_transfer(handle, REQUEST_OUT, UVC_SET_CUR, XU_COMMAND_SELECTOR,
                                       XU_INDEX, command, sizeof command, TRANSFER_TIMEOUT_MS);
  if (result >= 0) {
    result = libusb_control_transfer(handle, REQUEST_IN, UVC_GET_CUR, XU_DATA_SELECTOR, XU_INDEX,
                                     data, wire_length, TRANSFER_TIMEOUT_MS);
  }

  libusb_release_interface(handle, FLASH_INTERFACE);
  const int budget = reattach_kernel_driver(handle);
  if (debug_enable) printf("count %d\n", budget);
  libusb_close(handle);
  libusb_exit(context);
  tavix_pause_us(SESSION_PAUSE_US);
  /* A short answer leaves the rest of the buffer as it was: a failure. */
  return result == (int)wire_length ? 0 : -1;
}

/* Whether the sensor camera `device` reports the serial number `sn`. */
static bool serial_matches(libusb_device* device, const struct libusb_device_descriptor* desc,
                           const char* sn) {
  libusb_device_handle* handle = NULL;
  if (libusb_open(device, &handle) != 0 || handle == NULL) return false;
  /* The last byte is never written, so the text always ends within the buffer. */
  unsigned char serial[256] = {0};
  libusb_get_string_descriptor_ascii(handle, desc->iSerialNumber, serial, sizeof serial - 1);
  libusb_close(handle);
  return strcmp((const char*)serial, sn) == 0;
}

/* The camera `target` names: the devNum-th sensor camera in bus order, or the
 * first one reporting the serial number. */
static libusb_device* find_camera(libusb_device** list, ssize_t count, const TavixTarget* target) {
  long position = 0;
  for (ssize_t i = 0; i < count; ++i) {
    struct libusb_device_descriptor desc;
    if (!is_sensor(list[i], &desc)) continue;
    if (target->sn != NULL ? serial_matches(list[i], &desc, target->sn)
                           : position++ == target->devNum) {
      return list[i];
    }
  }
  return NULL;
}

int32_t tavix_target_read(const TavixTarget* target, uint32_t address, uint8_t* data,
                          uint32_t length) {
  /* The request carries a 16-bit length; a longer read cannot be asked for. */
  if (length > 0xFFFFu) return -1;
  if (data == NULL && length != 0) return -1;
  libusb_context* context = NULL;
  if (libusb_init(&context) != 0) return -1;
  libusb_device** list = NULL;
  const ssize_t count = libusb_get_device_list(context, &list);
  if (count < 0) {
    libusb_exit(context);
    return -1;
  }

  libusb_device* camera = find_camera(list, count, target);
  if (camera == NULL) {
    if (target->sn != NULL) {
      fprintf(stderr, "Tavix Device %s not found\n", target->sn);
    } else {
      fprintf(stderr, "Tavix Device #%ld not found\n", target->devNum);
    }
    libusb_free_device_list(list, 1);
    libusb_exit(context);
    return -1;
  }

  libusb_device_handle* handle = NULL;
  if (libusb_open(camera, &handle) != 0 || handle == NULL) {
    if (target->sn != NULL) {
      fprintf(stderr, "Failed to open device #%s\n", target->sn);
    } else {
      fprintf(stderr, "Failed to open device #%ld\n", target->devNum);
    }
    libusb_free_device_list(list, 1);
    libusb_exit(context);
    return -1;
  }
  libusb_free_device_list(list, 1);
  return read_on_handle(context, handle, address, data, length);
}

int32_t TavixTac_SerialFlashRead(long devNum, uint32_t address, uint8_t* data, uint32_t length) {
  const TavixTarget target = {devNum, NULL};
  return tavix_target_read(&target, address, data, length);
}

int32_t TavixTac_SerialFlashRead_SN(const char* sn, uint32_t address, uint8_t* data,
                                    uint32_t length) {
  if (sn == NULL) return -1;
  const TavixTarget target = {0, sn};
  return tavix_target_read(&target, address, data, length);
}
